/*
 * Drives one player page. setVideo builds the VideoCache for the record; start creates the
 * MediaBackend through _ensurePlayer and runs _initVideo. _initVideo opens the local file when it
 * is complete, otherwise the network address plus a background download. Backend callbacks feed
 * position, duration, playing state and frame width into the properties. The first valid frame
 * ends loading, starts the progress restore and arms the controls' hide timer. _tornDown is the
 * shared stop flag checked by callbacks and timers; tearDown sets it before cancelling the
 * download, saving the position and releasing the player.
 */
#include "controllers/video_play_controller.h"

#include "services/app_context.h"

#include "platform/console.h"
#include "platform/media_backend.h"
#include "platform/preference_store.h"
#include "platform/tasks.h"
#include "controllers/video_page_controller.h"
#include "services/http_client.h"
#include "services/video_cache.h"

#include <QtQml>
#include <cmath>
#include <utility>

namespace zv {
namespace {
// One static Timings for every instance; setTimings replaces it, and later reads see the change.
VideoPlayController::Timings &timingsRef()
{
    static VideoPlayController::Timings t;
    return t;
}

const QString kLoadFailed = QStringLiteral("视频加载失败，请稍后重试");
const QString kLoadTimeout = QStringLiteral("视频加载超时，请稍后重试");
} // namespace

VideoPlayController::Timings VideoPlayController::timings() { return timingsRef(); }
void VideoPlayController::setTimings(const Timings &t) { timingsRef() = t; }

VideoPlayController::VideoPlayController(QObject *parent) : QObject(parent)
{
    // Single-shot: each _startHideTimer call restarts the countdown, so every interaction
    // postpones the hiding.
    _hideTimer.setSingleShot(true);
    connect(&_hideTimer, &QTimer::timeout, this, [this] {
        if (_tornDown || !_showControls)
            return;
        _showControls = false;
        Q_EMIT changed();
    });
}

VideoPlayController::~VideoPlayController() { tearDown(); }

// The store given through setPreferenceStore is handed to AppContext, which returns the store to
// use.
PreferenceStore *VideoPlayController::_prefs() const { return AppContext{.store = _store}.prefs(); }

void VideoPlayController::setVideo(const QVariantMap &video)
{
    // Once started, the player and cache stay bound to this record, so later assignments are
    // ignored with a warning.
    if (_started) {
        qWarning("VideoPlayController: the video of a started page cannot change");
        return;
    }
    _video = video;
    VideoCache::Options options;
    options.store = _store;
    // The cache gets _store as it is now; a store set afterwards does not reach an existing cache.
    _cache = std::make_unique<VideoCache>(_video, options);
    Q_EMIT videoChanged();
}

void VideoPlayController::setVideoOutput(QObject *output)
{
    // Returning early avoids connecting destroyed twice for the same view.
    if (_videoOutput == output)
        return;
    _videoOutput = output;
    if (output) {
        // The view may be destroyed before this object: detach while its sink still exists.
        connect(output, &QObject::destroyed, this, [this] {
            if (_player)
                _player->detachVideoOutput();
        });
    }
    // Before start there is no player; _ensurePlayer attaches the output when it creates one.
    if (_player)
        _player->attachVideoOutput(_videoOutput.data());
    Q_EMIT videoOutputChanged();
}

QString VideoPlayController::title() const
{
    const QVariant t = _video.value(QStringLiteral("title"));
    return t.isValid() && !t.isNull() ? t.toString() : QStringLiteral("视频播放");
}

QString VideoPlayController::description() const
{
    const QVariant d = _video.value(QStringLiteral("description"));
    return d.isValid() && !d.isNull() ? d.toString() : QString();
}

bool VideoPlayController::hasDescription() const { return !description().trimmed().isEmpty(); }

double VideoPlayController::sliderValue() const
{
    // A duration under 1 ms gives 0 and avoids dividing by zero; for example, 30000 of 120000 ms
    // gives 0.25.
    if (_duration < 1)
        return 0;
    return std::clamp(double(_position) / double(_duration), 0.0, 1.0);
}

QString VideoPlayController::_progressKey() const
{
    return QStringLiteral("video_progress_") + (_cache ? _cache->_videoId() : QStringLiteral("unknown"));
}

QString VideoPlayController::_formatDuration(qint64 ms)
{
    // A negative input becomes 0. For example, 3725000 ms is 3725 s; 62 minutes modulo 60 is 2,
    // plus 5 seconds, giving "02:05".
    const qint64 totalSeconds = std::max<qint64>(0, ms / 1000);
    const qint64 minutes = (totalSeconds / 60) % 60;
    const qint64 seconds = totalSeconds % 60;
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
}

void VideoPlayController::start()
{
    // Runs only once, and never on a torn-down page.
    if (_started || _tornDown)
        return;
    _started = true;
    if (!_cache)
        setVideo(_video);

    // When the plugin cannot load, _ensurePlayer has already shown the failure, so no task starts.
    if (_ensurePlayer())
        tasks::start(_initVideo(), QStringLiteral("❌ 视频打开失败: "), errorText);
}

bool VideoPlayController::_ensurePlayer()
{
    if (_player)
        return true;
    MediaBackend::Events events;
    events.positionChanged = [this](qint64 p) {
        if (_tornDown)
            return;
        _position = p;
        Q_EMIT positionChanged();
    };
    events.durationChanged = [this](qint64 d) {
        if (_tornDown)
            return;
        _duration = d;
        Q_EMIT changed();
        Q_EMIT positionChanged();
    };
    events.playingChanged = [this](bool playing) {
        if (_tornDown)
            return;
        _isPlaying = playing;
        Q_EMIT changed();
    };
    events.seekableChanged = [this](bool seekable) {
        // A waiting saved position is applied on the first seekable report, then reset to -1 so it
        // is applied only once.
        if (seekable && _pendingSeekMs >= 0 && !_tornDown)
            _player->setPosition(std::exchange(_pendingSeekMs, -1));
    };
    events.failed = [this](const QString &text) {
        if (_tornDown)
            return;
        consoleLine(QStringLiteral("❌ 视频播放错误: ") + text);
        _fail(kLoadFailed);
    };
    // Not guarded here: _onVideoWidth does its own checks.
    events.frameWidth = [this](int width) { _onVideoWidth(width); };
    QString error;
    _player = MediaBackend::create(std::move(events), &error);
    if (!_player) {
        consoleLine(QStringLiteral("❌ 视频打开失败: ") + error);
        _fail(kLoadFailed);
        return false;
    }
    // A null output makes the backend use its own sink, so frames still arrive and loading can
    // end.
    _player->attachVideoOutput(_videoOutput.data());
    return true;
}

void VideoPlayController::_onVideoWidth(int width)
{
    // Only the first valid frame while loading counts; later frames are ignored, and so is an
    // invalid frame's width of 0.
    if (_tornDown || !_isLoading || width <= 0)
        return;
    _isLoading = false;
    Q_EMIT changed();
    tasks::startIgnoringFailure(_tryRestoreProgress()); // else playback starts from the beginning
    _startHideTimer();
}

void VideoPlayController::_fail(const QString &message)
{
    // The player is kept, so retry can reuse it.
    _isLoading = false;
    _errorMessage = message;
    Q_EMIT changed();
}

void VideoPlayController::_open(const QUrl &url)
{
    // Throws into _initVideo's catch, which shows the general load failure.
    if (!url.isValid() || url.isEmpty())
        throw AppError(QStringLiteral("视频地址无效"));
    _openedSource = url;
    // Clearing first makes a retry of the same address open it afresh.
    _player->setSource(QUrl());
    _player->setSource(url);
    _player->play();
}

QCoro::Task<> VideoPlayController::_initVideo()
{
    QPointer<VideoPlayController> self(this);
    // Resets the page state for the first opening and for each retry.
    _isLoading = true;
    _errorMessage.clear();
    _showControls = true;
    Q_EMIT changed();
    try {
        const bool complete = co_await _cache->_isLocalComplete();
        // The page may have been torn down or destroyed during the await.
        if (!self || _tornDown)
            co_return;
        const QString path = _cache->_localPath();
        if (complete) {
            consoleLine(QStringLiteral("使用本地缓存播放"));
            _open(QUrl::fromLocalFile(path));
        } else {
            consoleLine(QStringLiteral("使用网络播放，并启动/续传下载"));
            const QUrl url = _cache->_networkUrl();
            _open(url);
            // The download runs as its own task and is not awaited, so playback does not wait for
            // it.
            tasks::start(_cache->_startDownload(url), QStringLiteral("下载异常: "), errorText);
        }
        // Each opening arms its own check; it dies with this object.
        QTimer::singleShot(timings().loadCheckMs, this, [this] {
            if (!_tornDown && _isLoading)
                _fail(kLoadTimeout);
        });
    } catch (const std::exception &e) {
        if (!self || _tornDown)
            co_return;
        consoleLine(QStringLiteral("❌ 视频打开失败: ") + errorText(e));
        _fail(kLoadFailed);
    }
}

QCoro::Task<> VideoPlayController::_tryRestoreProgress()
{
    QPointer<VideoPlayController> self(this);
    try {
        const auto saved = co_await _prefs()->getInt(_progressKey());
        if (!self || _tornDown)
            co_return;
        // No saved value counts as 0. Values up to 5000 ms are not restored: 4000 starts from the
        // beginning, while 90000 seeks to 1:30.
        const qint64 ms = saved.value_or(0);
        if (ms <= kMinSavedPositionMs)
            co_return;
        QTimer::singleShot(timings().restoreDelayMs, this, [this, ms] {
            if (_tornDown || !_player)
                return;
            // A stream that cannot seek yet would drop the request: seek once it can.
            if (_player->isSeekable())
                _player->setPosition(ms);
            else
                _pendingSeekMs = ms;
        });
    } catch (...) {
        // Playback simply starts from the beginning.
    }
}

QCoro::Task<> VideoPlayController::_saveProgress()
{
    // The position is read now, before any wait (tear-down releases the player right after).
    if (!_player)
        co_return;
    const qint64 ms = _player->position();
    // Positions up to 5000 ms are not stored, so any value saved earlier is left as it was.
    if (ms <= kMinSavedPositionMs)
        co_return;
    QPointer<PreferenceStore> store(_prefs());
    // The key is computed now, while _cache still exists.
    const QString key = _progressKey();
    try {
        if (store)
            co_await store->setInt(key, ms);
    } catch (...) {
        // The position is simply not saved.
    }
}

void VideoPlayController::_startHideTimer()
{
    _hideTimer.start(timings().hideControlsMs);
}

void VideoPlayController::_onTapVideo()
{
    _showControls = !_showControls;
    Q_EMIT changed();
    // Showing the controls restarts the countdown; hiding them stops it.
    if (_showControls)
        _startHideTimer();
    else
        _hideTimer.stop();
}

void VideoPlayController::retry()
{
    // Only a started page retries; if the plugin failed to load before, _ensurePlayer tries again
    // here.
    if (!_started || _tornDown || !_ensurePlayer())
        return;
    tasks::start(_initVideo(), QStringLiteral("❌ 视频打开失败: "), errorText);
}

void VideoPlayController::tapVideo()
{
    if (!_tornDown)
        _onTapVideo();
}

void VideoPlayController::seekToFraction(double value)
{
    if (_tornDown || !_player)
        return;
    const double v = std::clamp(value, 0.0, 1.0);
    // Seeks to a fraction of the last reported duration; for example, 0.5 of 120000 ms seeks to
    // 60000.
    _player->setPosition(qint64(v * double(_duration)));
    _startHideTimer();
}

void VideoPlayController::togglePlay()
{
    if (_tornDown || !_player)
        return;
    // Decides from the last playingChanged report, not by asking the player.
    if (_isPlaying)
        _player->pause();
    else
        _player->play();
    _startHideTimer();
}

void VideoPlayController::back()
{
    // The close request waits for the save, whatever its outcome, and is dropped if the page was
    // torn down meanwhile.
    tasks::startThen(_saveProgress(), this, [this](tasks::Outcome<void>) {
        if (!_tornDown)
            Q_EMIT closeRequested();
    });
}

void VideoPlayController::tearDown()
{
    if (_tornDown)
        return;
    // Set first, so callbacks triggered by the steps below do nothing; a second call, including
    // the destructor's, returns at once.
    _tornDown = true;
    _hideTimer.stop();
    if (_cache)
        _cache->cancelDownload();
    // Must come before the reset below, because _saveProgress reads the player's position before
    // its first await.
    tasks::startIgnoringFailure(_saveProgress()); // a position not saved is no loss
    _player.reset(); // stops playback and lets go of the view
}

} // namespace zv
