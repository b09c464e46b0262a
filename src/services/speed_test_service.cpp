/*
 * Measures throughput by reading transfer counters twice around a randomised delay and turning the
 * byte difference into Mbps. startTest launches _runCycle, which reads the first counters and arms
 * a one-shot timer. The timer launches _finishCycle, which reads again and computes both rates. It
 * then clears the running flag and reports through changed, onResult and resultReady. The shared
 * instance is created lazily unless tests install one.
 */
#include "services/speed_test_service.h"

#include "platform/tasks.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <cmath>

namespace zv {
namespace {
SpeedTestService *g_instance = nullptr;

// The timer starts on the first call, so values are milliseconds since then and never go
// backwards.
qint64 steadyMs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}
} // namespace

SpeedTestService *SpeedTestService::instance()
{
    if (!g_instance)
        g_instance = new SpeedTestService();
    return g_instance;
}

void SpeedTestService::setInstance(SpeedTestService *service) { g_instance = service; }

SpeedTestService::SpeedTestService(QObject *parent) : QObject(parent), _clock(steadyMs) {}

void SpeedTestService::setDelayRange(int minMs, int spanMs)
{
    _minDelayMs = minMs;
    _delaySpanMs = spanMs;
}

// An empty clock restores the default, so _clock is never empty when a cycle reads it.
void SpeedTestService::setMonotonicClock(MonotonicClock clock) { _clock = clock ? std::move(clock) : steadyMs; }

double SpeedTestService::megabitsPerSecond(quint64 bytes, qint64 elapsedMs)
{
    if (elapsedMs <= 0)
        return 0;
    // Example: 1,250,000 bytes over 1000 ms is 10,000,000 bits per second, giving 10.0; rounding
    // keeps one decimal.
    const double mbps = double(bytes) * 8.0 * 1000.0 / double(elapsedMs) / 1e6;
    return std::round(mbps * 10.0) / 10.0;
}

void SpeedTestService::startTest()
{
    if (_isRunning)
        return;
    _isRunning = true;
    _downloadSpeed = 0;
    _uploadSpeed = 0;
    Q_EMIT changed();

    // With the defaults this is 800 plus 0..799, so 800 to 1599 ms; a span of 0 or less gives the
    // minimum alone.
    _lastDelayMs = _minDelayMs + (_delaySpanMs > 0 ? int(QRandomGenerator::global()->bounded(_delaySpanMs)) : 0);
    tasks::start(_runCycle(_lastDelayMs), QStringLiteral("❌ 测速失败: "));
}

QCoro::Task<std::optional<TransferCounters>> SpeedTestService::_readCounters()
{
    if (!_counterSource)
        co_return std::nullopt;
    try {
        co_return co_await _counterSource();
    } catch (...) {
        co_return std::nullopt; // a failed read is no measurement
    }
}

QCoro::Task<> SpeedTestService::_runCycle(int delayMs)
{
    // The counter read may suspend, and the guard ends the cycle if the service was deleted
    // meanwhile.
    QPointer<SpeedTestService> self(this);
    const auto first = co_await _readCounters();
    if (!self)
        co_return;
    const qint64 startedMs = _clock();
    // A one-shot timer owned by this object, not a suspended coroutine: nothing stays scheduled or
    // waiting once the cycle is over or the object is gone.
    QTimer::singleShot(delayMs, this, [this, first, startedMs] {
        tasks::start(_finishCycle(first, startedMs), QStringLiteral("❌ 测速失败: "));
    });
}

QCoro::Task<> SpeedTestService::_finishCycle(std::optional<TransferCounters> first, qint64 startedMs)
{
    QPointer<SpeedTestService> self(this);
    const auto last = co_await _readCounters();
    if (!self)
        co_return;
    // Timing runs from the end of the first read to the end of the second, so the second read's
    // latency is counted.
    const qint64 elapsedMs = _clock() - startedMs;

    double down = 0, up = 0;
    // Counters that went backwards belong to a tunnel that came up again in between.
    if (first && last && last->received >= first->received && last->sent >= first->sent) {
        down = megabitsPerSecond(last->received - first->received, elapsedMs);
        up = megabitsPerSecond(last->sent - first->sent, elapsedMs);
    }
    _downloadSpeed = down;
    _uploadSpeed = up;
    _isRunning = false;
    Q_EMIT changed();
    if (onResult)
        onResult(down, up);
    // onResult may delete the service, so the guard is checked again before emitting.
    if (self)
        Q_EMIT resultReady(down, up);
}

void SpeedTestService::reset()
{
    _isRunning = false;
    _downloadSpeed = 0;
    _uploadSpeed = 0;
    Q_EMIT changed();
}

} // namespace zv
