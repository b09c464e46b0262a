#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QObject;

namespace zv {

// What the player page needs of a media player. The implementation is Qt Multimedia's, built as
// a plugin (libzelvory_media.so) and loaded when the first player is made: the app links no
// multimedia library, with its sound-server and codec libraries, for a window that may never
// play a video. Both sides are built together, so the interface carries no version.
class MediaBackend
{
public:
    // Called on the UI thread, never after the backend is destroyed.
    struct Events
    {
        std::function<void(qint64 ms)> positionChanged;
        std::function<void(qint64 ms)> durationChanged;
        std::function<void(bool playing)> playingChanged;
        std::function<void(bool seekable)> seekableChanged;
        std::function<void(const QString &text)> failed;
        // Width of a decoded picture, 0 for an empty one.
        std::function<void(int width)> frameWidth;
    };

    virtual ~MediaBackend() = default;

    // The view's VideoOutput item; without one (or while it has no sink) a sink of the backend's
    // own still decodes, so that the first picture is reported.
    virtual void attachVideoOutput(QObject *output) = 0;
    // The view is going away: let go of it while its sink still exists.
    virtual void detachVideoOutput() = 0;
    virtual void setSource(const QUrl &url) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual qint64 position() const = 0;
    virtual void setPosition(qint64 ms) = 0;
    virtual bool isSeekable() const = 0;

    // Loads the plugin on first use. Null, with the reason in error, when it cannot be loaded;
    // the next call tries again.
    static std::unique_ptr<MediaBackend> create(Events events, QString *error);
    // Tests: the plugin's file (empty: its place beside the executable); loaded again on next use.
    static void setPluginPath(const QString &path);
};

} // namespace zv

// The plugin's one export.
using ZvCreateMediaBackend = zv::MediaBackend *(zv::MediaBackend::Events *events);
