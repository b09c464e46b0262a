/*
 * Renews this device with the server on a timer while the tunnel is connected, and runs a
 * session-ending callback when the answer says the session is gone. start replaces any timer and
 * bumps a generation number. Each tick runs _beat, which awaits renewDevice and drops the answer
 * if the generation changed, a session end is running or the connection dropped. outcomeOf
 * classifies the answer; only sessionGone runs the callback, and _endingSession keeps concurrent
 * beats from running it twice.
 */
#include "providers/device_heartbeat.h"

#include "platform/console.h"
#include "services/device_service.h"
#include "services/http_client.h"

#include <QScopeGuard>
#include <QTimer>
#include <utility>

namespace zv {

DeviceHeartbeat::DeviceHeartbeat(DeviceService *service, std::function<bool()> isConnected,
                                 std::function<QCoro::Task<>()> sessionGone, QObject *parent)
    : QObject(parent), _service(service), _isConnected(std::move(isConnected)), _sessionGone(std::move(sessionGone))
{
}

// Examples: no exception gives renewed. HttpError 404 or 403 gives sessionGone, checked before the
// timeout kinds. A connection or receive timeout gives timedOut, any other HttpError such as 500
// gives failed, and a non-HTTP exception gives sessionGone.
DeviceHeartbeat::Outcome DeviceHeartbeat::outcomeOf(const std::exception_ptr &failure)
{
    if (!failure)
        return Outcome::renewed;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError &e) {
        const int status = e.statusCode();
        if (status == 404 || status == 403)
            return Outcome::sessionGone;
        if (e.kind == HttpErrorKind::ConnectionTimeout || e.kind == HttpErrorKind::ReceiveTimeout)
            return Outcome::timedOut;
        return Outcome::failed;
    } catch (...) {
        // Not the transport: the server answered something that is not a renewal.
        return Outcome::sessionGone;
    }
}

void DeviceHeartbeat::start(const QString &deviceName)
{
    if (_timer) {
        _timer->stop();
        _timer->deleteLater();
    }
    _deviceName = deviceName;
    // Beats from the previous start that are still waiting see a different generation and drop
    // their answers.
    ++_generation;
    auto *timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("heartbeatTimer"));
    timer->setInterval(_intervalMs);
    // _generation is read when the tick fires. The QPointer lets _beat stop this timer only while
    // it still exists.
    QObject::connect(timer, &QTimer::timeout, this, [this, t = QPointer<QTimer>(timer)] { _beat(t, _generation); });
    timer->start();
    _timer = timer;
}

void DeviceHeartbeat::stop()
{
    // Bumped even without a timer, so a beat still waiting is ignored.
    ++_generation;
    if (!_timer)
        return;
    _timer->stop();
    _timer->deleteLater();
    _timer = nullptr;
}

void DeviceHeartbeat::resume()
{
    // Restarts a timer that _beat stopped on disconnect; after stop() there is no timer, so
    // nothing happens.
    if (_timer && !_timer->isActive())
        _timer->start();
}

void DeviceHeartbeat::beatNow()
{
    if (!isRunning() || !_isConnected())
        return;
    // Restarting resets the countdown, so the next tick comes one full interval after this manual
    // beat.
    _timer->start();
    _beat(QPointer<QTimer>(_timer), _generation);
}

bool DeviceHeartbeat::isRunning() const { return _timer && _timer->isActive(); }

QCoro::Task<> DeviceHeartbeat::_beat(QPointer<QTimer> timer, quint64 generation)
{
    // While disconnected, the timer is stopped until resume() or start().
    if (!_isConnected()) {
        if (timer)
            timer->stop();
        co_return;
    }
    QPointer<DeviceService> service = _service;
    // A null or destroyed service ends the beat silently.
    if (!service)
        co_return;
    QPointer<DeviceHeartbeat> self(this);
    // Counted until the beat has ended, a forced log-out included.
    ++_pendingBeats;
    const auto counted = qScopeGuard([self] {
        if (self)
            --self->_pendingBeats;
    });
    std::exception_ptr failure;
    try {
        co_await service->renewDevice(_deviceName);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != _generation || _endingSession || !_isConnected()) {
        // The user disconnected meanwhile, or another beat's answer already ended the session:
        // this answer no longer speaks for a live session.
        consoleLine(QStringLiteral("⚠️ 心跳已停止，忽略本次刷新结果"));
        co_return;
    }
    const Outcome outcome = outcomeOf(failure);
    if (outcome == Outcome::renewed)
        consoleLine(QStringLiteral("✅ 心跳正常"));
    else
        _logFailure(failure, outcome);
    Q_EMIT beatEnded(outcome);
    if (outcome != Outcome::sessionGone)
        co_return;

    // Set before the callback is awaited, so beats that finish meanwhile are ignored. The guard
    // clears it whether the callback returns or throws.
    _endingSession = true;
    const auto ended = qScopeGuard([self] {
        if (self)
            self->_endingSession = false;
    });
    try {
        co_await _sessionGone();
    } catch (...) {
        consoleLine(QStringLiteral("❌ 心跳异常: ") + errorText(std::current_exception()));
    }
}

void DeviceHeartbeat::_logFailure(const std::exception_ptr &failure, Outcome outcome) const
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError &e) {
        consoleLine(QStringLiteral("❌ 心跳失败: type=%1, statusCode=%2")
                        .arg(kindKey(e.kind), e.response ? QString::number(e.response->statusCode) : QStringLiteral("null")));
        if (outcome == Outcome::sessionGone)
            consoleLine(QStringLiteral("❌ 设备已被删除，执行断开"));
        else if (outcome == Outcome::timedOut)
            consoleLine(QStringLiteral("⏰ 超时，忽略，等待下次心跳"));
        else
            consoleLine(QStringLiteral("❌ 心跳错误: ") + errorText(e));
    } catch (...) {
        consoleLine(QStringLiteral("⚠️ 未知异常: ") + errorText(std::current_exception()));
    }
}

} // namespace zv
