#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <memory>
#include <QtQml/qqmlregistration.h>

namespace zv {

class MediaBackend;
class PreferenceStore;
class VideoCache;

// The logic of the player page, one instance per page: opens the complete local copy or the
// network address (then fills the local copy in the background), reports the player's state to
// the view, shows and hides the controls, restores and saves the play position.
//
// QML (VideoPlayPage.qml):
//     VideoPlayController { id: ctl; video: page.video; videoOutput: videoOut }
//     Component.onCompleted: ctl.start()
//     StackView.onRemoved: ctl.tearDown()
//     onCloseRequested: page.StackView.view.pop()
class VideoPlayController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap video READ video WRITE setVideo NOTIFY videoChanged)
    Q_PROPERTY(QObject *videoOutput READ videoOutput WRITE setVideoOutput NOTIFY videoOutputChanged)
    Q_PROPERTY(QString title READ title NOTIFY videoChanged)
    Q_PROPERTY(QString description READ description NOTIFY videoChanged)
    Q_PROPERTY(bool hasDescription READ hasDescription NOTIFY videoChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool showControls READ showControls NOTIFY changed)
    Q_PROPERTY(qint64 duration READ duration NOTIFY changed)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY changed)
    Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
    // The player reports its position several times a second: a signal of its own, so that a tick
    // re-reads only what depends on it.
    Q_PROPERTY(qint64 position READ position NOTIFY positionChanged)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY positionChanged)
    Q_PROPERTY(QString positionText READ positionText NOTIFY positionChanged)

public:
    // Delays of the page; tests shorten them.
    struct Timings
    {
        int loadCheckMs = 10 * 1000;  // no picture by then: time-out error
        int hideControlsMs = 4 * 1000;
        int restoreDelayMs = 300;     // after the first picture, before seeking to the saved position
    };
    static Timings timings();
    static void setTimings(const Timings &t);
    // A saved position must be above this to be restored or stored.
    static constexpr qint64 kMinSavedPositionMs = 5000;

    explicit VideoPlayController(QObject *parent = nullptr);
    ~VideoPlayController() override;

    QVariantMap video() const { return _video; }
    void setVideo(const QVariantMap &video);
    QObject *videoOutput() const { return _videoOutput; }
    void setVideoOutput(QObject *output);

    // The page is shown: create the player, subscribe to it, open the media.
    Q_INVOKABLE void start();
    // The retry button.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void tapVideo();
    // Slider moved by the user to value (0..1).
    Q_INVOKABLE void seekToFraction(double value);
    Q_INVOKABLE void togglePlay();
    // The back button: save the position, then ask the view to close (closeRequested).
    Q_INVOKABLE void back();
    // The page goes away: stop timers, cancel the download, save the position, release the player.
    Q_INVOKABLE void tearDown();

    Q_INVOKABLE static QString formatDuration(qint64 ms) { return _formatDuration(ms); }
    // Minutes within the hour and seconds, "mm:ss"; hours are not shown.
    static QString _formatDuration(qint64 ms);

    QString title() const;
    QString description() const;
    bool hasDescription() const;
    bool isLoading() const { return _isLoading; }
    QString errorMessage() const { return _errorMessage; }
    bool showControls() const { return _showControls; }
    qint64 position() const { return _position; }
    qint64 duration() const { return _duration; }
    bool isPlaying() const { return _isPlaying; }
    double sliderValue() const;
    QString positionText() const { return _formatDuration(_position); }
    QString durationText() const { return _formatDuration(_duration); }

    QString _progressKey() const;
    // The player, once the page has started (null before and after).
    MediaBackend *player() const { return _player.get(); }
    VideoCache *cache() const { return _cache.get(); }
    bool isHideTimerActive() const { return _hideTimer.isActive(); }
    // The media the player was last asked to open.
    QUrl openedSource() const { return _openedSource; }

    void setPreferenceStore(PreferenceStore *store) { _store = store; }

Q_SIGNALS:
    void videoChanged();
    void videoOutputChanged();
    void changed();
    // The position, or the duration the slider measures it against.
    void positionChanged();
    void closeRequested();

private:
    // Loads the media plugin and makes the player once; false (the page shows the failure) when
    // the plugin cannot be loaded, and a retry tries again.
    bool _ensurePlayer();
    QCoro::Task<> _initVideo();
    QCoro::Task<> _tryRestoreProgress();
    QCoro::Task<> _saveProgress();
    void _startHideTimer();
    void _onTapVideo();
    void _open(const QUrl &url);
    void _onVideoWidth(int width);
    void _fail(const QString &message);
    PreferenceStore *_prefs() const;

    QVariantMap _video;
    std::unique_ptr<VideoCache> _cache;
    QPointer<QObject> _videoOutput;
    std::unique_ptr<MediaBackend> _player;
    qint64 _pendingSeekMs = -1; // a saved position waiting for the stream to become seekable
    PreferenceStore *_store = nullptr;
    QUrl _openedSource;

    bool _started = false;
    bool _tornDown = false;
    bool _isLoading = true;
    QString _errorMessage;
    bool _showControls = true;
    QTimer _hideTimer;
    qint64 _position = 0;
    qint64 _duration = 0;
    bool _isPlaying = false;
};

} // namespace zv
