/*
 * Sends JSON requests as coroutines through a QNetworkAccessManager and returns an HttpResponse or
 * throws an HttpError. send() merges default and per-request headers, serialises the body to
 * compact JSON and issues one reply per hop, following same-origin redirects itself; each reply
 * gets a ReplyWatchdog that aborts it on a connect timeout, receive silence, an oversized body or
 * cancel() and records why. After the last hop, responseFromReply builds the response and
 * errorFromReply ranks the watchdog cause, a non-2xx status and Qt's network error, while a body
 * shorter than its Content-Length also fails. With logTraffic set, requests, answers and failures
 * are logged through bodyForLog and maskedHeaders, which hide secrets.
 */
#include "services/http_client.h"

#include "platform/console.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <memory>

namespace zv {
namespace {

// Outgoing bodies mask only passwords; response bodies mask tokens, keys and configurations;
// maskedBody() masks both sets.
const QStringList kMaskedRequestFields = {QStringLiteral("password")};
const QStringList kMaskedResponseFields = {QStringLiteral("access_token"), QStringLiteral("private_key"),
                                           QStringLiteral("config")};
constexpr qsizetype kLogBodyLimit = 2000;
// The backend has no reason to send the client elsewhere; a short chain on its own origin is all
// a front proxy may need.
constexpr int kMaxRedirects = 5;
const QString kRedirectRefused = QStringLiteral("服务器将请求重定向到其他地址，已拒绝");
const QString kTooManyRedirects = QStringLiteral("服务器重定向次数过多");
const QString kNetworkFailed = QStringLiteral("网络连接失败，请检查网络");
const QString kConnectionTimedOut = QStringLiteral("连接超时，请稍后重试");
const QString kSecureConnectionFailed = QStringLiteral("安全连接失败，请检查网络或系统时间");
const QString kRequestFailed = QStringLiteral("网络请求失败，请稍后重试");

// Other 3xx codes, such as 304, are not followed and end the loop as the final answer.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Recurses through maps and lists and replaces the value of any listed key at any depth, matching
// names exactly and case-sensitively; for {"user":{"password":"x"},"items":[{"access_token":"t"}]}
// both values become "***".
QVariant maskFields(const QVariant &v, const QStringList &fields)
{
    if (v.typeId() == QMetaType::QVariantMap) {
        QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (fields.contains(it.key()))
                it.value() = QStringLiteral("***");
            else
                it.value() = maskFields(it.value(), fields);
        }
        return m;
    }
    if (v.typeId() == QMetaType::QVariantList) {
        QVariantList l = v.toList();
        for (auto &item : l)
            item = maskFields(item, fields);
        return l;
    }
    return v;
}

QString bodyForLog(const QVariant &v, const QStringList &fields)
{
    if (!v.isValid() || v.isNull())
        return QStringLiteral("-");
    QString text;
    if (v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantList) {
        text = QString::fromUtf8(QJsonDocument::fromVariant(maskFields(v, fields)).toJson(QJsonDocument::Compact));
    } else if (v.typeId() == QMetaType::QString) {
        // A body not labelled as JSON: masked like JSON when it is JSON, left out otherwise (it may
        // be a configuration with its private key, or anything else we cannot mask reliably).
        const QByteArray raw = v.toString().toUtf8();
        if (raw.isEmpty())
            return QStringLiteral("-");
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(raw, &err);
        // A valid JSON scalar such as 42 is left out as well; only the byte count is logged.
        if (err.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray()))
            return QStringLiteral("<%1 字节的非 JSON 内容，不记录>").arg(raw.size());
        text = QString::fromUtf8(QJsonDocument::fromVariant(maskFields(doc.toVariant(), fields)).toJson(QJsonDocument::Compact));
    } else {
        text = v.toString();
    }
    // A 2500-character text becomes its first 2000 characters followed by a marker naming 2500.
    if (text.size() > kLogBodyLimit)
        text = text.left(kLogBodyLimit) + QStringLiteral("…(%1 chars)").arg(text.size());
    return text;
}

// Compares only the lowercased media type before any parameters: "Application/Problem+JSON;
// charset=utf-8" reduces to "application/problem+json" and counts as JSON.
bool isJsonContentType(const QByteArray &contentType)
{
    const QByteArray ct = contentType.toLower();
    const qsizetype semicolon = ct.indexOf(';');
    const QByteArray mime = (semicolon < 0 ? ct : ct.left(semicolon)).trimmed();
    return mime == "application/json" || mime.endsWith("+json") || mime == "text/json";
}


} // namespace

// The connect timer runs until the request is sent or data arrives; the receive timer then limits
// silence rather than total time, since every metadata change or progress signal restarts it. A
// connectMs of zero or less starts no connect timer, and a negative maxBodyBytes disables the size
// limit.
ReplyWatchdog::ReplyWatchdog(QNetworkReply *reply, int connectMs, int receiveMs, qint64 maxBodyBytes)
    : _reply(reply), _maxBody(maxBodyBytes)
{
    _connectTimer.setSingleShot(true);
    _receiveTimer.setSingleShot(true);
    _receiveTimer.setInterval(receiveMs);
    connect(&_connectTimer, &QTimer::timeout, this, [this] { _expire(HttpErrorKind::ConnectionTimeout); });
    connect(&_receiveTimer, &QTimer::timeout, this, [this] { _expire(HttpErrorKind::ReceiveTimeout); });
    connect(reply, &QNetworkReply::requestSent, this, [this] {
        _connectTimer.stop();
        _receiveTimer.start();
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWatchdog::touch);
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
        touch();
        // _fired is set before abort() so the timers and cancel() can no longer record another
        // cause; the size flag lets errorFromReply report an oversized body instead of a timeout
        // or cancel text.
        if (_maxBody >= 0 && received > _maxBody && _reply && !_fired) {
            _tooLarge = true;
            _fired = HttpErrorKind::Unknown;
            _reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this] {
        _connectTimer.stop();
        _receiveTimer.stop();
    });
    if (connectMs > 0)
        _connectTimer.start(connectMs);
}

void ReplyWatchdog::touch()
{
    if (_connectTimer.isActive()) {
        // Data arriving means the request went out.
        _connectTimer.stop();
    }
    if (_receiveTimer.interval() > 0 && _reply && !_reply->isFinished())
        _receiveTimer.start();
}

void ReplyWatchdog::cancel()
{
    // Cancelling is ignored once the reply has finished or another cause was recorded.
    if (_reply && !_reply->isFinished() && !_fired) {
        _fired = HttpErrorKind::Cancelled;
        _reply->abort();
    }
}

void ReplyWatchdog::_expire(HttpErrorKind kind)
{
    // The first recorded cause wins, and a reply that already finished is left alone so a normal
    // answer is never turned into a timeout.
    if (_fired || !_reply || _reply->isFinished())
        return;
    _fired = kind;
    _reply->abort();
}

// Header names are stored lowercased, matching the lowercase names this file looks up. The body
// becomes parsed JSON only when the content type is JSON, the body is non-empty and it parses;
// otherwise, malformed JSON included, data holds the body as UTF-8 text.
HttpResponse responseFromReply(QNetworkReply *reply, const QByteArray &body)
{
    HttpResponse r;
    // Gives 0 when no HTTP status arrived, for example after a connection failure.
    r.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &pair : reply->rawHeaderPairs())
        r.headers.insert(pair.first.toLower(), pair.second);
    if (isJsonContentType(r.header("content-type")) && !body.isEmpty()) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
        if (err.error == QJsonParseError::NoError)
            r.data = doc.toVariant();
        else
            r.data = QString::fromUtf8(body);
    } else {
        r.data = QString::fromUtf8(body);
    }
    return r;
}

std::optional<qint64> parseByteCount(const QByteArray &text)
{
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    // Surrounding spaces are ignored; non-numeric or negative values yield no count, so " 42 "
    // gives 42 and "-1" gives none.
    return ok && n >= 0 ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<qint64> announcedBodyLength(const HttpResponse &head)
{
    const QByteArray encoding = head.header("content-encoding").trimmed().toLower();
    // With a content encoding other than identity the length describes encoded bytes, which need
    // not equal what readAll() returns, so no length is announced.
    if (!head.headers.contains("content-length") || !(encoding.isEmpty() || encoding == "identity"))
        return std::nullopt;
    return parseByteCount(head.header("content-length"));
}

HttpError bodyInterrupted(qint64 received, qint64 announced, const std::optional<HttpResponse> &head)
{
    return HttpError(HttpErrorKind::ConnectionError, head,
                     QStringLiteral("连接中断，只收到 %1/%2 字节").arg(received).arg(announced));
}

// Checks in a fixed order: a watchdog cause first, then an HTTP status outside 200–299, then Qt's
// network error. A 404 therefore becomes BadResponse carrying its response even though Qt also
// reports an error for it; a status of 0 means no HTTP answer and skips the status check.
std::optional<HttpError> errorFromReply(QNetworkReply *reply, const ReplyWatchdog &dog,
                                        const std::optional<HttpResponse> &response)
{
    if (const auto fired = dog.firedKind()) {
        if (dog.bodyTooLarge())
            return HttpError(HttpErrorKind::Unknown, std::nullopt, QStringLiteral("响应数据过大"));
        const QString msg = *fired == HttpErrorKind::ConnectionTimeout ? QStringLiteral("连接超时")
                          : *fired == HttpErrorKind::ReceiveTimeout  ? QStringLiteral("接收数据超时")
                                                                     : QStringLiteral("请求已取消");
        return HttpError(*fired, std::nullopt, msg);
    }
    const auto netError = reply->error();
    if (response && response->statusCode != 0 && (response->statusCode < 200 || response->statusCode > 299)) {
        return HttpError(HttpErrorKind::BadResponse, response,
                         QStringLiteral("服务器返回状态码 %1").arg(response->statusCode));
    }
    if (netError == QNetworkReply::NoError)
        return std::nullopt;
    // The user reads a text chosen by the kind of failure; Qt's own message is kept as the cause.
    const QString cause = reply->errorString();
    switch (netError) {
    case QNetworkReply::OperationCanceledError:
        return HttpError(HttpErrorKind::Cancelled, std::nullopt, QStringLiteral("请求已取消"), cause);
    case QNetworkReply::SslHandshakeFailedError:
        return HttpError(HttpErrorKind::BadCertificate, std::nullopt, kSecureConnectionFailed, cause);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return HttpError(HttpErrorKind::ConnectionError, std::nullopt, kConnectionTimedOut, cause);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return HttpError(HttpErrorKind::ConnectionError, std::nullopt, kNetworkFailed, cause);
    default:
        return HttpError(HttpErrorKind::Unknown, std::nullopt, kRequestFailed, cause);
    }
}

HttpClient::HttpClient(Options options, QObject *parent)
    : QObject(parent), _options(std::move(options)), _nam(new QNetworkAccessManager(this))
{
    if (_options.jsonContentType)
        _defaultHeaders.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
}

// Opens a connection to the base host ahead of the first request, using 443 or 80 when the URL
// names no port; schemes other than http and https open nothing.
void HttpClient::preconnect()
{
    const QUrl &base = _options.baseUrl;
    if (base.scheme() == QLatin1String("https"))
        _nam->connectToHostEncrypted(base.host(), quint16(base.port(443)));
    else if (base.scheme() == QLatin1String("http"))
        _nam->connectToHost(base.host(), quint16(base.port(80)));
}

QUrl HttpClient::resolve(const QString &path, const QueryParams &query) const
{
    QUrl url = _options.baseUrl;
    QString base = url.path();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString rel = path;
    if (!rel.startsWith(QLatin1Char('/')))
        rel.prepend(QLatin1Char('/'));
    url.setPath(base + rel);
    if (!query.isEmpty()) {
        QUrlQuery q;
        for (const auto &[k, v] : query)
            q.addQueryItem(QString::fromUtf8(QUrl::toPercentEncoding(k)), QString::fromUtf8(QUrl::toPercentEncoding(v)));
        url.setQuery(q);
    }
    return url;
}

bool HttpClient::isSameOrigin(const QUrl &a, const QUrl &b)
{
    const QString scheme = a.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return a.isValid() && b.isValid() && scheme == b.scheme().toLower() && !a.host().isEmpty()
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort) == b.port(defaultPort);
}

QString HttpClient::maskedHeaders(const HeaderMap &headers)
{
    QStringList parts;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // Only Authorization, in any case, is hidden; sorting the parts keeps the log line in a
        // fixed order.
        const bool secret = it.key().compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0;
        parts << it.key() + QStringLiteral(": ") + (secret ? QStringLiteral("***") : it.value());
    }
    parts.sort();
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString HttpClient::maskedBody(const QVariant &body) { return bodyForLog(body, kMaskedRequestFields + kMaskedResponseFields); }

QCoro::Task<HttpResponse> HttpClient::get(QString path, QueryParams query, HeaderMap headers)
{
    return send("GET", std::move(path), {}, std::move(query), std::move(headers));
}

QCoro::Task<HttpResponse> HttpClient::post(QString path, QVariant body, QueryParams query, HeaderMap headers)
{
    return send("POST", std::move(path), std::move(body), std::move(query), std::move(headers));
}

QCoro::Task<HttpResponse> HttpClient::del(QString path, QVariant body, QueryParams query, HeaderMap headers)
{
    return send("DELETE", std::move(path), std::move(body), std::move(query), std::move(headers));
}

QCoro::Task<HttpResponse> HttpClient::send(QByteArray method, QString path, QVariant body, QueryParams query,
                                           HeaderMap headers)
{
    const QUrl url = resolve(path, query);
    HeaderMap merged = _defaultHeaders;
    // For a default "Content-Type" and a per-request "content-type", the default is erased and
    // only the request's spelling is sent.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // A per-request header replaces the default of the same name, whatever its case.
        for (auto d = merged.begin(); d != merged.end();) {
            if (d.key().compare(it.key(), Qt::CaseInsensitive) == 0)
                d = merged.erase(d);
            else
                ++d;
        }
        merged.insert(it.key(), it.value());
    }

    QByteArray payload;
    // An invalid or null body sends no payload, and a GET without payload goes through get()
    // rather than a custom request.
    if (body.isValid() && !body.isNull())
        payload = QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact);

    if (_options.logTraffic)
        consoleLine(QStringLiteral("📤 %1 %2 headers=%3 body=%4")
                    .arg(QString::fromLatin1(method), url.toString(QUrl::RemoveUserInfo),
                         maskedHeaders(merged), bodyForLog(body, kMaskedRequestFields)));

    // Redirects are followed here, not by Qt, and only on the request's own scheme, host and
    // port: the Authorization header and a body never reach another origin, https never
    // becomes http.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(nullptr, [](QNetworkReply *r) { r->deleteLater(); });
    std::unique_ptr<ReplyWatchdog> dog;
    QUrl target = url; // the address that answers
    std::optional<HttpError> redirectError;
    // hop counts the redirects already followed: up to five are followed, so at most six requests
    // are sent, and a sixth redirect answer fails as too many.
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(target);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (auto it = merged.cbegin(); it != merged.cend(); ++it)
            request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
        // The watchdog holds a raw pointer to the reply, so it is destroyed before the reply is
        // replaced; the old reply is only scheduled for deletion via deleteLater().
        dog.reset();
        reply.reset(payload.isEmpty() && method == "GET" ? _nam->get(request)
                                                         : _nam->sendCustomRequest(request, method, payload));
        dog = std::make_unique<ReplyWatchdog>(reply.get(), _options.connectTimeoutMs, _options.receiveTimeoutMs,
                                              _options.maxBodyBytes);
        co_await reply.get();

        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        // The loop ends on a watchdog cause, a status that is not a followed redirect, or a
        // redirect without a Location.
        if (dog->firedKind() || !isRedirectStatus(status) || location.isEmpty())
            break;
        const QUrl next = target.resolved(location);
        // Every hop is compared with the first URL, not the previous hop, so a chain cannot move
        // off the origin one step at a time.
        if (!isSameOrigin(url, next)) {
            if (_options.logTraffic)
                consoleLine(QStringLiteral("⛔ 拒绝重定向到其他地址: ") + next.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
            redirectError = HttpError(HttpErrorKind::BadResponse, std::nullopt, kRedirectRefused);
            break;
        }
        if (hop == kMaxRedirects) {
            redirectError = HttpError(HttpErrorKind::BadResponse, std::nullopt, kTooManyRedirects);
            break;
        }
        if (_options.logTraffic)
            consoleLine(QStringLiteral("↪️ %1 重定向到 %2").arg(status).arg(next.toString(QUrl::RemoveUserInfo)));
        // 307/308 repeat the request as it was; 303, and 301/302 after a POST, fetch the new address.
        if (status == 303 || (status != 307 && status != 308 && method == "POST")) {
            // A POST answered with 302 is repeated as a GET without body; one answered with 307 is
            // resent unchanged with its payload.
            method = "GET";
            payload.clear();
        }
        target = next;
    }
    const QString answeredBy = target.toString(QUrl::RemoveUserInfo);

    std::optional<HttpResponse> response;
    qint64 received = 0;
    // A response is built only when an HTTP status arrived and neither a redirect error nor a
    // watchdog cause ended the loop; otherwise errors carry no response.
    if (!redirectError && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !dog->firedKind()) {
        const QByteArray bytes = reply->readAll();
        received = bytes.size();
        response = responseFromReply(reply.get(), bytes);
    }
    std::optional<HttpError> error = redirectError ? redirectError : errorFromReply(reply.get(), *dog, response);
    // For a Content-Length of 100 with 60 bytes read, the call fails as a ConnectionError
    // reporting 60 of 100 bytes.
    if (!error) {
        // Qt may finish a reply without an error when the peer closes mid-body; a cut answer
        // must not pass for a complete (possibly empty) success.
        if (const auto announced = announcedBodyLength(*response); announced && received < *announced)
            error = bodyInterrupted(received, *announced, std::nullopt);
    }
    // The failure is logged with its kind, any status and masked response body, and Qt's cause,
    // before the HttpError is thrown by value.
    if (error) {
        if (_options.logTraffic)
            consoleLine(QStringLiteral("❌ %1 %2 失败 [%3]%4: %5")
                        .arg(QString::fromLatin1(method), answeredBy, kindName(error->kind),
                             error->response ? QStringLiteral(" %1 body=%2").arg(error->response->statusCode).arg(
                                                   bodyForLog(error->response->data, kMaskedResponseFields))
                                             : QString(),
                             error->message + (error->cause.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(error->cause))));
        throw *error;
    }
    HeaderMap responseHeaders;
    for (auto it = response->headers.cbegin(); it != response->headers.cend(); ++it)
        responseHeaders.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
    if (_options.logTraffic)
        consoleLine(QStringLiteral("📥 %1 %2 headers=%3 body=%4")
                    .arg(response->statusCode)
                    .arg(answeredBy, maskedHeaders(responseHeaders),
                         bodyForLog(response->data, kMaskedResponseFields)));
    co_return *response;
}

} // namespace zv
