#include "services/speed_test_service.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

namespace zv {
namespace {
SpeedTestService *g_instance = nullptr;
} // namespace

SpeedTestService *SpeedTestService::instance()
{
    if (!g_instance)
        g_instance = new SpeedTestService();
    return g_instance;
}

void SpeedTestService::setInstance(SpeedTestService *service) { g_instance = service; }

SpeedTestService::SpeedTestService(QObject *parent) : QObject(parent) {}

void SpeedTestService::setDelayRange(int minMs, int spanMs)
{
    _minDelayMs = minMs;
    _delaySpanMs = spanMs;
}

void SpeedTestService::startTest()
{
    if (_isRunning)
        return;
    _isRunning = true;
    _downloadSpeed = 0;
    _uploadSpeed = 0;
    Q_EMIT changed();

    auto *rng = QRandomGenerator::global();
    _lastDelayMs = _minDelayMs + (_delaySpanMs > 0 ? int(rng->bounded(_delaySpanMs)) : 0);
    // A one-shot timer owned by this object: nothing runs once the cycle is over.
    QTimer::singleShot(_lastDelayMs, this, [this] {
        auto *rng = QRandomGenerator::global();
        _downloadSpeed = kDownloadBase + kDownloadSpan * rng->generateDouble();
        _uploadSpeed = kUploadBase + kUploadSpan * rng->generateDouble();
        _isRunning = false;
        Q_EMIT changed();
        const double down = _downloadSpeed, up = _uploadSpeed;
        QPointer<SpeedTestService> self(this);
        if (onResult)
            onResult(down, up);
        if (self)
            Q_EMIT resultReady(down, up);
    });
}

void SpeedTestService::reset()
{
    _isRunning = false;
    _downloadSpeed = 0;
    _uploadSpeed = 0;
    Q_EMIT changed();
}

} // namespace zv
