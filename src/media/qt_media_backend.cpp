// Qt Multimedia behind MediaBackend: the plugin libzelvory_media.so, the only part of the app
// that links the multimedia libraries.
#include "platform/media_backend.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

namespace {

class QtMediaBackend final : public QObject, public zv::MediaBackend
{
public:
    explicit QtMediaBackend(Events events) : _events(std::move(events)), _player(new QMediaPlayer(this))
    {
        // Without any audio device an audio sink cannot start and would hold the picture back.
        if (!QMediaDevices::audioOutputs().isEmpty())
            _player->setAudioOutput(new QAudioOutput(_player));
        connect(_player, &QMediaPlayer::positionChanged, this, [this](qint64 ms) { _events.positionChanged(ms); });
        connect(_player, &QMediaPlayer::durationChanged, this, [this](qint64 ms) { _events.durationChanged(ms); });
        connect(_player, &QMediaPlayer::playbackStateChanged, this,
                [this](QMediaPlayer::PlaybackState state) { _events.playingChanged(state == QMediaPlayer::PlayingState); });
        connect(_player, &QMediaPlayer::seekableChanged, this, [this](bool seekable) { _events.seekableChanged(seekable); });
        connect(_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString &text) {
            if (error != QMediaPlayer::NoError)
                _events.failed(text);
        });
    }

    ~QtMediaBackend() override
    {
        disconnect(_player, nullptr, this, nullptr);
        if (_sink)
            disconnect(_sink, nullptr, this, nullptr);
        _player->stop();
        _player->setVideoOutput(static_cast<QObject *>(nullptr));
        delete _player; // owns the audio output
    }

    void attachVideoOutput(QObject *output) override
    {
        QVideoSink *sink = nullptr;
        if (output) {
            _player->setVideoOutput(output);
            sink = output->property("videoSink").value<QVideoSink *>();
        }
        if (!sink) {
            if (!_ownSink)
                _ownSink = new QVideoSink(this);
            _player->setVideoSink(_ownSink);
            sink = _ownSink;
        }
        if (_sink == sink)
            return;
        if (_sink)
            disconnect(_sink, nullptr, this, nullptr);
        _sink = sink;
        // Read the width from the frame: the sink's own getters must not be called from inside
        // this signal (the sink holds its lock while emitting).
        connect(sink, &QVideoSink::videoFrameChanged, this,
                [this](const QVideoFrame &frame) { _events.frameWidth(frame.isValid() ? frame.width() : 0); });
    }

    void detachVideoOutput() override
    {
        _player->setVideoOutput(static_cast<QObject *>(nullptr));
        _sink = nullptr;
    }

    void setSource(const QUrl &url) override { _player->setSource(url); }
    void play() override { _player->play(); }
    void pause() override { _player->pause(); }
    qint64 position() const override { return _player->position(); }
    void setPosition(qint64 ms) override { _player->setPosition(ms); }
    bool isSeekable() const override { return _player->isSeekable(); }

private:
    Events _events;
    QMediaPlayer *_player;
    QPointer<QVideoSink> _sink;
    QVideoSink *_ownSink = nullptr;
};

} // namespace

extern "C" Q_DECL_EXPORT zv::MediaBackend *zelvory_create_media_backend(zv::MediaBackend::Events *events)
{
    return new QtMediaBackend(std::move(*events));
}
