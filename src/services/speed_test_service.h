#pragma once

#include "platform/wireguard_tunnel.h"

#include <QCoroTask>
#include <QObject>
#include <functional>
#include <optional>

namespace zv {

// The speed panel's figures, measured: the tunnel's byte counters are read at the start and at
// the end of a short cycle, and the difference over the time between the two reads (a monotonic
// clock) gives the download and upload rate in Mbps with one decimal. No traffic is sent, so an
// idle tunnel honestly shows figures near 0; without counters (no tunnel, no source) both are 0.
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

    // Where the counters come from (the VPN state object installs its tunnel's).
    using CounterSource = std::function<QCoro::Task<std::optional<TransferCounters>>()>;
    // Milliseconds of a monotonic clock.
    using MonotonicClock = std::function<qint64()>;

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

    void setCounterSource(CounterSource source) { _counterSource = std::move(source); }

    // The rate of `bytes` over `elapsedMs` in Mbps (10^6 bits per second), one decimal; 0 when
    // no time has passed.
    static double megabitsPerSecond(quint64 bytes, qint64 elapsedMs);

    // Called with (download, upload) at the end of each cycle; the panel installs it.
    std::function<void(double, double)> onResult;

    // Test hooks: the delay range of a cycle and the clock that times it.
    void setDelayRange(int minMs, int spanMs);
    int lastDelayMs() const { return _lastDelayMs; }
    void setMonotonicClock(MonotonicClock clock);

Q_SIGNALS:
    void changed();
    // Emitted with onResult, for QML.
    void resultReady(double download, double upload);

private:
    QCoro::Task<> _runCycle(int delayMs);
    QCoro::Task<> _finishCycle(std::optional<TransferCounters> first, qint64 startedMs);
    QCoro::Task<std::optional<TransferCounters>> _readCounters();

    bool _isRunning = false;
    double _downloadSpeed = 0;
    double _uploadSpeed = 0;
    int _minDelayMs = kMinDelayMs;
    int _delaySpanMs = kDelaySpanMs;
    int _lastDelayMs = 0;
    CounterSource _counterSource;
    MonotonicClock _clock;
};

} // namespace zv
