#pragma once

#include <QObject>
#include <functional>

namespace zv {

// The speed panel's figures. They are drawn at random after a short wait, not measured: no
// traffic is sent and nothing about the connection is read.
class SpeedTestService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
    Q_PROPERTY(double downloadSpeed READ downloadSpeed NOTIFY changed)
    Q_PROPERTY(double uploadSpeed READ uploadSpeed NOTIFY changed)
public:
    // A cycle waits kMinDelayMs plus a whole number of milliseconds below kDelaySpanMs.
    static constexpr int kMinDelayMs = 800;
    static constexpr int kDelaySpanMs = 800;
    static constexpr double kDownloadBase = 10, kDownloadSpan = 60; // Mbps
    static constexpr double kUploadBase = 5, kUploadSpan = 35;      // Mbps

    static SpeedTestService *instance();
    // Tests replace the singleton (nullptr restores lazy creation).
    static void setInstance(SpeedTestService *service);

    explicit SpeedTestService(QObject *parent = nullptr);

    // Runs one cycle; callers do not wait for it. Does nothing while a cycle runs.
    Q_INVOKABLE void startTest();
    // Figures back to 0 and not running; a cycle under way still completes.
    Q_INVOKABLE void reset();

    bool isRunning() const { return _isRunning; }
    double downloadSpeed() const { return _downloadSpeed; }
    double uploadSpeed() const { return _uploadSpeed; }

    // Called with (download, upload) at the end of each cycle; the panel installs it.
    std::function<void(double, double)> onResult;

    // Test hook: the delay range of a cycle.
    void setDelayRange(int minMs, int spanMs);
    int lastDelayMs() const { return _lastDelayMs; }

Q_SIGNALS:
    void changed();
    // Emitted with onResult, for QML.
    void resultReady(double download, double upload);

private:
    bool _isRunning = false;
    double _downloadSpeed = 0;
    double _uploadSpeed = 0;
    int _minDelayMs = kMinDelayMs;
    int _delaySpanMs = kDelaySpanMs;
    int _lastDelayMs = 0;
};

} // namespace zv
