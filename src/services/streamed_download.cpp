#include "services/streamed_download.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace zv {
namespace {

// Bytes taken from the reply per write.
constexpr qint64 kBlockBytes = 256 * 1024;

HttpError cancelledError() { return HttpError(HttpErrorKind::Cancelled, std::nullopt, QStringLiteral("请求已取消")); }

} // namespace

BodyCutShortError::BodyCutShortError(qint64 received, qint64 announced, std::optional<HttpResponse> head)
    : HttpError(HttpErrorKind::ConnectionError, std::move(head),
                QStringLiteral("连接中断，只收到 %1/%2 字节").arg(received).arg(announced))
{
}

ReplyWaker::ReplyWaker(QNetworkReply *reply) : _state(std::make_shared<State>())
{
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWaker::_wake);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyWaker::_wake);
    connect(reply, &QNetworkReply::finished, this, &ReplyWaker::_wake);
}

void ReplyWaker::_wake()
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

StreamedDownload::StreamedDownload(QNetworkAccessManager &nam, Request request, QObject *parent)
    : QObject(parent), _nam(nam), _request(std::move(request))
{
}

StreamedDownload::~StreamedDownload()
{
    // The watchdog and the waker watch the reply: they go first.
    _waker.reset();
    _dog.reset();
    if (_reply) {
        _reply->disconnect();
        if (!_reply->isFinished())
            _reply->abort();
        _reply->deleteLater();
    }
}

void StreamedDownload::cancel()
{
    if (_cancelled)
        return;
    _cancelled = true;
    if (_dog)
        _dog->cancel();
}

void StreamedDownload::stop()
{
    if (_reply && !_reply->isFinished())
        _reply->abort();
}

QCoro::Task<StreamedDownload::Head> StreamedDownload::start()
{
    if (_cancelled)
        throw cancelledError();
    QNetworkRequest request(_request.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Byte counts and offsets must be those of the file itself, never of a compressed transfer.
    request.setRawHeader("Accept-Encoding", "identity");
    if (_request.offset >= 1)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(_request.offset) + '-');
    _reply = _nam.get(request);
    _reply->setReadBufferSize(kReadAheadBytes);
    _dog = std::make_unique<ReplyWatchdog>(_reply.data(), _request.connectTimeoutMs, _request.receiveTimeoutMs);
    _waker = std::make_unique<ReplyWaker>(_reply.data());

    QNetworkReply *reply = _reply.data();
    const auto statusCode = [reply] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); };
    // Wait for the final answer's headers (a followed redirect reports its own first).
    while (!reply->isFinished() && reply->bytesAvailable() == 0
           && (statusCode() == 0 || (statusCode() >= 300 && statusCode() < 400)))
        co_await _waker->next();
    if (_cancelled)
        throw cancelledError();

    std::optional<HttpResponse> head;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !_dog->firedKind())
        head = responseFromReply(reply, {});
    const int status = head ? head->statusCode : 0;
    if (!head || status < 200 || status > 299) {
        if (!reply->isFinished())
            reply->abort();
        if (auto error = errorFromReply(reply, *_dog, head))
            throw *error;
        throw HttpError(HttpErrorKind::Unknown, head, QStringLiteral("无效的响应"));
    }

    Head result;
    result.response = *head;
    const QByteArray contentRange = head->header("content-range");
    if (status == 206) {
        // Only a part that starts exactly where the file ends may be appended.
        static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/"));
        const auto m = re.match(QString::fromLatin1(contentRange));
        if (!m.hasMatch() || m.captured(1).toLongLong() != _request.offset) {
            reply->abort();
            throw HttpError(HttpErrorKind::BadResponse, head,
                            QStringLiteral("分段响应的起始位置与请求不符: ") + QString::fromLatin1(contentRange));
        }
        result.offset = _request.offset;
        if (contentRange.contains('/'))
            result.total = parseByteCount(contentRange.mid(contentRange.lastIndexOf('/') + 1));
    } else {
        // The host ignored the range (or none was asked for) and sends the whole file.
        result.offset = 0;
        if (head->headers.contains("content-length"))
            result.total = parseByteCount(head->header("content-length"));
    }
    result.declared = announcedBodyLength(*head);
    _head = result;
    co_return result;
}

bool StreamedDownload::open(QFile &file) const
{
    // Unbuffered: every block is on disk once written, so a crash or a cancel keeps it.
    const bool resume = _head && _head->offset >= 1;
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered | (resume ? QIODevice::Append : QIODevice::Truncate));
}

QCoro::Task<qint64> StreamedDownload::writeTo(QFile &file, Sinks sinks)
{
    Q_ASSERT(_reply && _head);
    QNetworkReply *reply = _reply.data();
    const qint64 declared = _head->declared.value_or(-1);
    qint64 written = 0;
    for (;;) {
        bool wrote = false;
        while (reply->bytesAvailable() > 0 && !_cancelled) {
            const QByteArray block = reply->read(kBlockBytes);
            if (file.write(block) != block.size()) {
                const QString why = file.errorString();
                reply->abort();
                throw AppError(sinks.writeFailedText + why);
            }
            written += block.size();
            wrote = true;
            if (sinks.onBlock)
                sinks.onBlock(block);
        }
        if (wrote) {
            _dog->touch(); // the file keeps up: the host is not silent
            if (!file.flush()) {
                reply->abort();
                throw AppError(sinks.writeFailedText + file.errorString());
            }
            if (sinks.onProgress)
                sinks.onProgress(written, declared);
        }
        if (_cancelled || reply->isFinished())
            break;
        co_await _waker->next();
    }

    if (_cancelled)
        throw cancelledError();
    // Time-outs first: a silent host is not a broken connection.
    if (_dog->firedKind())
        throw *errorFromReply(reply, *_dog, _head->response);
    // One rule for a body cut short, whether or not Qt reported the broken connection.
    if (declared >= 0 && written < declared)
        throw BodyCutShortError(written, declared, _head->response);
    if (auto error = errorFromReply(reply, *_dog, _head->response))
        throw *error;
    co_return written;
}

} // namespace zv
