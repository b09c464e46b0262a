#include "services/video_cache.h"

#include "services/app_context.h"

#include "platform/console.h"
#include "platform/preference_store.h"
#include "services/http_client.h"
#include "services/media_url.h"

#include <QCoroSignal>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>

namespace zv {
namespace {

// Bytes taken from the reply per write, and how much the reply may buffer ahead of us: together
// they bound the memory a download uses, whatever the file's size.
constexpr qint64 kBlockBytes = 256 * 1024;
constexpr qint64 kReplyBufferBytes = 2 * 1024 * 1024;

// Wakes a coroutine on any progress of a reply (headers, body bytes, end). The coroutine resumes
// from the event loop, never inside abort() or a signal of the reply; callers re-check the
// reply's state before each wait, so progress that arrives while nobody waits is not lost.
// (QCoro 0.8's signal awaiter must not be used for signals that fire repeatedly: a second queued
// emission reaches an awaiter that no longer exists.)
class ReplyWaker : public QObject
{
public:
    explicit ReplyWaker(QNetworkReply *reply) : _state(std::make_shared<State>())
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWaker::_wake);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyWaker::_wake);
        connect(reply, &QNetworkReply::finished, this, &ReplyWaker::_wake);
    }

    auto next()
    {
        struct Awaiter
        {
            State *state;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
            void await_resume() const noexcept {}
        };
        return Awaiter{_state.get()};
    }

private:
    struct State
    {
        std::coroutine_handle<> waiter;
        bool posted = false;
    };

    void _wake()
    {
        if (!_state->waiter || _state->posted)
            return;
        _state->posted = true;
        // The resumed coroutine may destroy this waker; the event's receiver is the application,
        // and a waker that is gone by then is simply not resumed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = std::weak_ptr<State>(_state)] {
                if (auto state = weak.lock()) {
                    state->posted = false;
                    if (auto h = std::exchange(state->waiter, {}))
                        h.resume();
                }
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<State> _state;
};

// One writer per file: a download holds the gate of its file from measuring it to closing it.
class FileGate : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void released();
};

QHash<QString, std::shared_ptr<FileGate>> &fileGates()
{
    static QHash<QString, std::shared_ptr<FileGate>> gates;
    return gates;
}

class GateHold
{
public:
    explicit GateHold(QString path) : _path(std::move(path))
    {
        _gate = std::make_shared<FileGate>();
        fileGates().insert(_path, _gate);
    }
    ~GateHold()
    {
        if (fileGates().value(_path) == _gate)
            fileGates().remove(_path);
        // Waiters resume from the event loop, not inside the tear-down of this download.
        QMetaObject::invokeMethod(
            _gate.get(), [gate = _gate] { Q_EMIT gate->released(); }, Qt::QueuedConnection);
    }
    GateHold(const GateHold &) = delete;
    GateHold &operator=(const GateHold &) = delete;

private:
    QString _path;
    std::shared_ptr<FileGate> _gate;
};

QCoro::Task<std::unique_ptr<GateHold>> acquireGate(QString path)
{
    while (auto gate = fileGates().value(path))
        co_await qCoro(gate.get(), &FileGate::released);
    co_return std::make_unique<GateHold>(path);
}

qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

QCoro::Task<bool> isComplete(QString path, QPointer<PreferenceStore> store, QString totalKey)
{
    try {
        const QFileInfo info(path);
        if (!info.exists() || info.size() <= VideoCache::kMinCompleteBytes || !store)
            co_return false;
        const auto total = co_await store->getInt(totalKey);
        if (total && *total > 0)
            co_return info.size() >= *total;
        co_return false;
    } catch (...) {
        co_return false;
    }
}

struct Job
{
    QUrl url;
    QString path;
    QString totalKey;
    QPointer<PreferenceStore> store;
    std::shared_ptr<DownloadHandle> handle;
    int connectTimeoutMs;
    int receiveTimeoutMs;
};

HttpError cancelledError() { return HttpError(HttpErrorKind::Cancelled, std::nullopt, QStringLiteral("请求已取消")); }

QNetworkRequest mediaRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Byte offsets must count bytes of the file itself, never of a compressed transfer.
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

// Content-Length of a HEAD answer; nullopt when the probe fails in any way but cancellation.
QCoro::Task<std::optional<qint64>> probeSize(QNetworkAccessManager &nam, const Job &job)
{
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(nam.head(mediaRequest(job.url)),
                                                                     [](QNetworkReply *r) { r->deleteLater(); });
    ReplyWatchdog dog(reply.get(), job.connectTimeoutMs, job.receiveTimeoutMs);
    const auto conn = QObject::connect(job.handle.get(), &DownloadHandle::cancelled, &dog, &ReplyWatchdog::cancel);
    if (job.handle->isCancelled())
        dog.cancel();
    ReplyWaker waker(reply.get());
    while (!reply->isFinished())
        co_await waker.next();
    QObject::disconnect(conn);
    if (job.handle->isCancelled())
        throw cancelledError();
    std::optional<HttpResponse> response;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        response = responseFromReply(reply.get(), {});
    if (errorFromReply(reply.get(), dog, response) || !response)
        co_return std::nullopt;
    if (!reply->hasRawHeader("Content-Length"))
        co_return std::nullopt;
    co_return parseByteCount(reply->rawHeader("Content-Length"));
}

QCoro::Task<> runDownload(Job job)
{
    // A new download of the same file starts only after the previous writer has closed it.
    const auto gate = co_await acquireGate(job.path);
    try {
        try {
            if (job.handle->isCancelled())
                throw cancelledError();
            qint64 current = fileSize(job.path);
            if (co_await isComplete(job.path, job.store, job.totalKey))
                co_return;

            QNetworkAccessManager nam;
            const std::optional<qint64> probed = co_await probeSize(nam, job);

            // A complete copy whose size was never stored: the probe recognises it, so the ranged
            // request (which a conforming host refuses) is not sent at all.
            if (probed && *probed > VideoCache::kMinCompleteBytes && current >= *probed) {
                if (job.store)
                    co_await job.store->setInt(job.totalKey, *probed);
                consoleLine(QStringLiteral("视频缓存完成: ") + job.path);
                co_return;
            }

            QNetworkRequest request = mediaRequest(job.url);
            if (current >= 1)
                request.setRawHeader("Range", "bytes=" + QByteArray::number(current) + '-');
            std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
                nam.get(request), [](QNetworkReply *r) { r->deleteLater(); });
            reply->setReadBufferSize(kReplyBufferBytes);
            ReplyWatchdog dog(reply.get(), job.connectTimeoutMs, job.receiveTimeoutMs);
            QObject::connect(job.handle.get(), &DownloadHandle::cancelled, &dog, &ReplyWatchdog::cancel);
            if (job.handle->isCancelled())
                dog.cancel();
            ReplyWaker waker(reply.get());

            const auto statusCode = [&] {
                return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            };
            // Wait for the final answer's headers (a followed redirect reports its own first).
            while (!reply->isFinished() && reply->bytesAvailable() == 0
                   && (statusCode() == 0 || (statusCode() >= 300 && statusCode() < 400)))
                co_await waker.next();

            std::optional<HttpResponse> head;
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !dog.firedKind())
                head = responseFromReply(reply.get(), {});
            const int status = head ? head->statusCode : 0;

            if (status == 416 && current >= 1) {
                // Nothing left at that offset: the file is complete if it reaches the real size.
                const QByteArray range = head->header("content-range");
                std::optional<qint64> total;
                if (range.contains('/'))
                    total = parseByteCount(range.mid(range.lastIndexOf('/') + 1));
                if (!total)
                    total = probed;
                if (total && *total > 0 && current >= *total) {
                    reply->abort();
                    if (job.store)
                        co_await job.store->setInt(job.totalKey, *total);
                    consoleLine(QStringLiteral("视频缓存完成: ") + job.path);
                    co_return;
                }
            }
            if (!head || status < 200 || status > 299) {
                if (!reply->isFinished())
                    reply->abort();
                if (auto error = errorFromReply(reply.get(), dog, head))
                    throw *error;
                throw HttpError(HttpErrorKind::Unknown, head, QStringLiteral("无效的响应"));
            }

            const QByteArray contentRange = head->header("content-range");
            if (status == 206) {
                // Only a part that starts exactly where the file ends may be appended.
                static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/"));
                const auto m = re.match(QString::fromLatin1(contentRange));
                if (!m.hasMatch() || m.captured(1).toLongLong() != current) {
                    reply->abort();
                    throw HttpError(HttpErrorKind::BadResponse, head,
                                    QStringLiteral("分段响应的起始位置与请求不符: ") + QString::fromLatin1(contentRange));
                }
            } else if (current >= 1) {
                // The host ignored the range and sent the whole file: start the file over.
                current = 0;
            }

            std::optional<qint64> total;
            if (status == 206 && contentRange.contains('/'))
                total = parseByteCount(contentRange.mid(contentRange.lastIndexOf('/') + 1));
            else if (current == 0 && head->headers.contains("content-length"))
                total = parseByteCount(head->header("content-length"));
            if (!total)
                total = probed;

            if (total && *total > 0) {
                if (job.store)
                    co_await job.store->setInt(job.totalKey, *total);
                if (current >= *total) {
                    reply->abort();
                    co_return;
                }
            }

            const std::optional<qint64> expectedBody = announcedBodyLength(*head);
            QDir().mkpath(QFileInfo(job.path).absolutePath());
            QFile file(job.path);
            // Unbuffered: every block is on disk once written, so a crash or a cancel keeps it.
            const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
                                           | (current >= 1 ? QIODevice::Append : QIODevice::Truncate);
            if (!file.open(mode)) {
                reply->abort();
                throw AppError(QStringLiteral("无法打开缓存文件 %1: %2").arg(job.path, file.errorString()));
            }

            qint64 written = 0;
            bool stopped = false;
            for (;;) {
                if (reply->bytesAvailable() > 0) {
                    const QByteArray block = reply->read(kBlockBytes);
                    if (job.handle->isCancelled()) {
                        stopped = true;
                        break;
                    }
                    if (file.write(block) != block.size()) {
                        const QString why = file.errorString();
                        file.close();
                        reply->abort();
                        throw AppError(QStringLiteral("写入缓存文件失败: ") + why);
                    }
                    written += block.size();
                    continue;
                }
                if (reply->isFinished() || job.handle->isCancelled()) {
                    stopped = job.handle->isCancelled();
                    break;
                }
                co_await waker.next();
            }
            file.close();

            if (stopped) {
                dog.cancel();
                throw cancelledError();
            }
            if (auto error = errorFromReply(reply.get(), dog, head))
                throw *error;
            if (expectedBody && written < *expectedBody)
                throw bodyInterrupted(written, *expectedBody, head);
            consoleLine(QStringLiteral("视频缓存完成: ") + job.path);
        } catch (const HttpError &e) {
            if (e.kind == HttpErrorKind::Cancelled || job.handle->isCancelled())
                consoleLine(QStringLiteral("下载已取消"));
            else
                consoleLine(QStringLiteral("下载失败: ") + errorText(e));
        } catch (const std::exception &e) {
            consoleLine(QStringLiteral("下载异常: ") + errorText(e));
        }
    } catch (...) {
        consoleLine(QStringLiteral("下载异常: 未知错误"));
    }
}

} // namespace

void DownloadHandle::cancel()
{
    if (_cancelled)
        return;
    _cancelled = true;
    Q_EMIT cancelled();
}

VideoCache::VideoCache(QVariantMap video, QObject *parent) : VideoCache(std::move(video), Options{}, parent) {}

VideoCache::VideoCache(QVariantMap video, Options options, QObject *parent)
    : QObject(parent), _video(std::move(video)), _options(std::move(options))
{
}

VideoCache::~VideoCache() { cancelDownload(); }

PreferenceStore *VideoCache::_store() const
{
    return AppContext{.store = _options.store}.prefs();
}

QString VideoCache::_videoId() const
{
    const QVariant id = _video.value(QStringLiteral("id"));
    if (id.isValid() && !id.isNull()) {
        if (id.typeId() == QMetaType::Double) {
            const double d = id.toDouble();
            if (d == double(qint64(d)))
                return QString::number(qint64(d));
        }
        return id.toString();
    }
    const QVariant url = _video.value(QStringLiteral("video_url"));
    if (url.isValid() && !url.isNull())
        return url.toString();
    return QStringLiteral("unknown");
}

QUrl VideoCache::_networkUrl() const
{
    const QUrl base = _options.mediaBaseUrl.isEmpty() ? mediaBaseUrl() : _options.mediaBaseUrl;
    return mediaUrl(base, _video.value(QStringLiteral("video_url")));
}

QString VideoCache::safeFileId(const QString &videoId)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (plain.match(videoId).hasMatch())
        return videoId;
    QString readable;
    for (const QChar c : videoId) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                     || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('-');
        readable += ok ? c : QLatin1Char('_');
    }
    readable = readable.right(40);
    const QByteArray hash = QCryptographicHash::hash(videoId.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return readable + QLatin1Char('-') + QString::fromLatin1(hash);
}

QString VideoCache::_localPath() const
{
    QString dir = _options.cacheDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                                              : _options.cacheDir;
    while (dir.endsWith(QLatin1Char('/')) && dir.size() > 1)
        dir.chop(1);
    return dir + QStringLiteral("/video_") + safeFileId(_videoId()) + QStringLiteral(".mp4");
}

QString VideoCache::_totalSizeKey() const { return QStringLiteral("video_total_") + _videoId(); }

QCoro::Task<bool> VideoCache::_isLocalComplete()
{
    return isComplete(_localPath(), QPointer<PreferenceStore>(_store()), _totalSizeKey());
}

void VideoCache::cancelDownload()
{
    if (_handle) {
        _handle->cancel();
        _handle.reset();
    }
}

QCoro::Task<> VideoCache::_startDownload(QUrl url)
{
    cancelDownload();
    _handle = std::make_shared<DownloadHandle>();
    Job job{url, _localPath(), _totalSizeKey(), QPointer<PreferenceStore>(_store()), _handle,
            _options.connectTimeoutMs, _options.receiveTimeoutMs};
    // The download owns everything it touches, so it finishes cleanly after this object is gone.
    co_await runDownload(std::move(job));
}

} // namespace zv

#include "video_cache.moc"
