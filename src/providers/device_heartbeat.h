#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>

class QTimer;

namespace zv {

class DeviceService;

// Renews the device session every period while the tunnel is up. Each renewal's answer is judged
// by one table; an answer saying the server dropped the session hands over to the owner's
// forced log-out, which the heartbeat waits for so that answers of other beats change nothing
// meanwhile.
class DeviceHeartbeat : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 120000;

    // What one renewal's answer means.
    enum class Outcome {
        renewed,     // 200 with a body
        sessionGone, // 404 or 403, or any failure that is not the HTTP client's
        timedOut,    // connect or receive time-out: the next beat retries
        failed,      // another HTTP client failure: the next beat retries
    };
    Q_ENUM(Outcome)

    // isConnected: whether the tunnel is up now; sessionGone: the owner's forced log-out.
    DeviceHeartbeat(DeviceService *service, std::function<bool()> isConnected,
                    std::function<QCoro::Task<>()> sessionGone, QObject *parent = nullptr);

    // The outcome for a renewal that ended with `failure` (none: it succeeded).
    static Outcome outcomeOf(const std::exception_ptr &failure);

    // Replaces a running heartbeat: at most one timer is live.
    void start(const QString &deviceName);
    void stop();
    // A timer that stopped itself (a beat found the tunnel not up) runs again.
    void resume();
    // One beat now when running and connected; the next periodic one follows a full period later.
    void beatNow();

    bool isRunning() const;
    // A forced log-out started by a beat is under way.
    bool isEndingSession() const { return _endingSession; }
    QTimer *timer() const { return _timer; }
    // Renewals still waiting for their answer.
    int pendingBeats() const { return _pendingBeats; }
    void setIntervalMs(int ms) { _intervalMs = ms; }

Q_SIGNALS:
    // A renewal's answer was judged (answers that no longer belong to a live session are not).
    void beatEnded(zv::DeviceHeartbeat::Outcome outcome);

private:
    QCoro::Task<> _beat(QPointer<QTimer> timer, quint64 generation);
    void _logFailure(const std::exception_ptr &failure, Outcome outcome) const;

    QPointer<DeviceService> _service;
    std::function<bool()> _isConnected;
    std::function<QCoro::Task<>()> _sessionGone;
    QString _deviceName;
    QTimer *_timer = nullptr;
    // Bumped by start/stop: an answer that returns under another generation belongs to a
    // heartbeat that has been stopped.
    quint64 _generation = 0;
    bool _endingSession = false;
    int _pendingBeats = 0;
    int _intervalMs = kIntervalMs;
};

} // namespace zv
