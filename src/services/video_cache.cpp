/*
 * Caches a video file on disk by resuming ranged downloads into a per-video path, and stores the
 * full size in the preference store so a finished file is recognised without the network.
 * VideoCache derives the id, file path and size key from its video map and passes a Job to
 * runDownload. runDownload takes the per-path gate, checks for a complete copy, probes the size
 * with HEAD, then streams from the current file length. A DownloadHandle shared between the two
 * makes cancellation stop the probe or the stream. The job owns copies of everything it uses, so
 * it can outlive its VideoCache. Failures are only logged.
 */
#include "services/video_cache.h"

#include "services/app_context.h"

#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/tasks.h"
#include "services/http_client.h"
#include "services/media_url.h"
#include "services/streamed_download.h"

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

// One writer per file: a download holds the gate of its file from measuring it to closing it.
QHash<QString, std::shared_ptr<tasks::Gate>> &fileGates()
{
    // Keyed by file path. An entry exists while a GateHold for that path lives.
    static QHash<QString, std::shared_ptr<tasks::Gate>> gates;
    return gates;
}

class GateHold
{
public:
    // Registers a fresh gate for the path. acquireGate constructs a hold only once no gate is
    // registered for it.
    explicit GateHold(QString path) : _path(std::move(path))
    {
        _gate = std::make_shared<tasks::Gate>();
        fileGates().insert(_path, _gate);
    }
    ~GateHold()
    {
        // Removes the entry only if it is still this hold's own gate.
        if (fileGates().value(_path) == _gate)
            fileGates().remove(_path);
        // Waiters resume from the event loop, not inside the tear-down of this download.
        _gate->open();
    }
    GateHold(const GateHold &) = delete;
    GateHold &operator=(const GateHold &) = delete;

private:
    QString _path;
    std::shared_ptr<tasks::Gate> _gate;
};

QCoro::Task<std::unique_ptr<GateHold>> acquireGate(QString path)
{
    // Loops because a woken waiter may find that another download has already claimed the path.
    // There is no suspension between the final check and the construction, so no coroutine on this
    // thread can take the path in between.
    while (auto gate = fileGates().value(path))
        co_await tasks::wait(gate);
    co_return std::make_unique<GateHold>(path);
}

qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    // A missing file counts as zero bytes, so the request starts at offset 0.
    return info.exists() ? info.size() : 0;
}

QCoro::Task<bool> isComplete(QString path, QPointer<PreferenceStore> store, QString totalKey)
{
    try {
        const QFileInfo info(path);
        // Files at or below kMinCompleteBytes never count as complete. A stored total that is
        // absent or 0 means unknown, and the file counts as incomplete. For example, a stored
        // 5000000 with a 5000000-byte file counts as complete. Store errors are swallowed and also
        // count as incomplete.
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

// runDownload checks this kind to log the failure as a cancellation.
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
    // The reply is released through deleteLater on every exit from this coroutine.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(nam.head(mediaRequest(job.url)),
                                                                     [](QNetworkReply *r) { r->deleteLater(); });
    ReplyWatchdog dog(reply.get(), job.connectTimeoutMs, job.receiveTimeoutMs);
    const auto conn = QObject::connect(job.handle.get(), &DownloadHandle::cancelled, &dog, &ReplyWatchdog::cancel);
    // Checked after connecting because a handle cancelled earlier will not emit cancelled again.
    if (job.handle->isCancelled())
        dog.cancel();
    ReplyWaker waker(reply.get());
    while (!reply->isFinished())
        co_await waker.next();
    QObject::disconnect(conn);
    // A cancelled probe throws instead of returning nullopt, so runDownload stops rather than
    // continuing to the ranged request.
    if (job.handle->isCancelled())
        throw cancelledError();
    std::optional<HttpResponse> response;
    // A response is built only when a status code arrived. An error, a missing response or a
    // missing Content-Length gives nullopt.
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
            // Measured while holding the gate, so no other writer changes the file size after
            // this.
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

            // Asks for the file from byte offset current onward.
            StreamedDownload download(nam, {job.url, current, job.connectTimeoutMs, job.receiveTimeoutMs});
            QObject::connect(job.handle.get(), &DownloadHandle::cancelled, &download, &StreamedDownload::cancel);
            if (job.handle->isCancelled())
                download.cancel();

            std::optional<StreamedDownload::Head> head;
            std::optional<HttpError> refused;
            // An HttpError from start is kept so a 416 can be examined. Other exceptions reach the
            // outer catches.
            try {
                head = co_await download.start();
            } catch (const HttpError &e) {
                refused = e;
            }
            if (refused) {
                // 416: nothing left at that offset; the file is complete if it reaches the real size.
                if (refused->statusCode() == 416 && current >= 1) {
                    const QByteArray range = refused->response->header("content-range");
                    std::optional<qint64> total;
                    if (range.contains('/'))
                        total = parseByteCount(range.mid(range.lastIndexOf('/') + 1));
                    if (!total)
                        total = probed;
                    if (total && *total > 0 && current >= *total) {
                        if (job.store)
                            co_await job.store->setInt(job.totalKey, *total);
                        consoleLine(QStringLiteral("视频缓存完成: ") + job.path);
                        co_return;
                    }
                }
                // Anything other than a 416 on a complete file is rethrown as the original error.
                throw *refused;
            }

            current = head->offset; // 0 when the host sent the whole file: the copy starts over
            // The stream's own total wins over the HEAD probe.
            const std::optional<qint64> total = head->total ? head->total : probed;
            if (total && *total > 0) {
                if (job.store)
                    co_await job.store->setInt(job.totalKey, *total);
                // All bytes are already on disk, so the stream stops without the file being
                // opened.
                if (current >= *total) {
                    download.stop();
                    co_return;
                }
            }

            QDir().mkpath(QFileInfo(job.path).absolutePath());
            QFile file(job.path);
            if (!download.open(file)) {
                download.stop();
                throw AppError(QStringLiteral("无法打开缓存文件 %1: %2").arg(job.path, file.errorString()));
            }
            StreamedDownload::Sinks sinks;
            // The prefix for the message when writing to the file fails.
            sinks.writeFailedText = QStringLiteral("写入缓存文件失败: ");
            co_await download.writeTo(file, sinks);
            file.close();
            consoleLine(QStringLiteral("视频缓存完成: ") + job.path);
        } catch (const HttpError &e) {
            // Treated as a cancellation either by the error's kind or by the handle's state.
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
    // Repeated calls do nothing, so cancelled is emitted at most once.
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

// Only cancels. The running job notices cancellation, then releases the file gate itself.
VideoCache::~VideoCache() { cancelDownload(); }

PreferenceStore *VideoCache::_store() const
{
    return AppContext{.store = _options.store}.prefs();
}

QString VideoCache::_videoId() const
{
    const QVariant id = _video.value(QStringLiteral("id"));
    if (id.isValid() && !id.isNull()) {
        // Numeric ids arrive as doubles, and integral ones are printed as whole numbers, so the
        // file name and size key carry no fraction or exponent.
        if (id.typeId() == QMetaType::Double) {
            const double d = id.toDouble();
            if (d == double(qint64(d)))
                return QString::number(qint64(d));
        }
        return id.toString();
    }
    // Without an id the video_url stands in. Videos lacking both share the one "unknown" file and
    // size key.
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
    // A short plain id such as "abc_12" is used unchanged.
    if (plain.match(videoId).hasMatch())
        return videoId;
    QString readable;
    for (const QChar c : videoId) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                     || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('-');
        readable += ok ? c : QLatin1Char('_');
    }
    // Characters outside the plain set become '_', and only the last 40 are kept. The 16 hex
    // digits of the id's SHA-256 that follow keep ids with the same readable part apart; for
    // example, "a/b" becomes "a_b-" plus 16 hex digits.
    readable = readable.right(40);
    const QByteArray hash = QCryptographicHash::hash(videoId.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return readable + QLatin1Char('-') + QString::fromLatin1(hash);
}

QString VideoCache::_localPath() const
{
    QString dir = _options.cacheDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                                              : _options.cacheDir;
    // Strips trailing slashes but keeps a lone "/".
    while (dir.endsWith(QLatin1Char('/')) && dir.size() > 1)
        dir.chop(1);
    return dir + QStringLiteral("/video_") + safeFileId(_videoId()) + QStringLiteral(".mp4");
}

// Built from the raw id, not the sanitized file id.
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
    // Cancels this object's running download first. The new job still waits on the file gate until
    // the cancelled job has closed the file.
    cancelDownload();
    _handle = std::make_shared<DownloadHandle>();
    Job job{url, _localPath(), _totalSizeKey(), QPointer<PreferenceStore>(_store()), _handle,
            _options.connectTimeoutMs, _options.receiveTimeoutMs};
    // The download owns everything it touches, so it finishes cleanly after this object is gone.
    co_await runDownload(std::move(job));
}

} // namespace zv

