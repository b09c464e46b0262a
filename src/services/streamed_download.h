#pragma once

#include "services/http_client.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace zv {

// The answer ended before the length it announced: the connection broke mid-body.
class BodyCutShortError : public HttpError
{
public:
    BodyCutShortError(qint64 received, qint64 announced, std::optional<HttpResponse> head);
};

// Wakes a coroutine on any progress of a reply (headers, body bytes, end). The coroutine resumes
// from the event loop, never inside abort() or a signal of the reply; callers re-check the
// reply's state before each wait, so progress that arrives while nobody waits is not lost.
// (QCoro 0.8's signal awaiter must not be used for signals that fire repeatedly: a second queued
// emission reaches an awaiter that no longer exists.)
class ReplyWaker : public QObject
{
public:
    explicit ReplyWaker(QNetworkReply *reply);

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
    void _wake();

    std::shared_ptr<State> _state;
};

// One HTTP GET streamed into a file as its bytes arrive, for every file the app fetches (the
// video copy, the update package). The caller owns the file and decides what a failure leaves
// in it; memory stays bounded by the read-ahead whatever the file's size.
//
//   StreamedDownload job(nam, {url, offset, connectMs, receiveMs});
//   const auto head = co_await job.start();   // final headers; refusals thrown
//   job.open(file) / the caller's own open
//   co_await job.writeTo(file, sinks);         // body to disk; cut short, cancel, time-outs thrown
class StreamedDownload : public QObject
{
    Q_OBJECT
public:
    // How much the reply may hold ahead of the file: without a bound, Qt's network thread keeps
    // reading while the GUI thread is busy, and a fast host fills memory with the file.
    static constexpr qint64 kReadAheadBytes = 2 * 1024 * 1024;

    struct Request
    {
        QUrl url;
        qint64 offset = 0; // >= 1: resume, asking for the bytes from here on
        int connectTimeoutMs = 0;
        int receiveTimeoutMs = 0;
    };

    struct Head
    {
        HttpResponse response;
        // Where the body starts in the file: the requested offset, or 0 when the host sent the
        // whole file instead of the asked-for part.
        qint64 offset = 0;
        // The whole file's size as this answer states it (Content-Range total, or the length of
        // a whole-file answer).
        std::optional<qint64> total;
        // This body's announced length; the body is cut short when fewer bytes arrive.
        std::optional<qint64> declared;
    };

    struct Sinks
    {
        std::function<void(const QByteArray &block)> onBlock; // each block once it is written
        std::function<void(qint64 received, qint64 declared)> onProgress; // declared -1: unknown
        QString writeFailedText = QStringLiteral("写入文件失败: ");
    };

    StreamedDownload(QNetworkAccessManager &nam, Request request, QObject *parent = nullptr);
    ~StreamedDownload() override; // aborts a transfer still running

    // Sends the request and waits for the final answer's headers (redirects followed). Throws
    // HttpError: failures below HTTP, a status outside 200..299 (the response attached), a part
    // that does not start at the requested offset, cancellation.
    QCoro::Task<Head> start();
    // Opens `file` for the answer: appended at a resumed offset, else written from scratch.
    bool open(QFile &file) const;
    // Writes the body to the open `file` block by block, flushing after each batch (the caller
    // closes it). Returns the bytes written. Throws HttpError (cancelled, time-outs, BodyCutShortError,
    // network failures) or AppError (sinks.writeFailedText and the reason) when a write fails;
    // the bytes written so far stay in the file.
    QCoro::Task<qint64> writeTo(QFile &file, Sinks sinks);
    // Ends the transfer without reading the rest.
    void stop();

    // Stops before the next block is written (or aborts the request in flight).
    void cancel();
    bool isCancelled() const { return _cancelled; }

private:
    QNetworkAccessManager &_nam;
    Request _request;
    QPointer<QNetworkReply> _reply; // its manager may go first
    std::unique_ptr<ReplyWatchdog> _dog;
    std::unique_ptr<ReplyWaker> _waker;
    std::optional<Head> _head;
    bool _cancelled = false;
};

} // namespace zv
