#pragma once

#include "models/app_error.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <exception>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace zv {

using QueryParams = QList<QPair<QString, QString>>;
using HeaderMap = QHash<QString, QString>;

// Aborts a reply that stays silent: connectMs until the request has been written (nothing sent
// yet), then receiveMs of silence while waiting for response data. Also caps the body size.
class ReplyWatchdog : public QObject
{
    Q_OBJECT
public:
    ReplyWatchdog(QNetworkReply *reply, int connectMs, int receiveMs, qint64 maxBodyBytes = -1);

    std::optional<HttpErrorKind> firedKind() const { return _fired; }
    bool bodyTooLarge() const { return _tooLarge; }
    // Any progress (headers, body bytes) resets the receive timer; the owner can call this too.
    void touch();
    void cancel(); // abort as cancelled

private:
    void _expire(HttpErrorKind kind);

    QPointer<QNetworkReply> _reply;
    QTimer _connectTimer;
    QTimer _receiveTimer;
    qint64 _maxBody;
    std::optional<HttpErrorKind> _fired;
    bool _tooLarge = false;
};

// Maps a finished reply to the client's error (nullopt on a 2xx answer).
std::optional<HttpError> errorFromReply(QNetworkReply *reply, const ReplyWatchdog &dog,
                                        const std::optional<HttpResponse> &response);
HttpResponse responseFromReply(QNetworkReply *reply, const QByteArray &body);
// A whole, non-negative byte count from a header value (Content-Length, a Content-Range total).
std::optional<qint64> parseByteCount(const QByteArray &text);
// The body length the answer announced, when it can be compared with the bytes read (Qt inflates
// compressed answers, so their Content-Length says nothing about what readAll returns).
std::optional<qint64> announcedBodyLength(const HttpResponse &head);
// An answer whose body ended before its announced length: the connection broke mid-answer.
HttpError bodyInterrupted(qint64 received, qint64 announced, const std::optional<HttpResponse> &head);

class HttpClient : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QUrl baseUrl;
        int connectTimeoutMs = 10000;
        int receiveTimeoutMs = 10000;
        qint64 maxBodyBytes = 32 * 1024 * 1024;
        bool jsonContentType = true; // default "Content-Type: application/json"
        bool logTraffic = true;      // request/answer lines on the console
    };

    explicit HttpClient(Options options, QObject *parent = nullptr);

    QCoro::Task<HttpResponse> get(QString path, QueryParams query = {}, HeaderMap headers = {});
    QCoro::Task<HttpResponse> post(QString path, QVariant body = {}, QueryParams query = {}, HeaderMap headers = {});
    QCoro::Task<HttpResponse> del(QString path, QVariant body = {}, QueryParams query = {}, HeaderMap headers = {});
    QCoro::Task<HttpResponse> send(QByteArray method, QString path, QVariant body, QueryParams query, HeaderMap headers);

    void setDefaultHeader(const QString &name, const QString &value) { _defaultHeaders.insert(name, value); }
    void removeDefaultHeader(const QString &name) { _defaultHeaders.remove(name); }
    HeaderMap defaultHeaders() const { return _defaultHeaders; }

    QUrl baseUrl() const { return _options.baseUrl; }
    QUrl resolve(const QString &path, const QueryParams &query = {}) const;
    void setConnectTimeout(int ms) { _options.connectTimeoutMs = ms; }
    void setReceiveTimeout(int ms) { _options.receiveTimeoutMs = ms; }
    int connectTimeout() const { return _options.connectTimeoutMs; }
    int receiveTimeout() const { return _options.receiveTimeoutMs; }
    QNetworkAccessManager *networkAccessManager() const { return _nam; }
    // Opens a connection to the base URL's host ahead of the first request, which then finds the
    // network thread running and the handshake done. Sends nothing.
    void preconnect();

    // Same scheme, host and port (default ports filled in): the only redirects the client follows.
    static bool isSameOrigin(const QUrl &a, const QUrl &b);

    // Request log helpers: secrets are masked before anything reaches the console.
    static QString maskedHeaders(const HeaderMap &headers);
    static QString maskedBody(const QVariant &body);

private:
    Options _options;
    HeaderMap _defaultHeaders;
    QNetworkAccessManager *_nam;
};

} // namespace zv
