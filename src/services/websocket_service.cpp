/*
 * A singleton that keeps one WebSocket notification channel open. connect() reads the stored
 * token, builds a ws/wss URL from the API base URL and opens a QWebSocket whose signals are routed
 * into the _on* handlers. The connect and loss handlers first check that their socket is still the
 * current one, so events from a superseded socket change nothing. A loss (error, close, handshake
 * or pong timeout) clears _channel, stops the heartbeat and, unless disconnect() was called,
 * schedules a reconnect through _reconnectTimer with exponential back-off. While the network is
 * marked unavailable, a reconnect that falls due is held in _reconnectHeld and made once
 * setNetworkAvailable(true) arrives.
 */
#include "services/websocket_service.h"

#include "services/app_context.h"

#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/tasks.h"
#include "services/api_service.h"
#include "services/http_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QWebSocket>

namespace zv {
namespace {
WebSocketService *g_instance = nullptr;
const QString kTokenKey = QStringLiteral("access_token");
const QString kPing = QStringLiteral("ping");
const QString kPong = QStringLiteral("pong");
const QString kNewPendingMessage = QStringLiteral("new_pending_message");
} // namespace

WebSocketService *WebSocketService::instance()
{
    // The lazily made instance has no parent; its destructor clears g_instance, so a later call
    // creates a fresh one.
    if (!g_instance)
        g_instance = new WebSocketService();
    return g_instance;
}

void WebSocketService::setInstance(WebSocketService *service) { g_instance = service; }

WebSocketService::WebSocketService(QObject *parent) : QObject(parent)
{
    _reconnectTimer.setSingleShot(true);
    QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] {
        // Each back-off expiry starts connect() as a background task that is not awaited, with a
        // log prefix and errorText passed along.
        tasks::start(connect(), QStringLiteral("WebSocket 连接失败: "), errorText);
    });
    // The heartbeat timer is not single-shot, so it sends "ping" once per interval until
    // _stopHeartbeat().
    QObject::connect(&_heartbeatTimer, &QTimer::timeout, this, [this] {
        if (!_channel)
            return;
        _channel->sendTextMessage(kPing);
        // Counted from the oldest unanswered ping.
        if (!_pongTimer.isActive())
            _pongTimer.start(_pongTimeoutMs);
    });
    _pongTimer.setSingleShot(true);
    // _onMessage stops this timer when "pong" arrives on the current channel; if it expires first,
    // the channel is treated as dead.
    QObject::connect(&_pongTimer, &QTimer::timeout, this, &WebSocketService::_onPongTimeout);
}

WebSocketService::~WebSocketService()
{
    // The singleton is cleared only when this object is the installed one, so destroying another
    // instance leaves the installed one in place.
    if (g_instance == this)
        g_instance = nullptr;
}

bool WebSocketService::isChannelOpen() const
{
    // _channel is set as soon as open() starts, so hasChannel() can be true while this is still
    // false during the handshake.
    return _channel && _channel->state() == QAbstractSocket::ConnectedState;
}

QUrl WebSocketService::channelUrl(const QString &apiBaseUrl, const QString &token)
{
    QString base = apiBaseUrl;
    const auto http = base.indexOf(QLatin1String("http://"));
    if (http >= 0)
        base.replace(http, 7, QStringLiteral("ws://"));
    const auto https = base.indexOf(QLatin1String("https://"));
    if (https >= 0)
        base.replace(https, 8, QStringLiteral("wss://"));
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // Percent-encoded so that "&", "#", "+" or a space in a token cannot reshape the URL.
    const QString raw = base + QStringLiteral("/ws?token=") + QString::fromLatin1(QUrl::toPercentEncoding(token));
    QUrl url(raw, QUrl::StrictMode);
    // A base URL with neither http nor https keeps its own scheme and is rejected below; the
    // second message drops the query so the token never reaches the error text.
    if (!url.isValid())
        throw AppError(QStringLiteral("无效的 WebSocket 地址: ") + url.errorString());
    if (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))
        throw AppError(QStringLiteral("无效的 WebSocket 地址: ") + url.toString(QUrl::RemoveQuery));
    return url;
}

int WebSocketService::reconnectDelaySeconds(int attempts)
{
    // attempts 0 to 4 give 2, 4, 8, 16 and 32 seconds; from 5 on, 64 or more is capped at 60; a
    // negative or too large count yields 0, which the bound raises to 2.
    const qint64 shifted = attempts >= 0 && attempts < 63 ? (qint64(2) << attempts) : 0;
    return int(qBound(qint64(kMinReconnectDelaySeconds), shifted, qint64(kMaxReconnectDelaySeconds)));
}

QCoro::Task<std::optional<QString>> WebSocketService::_getToken()
{
    // The store is resolved on each call, so one set with setPreferenceStore() is used from the
    // next attempt on.
    PreferenceStore *store = AppContext{.store = _store}.prefs();
    co_return co_await store->getString(kTokenKey);
}

QString WebSocketService::_scrub(QString text) const
{
    // Both the raw and the percent-encoded form are removed, because socket error strings may
    // quote the URL, where the token appears encoded.
    if (!_lastToken.isEmpty()) {
        text.replace(_lastToken, QStringLiteral("***"));
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(_lastToken)), QStringLiteral("***"));
    }
    return text;
}

QCoro::Task<> WebSocketService::connect()
{
    // A connect under way, or a channel that is open or still opening, makes this a no-op, so
    // repeated calls never open two sockets.
    if (_isConnecting || _channel)
        co_return;
    // Cleared here so that failures after an explicit connect() schedule reconnects again.
    _isManuallyDisconnected = false;
    _isConnecting = true;

    QPointer<WebSocketService> self(this);
    try {
        const std::optional<QString> token = co_await _getToken();
        // The service may be destroyed while the token is read; then nothing of it is touched.
        if (!self)
            co_return;
        // No reconnect is scheduled without a token: the channel stays closed until connect() or
        // reconnectNow() runs again.
        if (!token || token->isEmpty()) {
            consoleLine(QStringLiteral("WebSocket: 无 token，跳过连接"));
            _isConnecting = false;
            co_return;
        }
        // Stored before anything that can throw, so _scrub can hide it in the error text logged
        // below.
        _lastToken = *token;

        ApiService *api = _api ? _api : ApiService::instance();
        const QUrl url = channelUrl(api->httpClient()->baseUrl().toString(), *token);
        consoleLine(QStringLiteral("WebSocket 连接中: ") + url.toString(QUrl::RemoveQuery));

        // The socket is a child of the service; normally it is released by deleteLater() in
        // _onDone.
        auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        // Larger input is refused (the socket closes with "too much data") instead of buffered.
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
        // Each lambda captures its socket so the handlers can tell events of the current socket
        // from those of a superseded one.
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, socket](const QString &message) { _onMessage(socket, message); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                         [this, socket](const QByteArray &) { _onBinaryMessage(socket); });
        QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket] { _onError(socket); });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { _onDone(socket); });
        QObject::connect(socket, &QWebSocket::connected, this, [this, socket] { _onConnected(socket); });
        // Both pointers are set before open(), so any signal it raises already matches the current
        // socket.
        _channel = socket;
        _latestSocket = socket;
        socket->open(url);
        // The socket is the timer's context, so the check is dropped if the socket is deleted
        // first.
        QTimer::singleShot(_handshakeTimeoutMs, socket, [this, socket] { _onHandshakeTimeout(socket); });
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        consoleLine(QStringLiteral("WebSocket 连接失败: ") + _scrub(errorText(e)));
        _scheduleReconnect();
    } catch (...) {
        if (!self)
            co_return;
        consoleLine(QStringLiteral("WebSocket 连接失败: 未知错误"));
        _scheduleReconnect();
    }
    // Reached after a successful open() and after a caught error; from here on the socket's
    // signals decide the outcome.
    _isConnecting = false;
}

void WebSocketService::disconnect()
{
    // Set before closing, so the disconnected signal that follows does not schedule a reconnect.
    _isManuallyDisconnected = true;
    _stopHeartbeat();
    _reconnectTimer.stop();
    if (_channel)
        _channel->close(QWebSocketProtocol::CloseCode(kCloseGoingAway));
    _channel = nullptr;
    consoleLine(QStringLiteral("WebSocket 已主动断开"));
}

void WebSocketService::reconnectNow()
{
    if (_isManuallyDisconnected)
        return;
    _reconnectTimer.stop();
    _reconnectAttempts = 0;
    if (!_networkAvailable) {
        _reconnectHeld = true;
        return;
    }
    _reconnectHeld = false;
    // A socket still in its handshake counts as an attempt under way, and so does a token read
    // that has not finished.
    if (_isConnecting || (_channel && _channel->state() != QAbstractSocket::ConnectedState))
        return;
    if (QPointer<QWebSocket> old = _channel) {
        // Superseded first, so that its closing neither clears the new channel nor schedules a reconnect.
        _channel = nullptr;
        _latestSocket = nullptr;
        _stopHeartbeat();
        old->abort();
    }
    consoleLine(QStringLiteral("🔄 WebSocket 立即重连"));
    // With _channel null and no connect under way, this call always proceeds to open a new socket.
    connect();
}

void WebSocketService::setNetworkAvailable(bool available)
{
    // Repeated reports of the same state return here and do not reset the back-off.
    if (available == _networkAvailable)
        return;
    _networkAvailable = available;
    if (!available) {
        // Going offline only holds a reconnect that was pending; an open channel is left as it is.
        if (_reconnectTimer.isActive()) {
            _reconnectTimer.stop();
            _reconnectHeld = true;
        }
        return;
    }
    // A held reconnect runs at once, with the attempt count reset, instead of waiting out the rest
    // of its delay.
    if (_reconnectHeld && !_isManuallyDisconnected) {
        _reconnectHeld = false;
        _reconnectAttempts = 0;
        connect();
    }
}

void WebSocketService::_scheduleReconnect()
{
    // After ten schedulings without a successful open nothing more is scheduled; only connect() or
    // reconnectNow() starts again.
    if (_isManuallyDisconnected || _reconnectAttempts >= kMaxReconnectAttempts)
        return;
    if (!_networkAvailable) {
        _reconnectHeld = true;
        consoleLine(QStringLiteral("📴 网络不可用，WebSocket 暂不重连"));
        return;
    }
    _reconnectTimer.stop();
    // The delay uses the count before the increment: the first scheduling waits 2 s and the tenth
    // 60 s, each second lasting _reconnectSecondMs.
    const int seconds = reconnectDelaySeconds(_reconnectAttempts);
    ++_reconnectAttempts;
    consoleLine(QStringLiteral("WebSocket 将在 %1 秒后重连（第 %2 次）").arg(seconds).arg(_reconnectAttempts));
    _reconnectTimer.start(seconds * _reconnectSecondMs);
}

void WebSocketService::_startHeartbeat()
{
    // Stopping first also cancels a pong timeout left over from an earlier channel.
    _stopHeartbeat();
    _heartbeatTimer.start(_heartbeatIntervalMs);
}

void WebSocketService::_stopHeartbeat()
{
    _heartbeatTimer.stop();
    _pongTimer.stop();
}

void WebSocketService::_onMessage(QWebSocket *socket, const QString &message)
{
    if (message == kPong) {
        // A "pong" arriving on a superseded socket leaves the current channel's timeout running.
        if (socket == _channel)
            _pongTimer.stop();
        return;
    }
    // Wrapping in a list accepts any JSON value, not just objects and arrays.
    QJsonParseError err{};
    // A message "x" becomes ["x"] and passes; "1,2" yields two elements and an empty message
    // yields none, and both are rejected.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + message.toUtf8() + "]", &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1) {
        consoleLine(QStringLiteral("WebSocket 消息解析失败: ") +
                    (err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("不是有效的 JSON")));
        return;
    }
    const QJsonValue value = doc.array().at(0);
    // Only an object whose "event" is exactly the string "new_pending_message" triggers the
    // callback; any other valid JSON is ignored without a log line.
    if (!value.isObject() || value.toObject().value(QStringLiteral("event")) != QJsonValue(kNewPendingMessage))
        return;
    consoleLine(QStringLiteral("收到新的待确认消息通知"));
    if (!_onNewPendingMessage)
        return;
    try {
        // Exceptions derived from std::exception are logged and end here; other thrown types are
        // not caught in this method.
        _onNewPendingMessage();
    } catch (const std::exception &e) {
        consoleLine(QStringLiteral("❌ 待确认消息回调失败: ") + errorText(e));
    }
}

void WebSocketService::_onBinaryMessage(QWebSocket *socket)
{
    Q_UNUSED(socket);
    consoleLine(QStringLiteral("WebSocket 消息解析失败: 收到的不是文本消息"));
}

void WebSocketService::_onConnected(QWebSocket *socket)
{
    // An open reported by a superseded socket, such as one that reconnectNow() aborted, neither
    // resets the back-off nor starts a heartbeat.
    if (socket != _latestSocket || socket != _channel)
        return;
    // Only an open socket is a success: the back-off starts over from here.
    _reconnectAttempts = 0;
    _startHeartbeat();
    consoleLine(QStringLiteral("WebSocket 连接成功"));
}

void WebSocketService::_onError(QWebSocket *socket)
{
    // The error string can quote the URL, and so the token.
    consoleLine(QStringLiteral("WebSocket 错误: ") + _scrub(socket->errorString()));
    _onChannelLost(socket);
}

void WebSocketService::_onDone(QWebSocket *socket)
{
    consoleLine(QStringLiteral("WebSocket 连接关闭"));
    // deleteLater() is used because this runs inside the socket's own signal.
    socket->deleteLater();
    _onChannelLost(socket);
}

void WebSocketService::_onChannelLost(QWebSocket *socket)
{
    // A socket superseded by a newer one must not tear down or reschedule the newer channel, and
    // one failure (reported as an error and a close) schedules one attempt.
    if (socket != _latestSocket || socket != _channel)
        return;
    _channel = nullptr;
    _stopHeartbeat();
    if (!_isManuallyDisconnected)
        _scheduleReconnect();
}

void WebSocketService::_onPongTimeout()
{
    // Guarded because abort() can emit disconnected, which leads to the socket's deletion later.
    QPointer<QWebSocket> socket(_channel);
    if (!socket)
        return;
    consoleLine(QStringLiteral("WebSocket 错误: 心跳无响应，重新连接"));
    socket->abort();
    // Closed like any failed channel: a reconnect is scheduled.
    if (socket && _channel == socket)
        _onDone(socket);
}

void WebSocketService::_onHandshakeTimeout(QWebSocket *socket)
{
    // Ignored when a newer socket was opened since, or when the handshake has already completed.
    if (socket != _latestSocket || socket->state() == QAbstractSocket::ConnectedState)
        return;
    consoleLine(QStringLiteral("WebSocket 错误: 连接超时"));
    QPointer<QWebSocket> alive(socket);
    socket->abort();
    // A socket still waiting for its TCP connection reports nothing when aborted.
    if (alive && _channel == socket)
        _onDone(socket);
}

} // namespace zv
