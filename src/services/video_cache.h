#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <memory>

namespace zv {

class PreferenceStore;

// Cancellation handle of one background download. Cancelling aborts whichever request is in
// flight; a body being streamed stops before its next write.
class DownloadHandle : public QObject
{
    Q_OBJECT
public:
    void cancel();
    bool isCancelled() const { return _cancelled; }

Q_SIGNALS:
    void cancelled();

private:
    bool _cancelled = false;
};

// The local copy of one video ("video_<id>.mp4" in the cache directory) and its resumable
// background download. Works on one video record as the server sent it.
//
// The download streams the body to disk block by block (memory stays flat for any size), resumes
// with a range request from the file's current size, and never appends a body that does not
// start at that offset. Only one download writes a given file at a time: a new one waits until
// the previous one (cancelled or not) has closed the file.
class VideoCache : public QObject
{
    Q_OBJECT
public:
    static constexpr int kConnectTimeoutMs = 20 * 1000;
    static constexpr int kReceiveTimeoutMs = 1800 * 1000;
    // A file of this size or smaller is never taken as a complete video.
    static constexpr qint64 kMinCompleteBytes = 1024;

    struct Options
    {
        QUrl mediaBaseUrl;               // empty: mediaBaseUrl()
        QString cacheDir;                // empty: the platform's per-application cache directory
        PreferenceStore *store = nullptr; // null: PreferenceStore::instance()
        int connectTimeoutMs = kConnectTimeoutMs;
        int receiveTimeoutMs = kReceiveTimeoutMs;
    };

    explicit VideoCache(QVariantMap video, QObject *parent = nullptr);
    VideoCache(QVariantMap video, Options options, QObject *parent = nullptr);
    ~VideoCache() override; // cancels a running download

    const QVariantMap &video() const { return _video; }

    // "id" as decimal text, else the text of "video_url", else "unknown".
    QString _videoId() const;
    // The media host's address of "video_url"; empty when "video_url" is not a plain absolute path.
    QUrl _networkUrl() const;
    // "<cache dir>/video_<safe id>.mp4": characters outside [A-Za-z0-9_-] never reach the file
    // name (such ids are replaced by a readable part plus a hash), so an id cannot leave the
    // directory or collide with another id.
    QString _localPath() const;
    QString _totalSizeKey() const;
    // Never throws.
    QCoro::Task<bool> _isLocalComplete();
    // Cancels the previous download of this object and starts a new one. Never throws; nobody has
    // to wait for it (the returned task runs to its end on its own).
    QCoro::Task<> _startDownload(QUrl url);

    // The running download's handle, or null.
    DownloadHandle *_downloadCancel() const { return _handle.get(); }
    // Cancels the running download, if any, and forgets its handle.
    void cancelDownload();

    // The file name part for an id (exposed for tests).
    static QString safeFileId(const QString &videoId);

private:
    PreferenceStore *_store() const;

    QVariantMap _video;
    Options _options;
    std::shared_ptr<DownloadHandle> _handle;
};

} // namespace zv
