#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

#include <QWebSocket>

namespace zv {

class ApiService;
class PreferenceStore;

// One long-lived notification channel to the backend. The server only announces that a pending
// message is waiting; the installed callback fetches it. Keeps the channel alive with a "ping"
// heartbeat and reconnects with an exponential back-off when it fails or is closed by the server.
//
// Usage:
//     auto *ws = WebSocketService::instance();
//     ws->setOnNewPendingMessage([provider] { provider->checkAndShowDialog(); });
//     ws->connect();   // returns a task; callers usually do not await it
class WebSocketService : public QObject
{
    Q_OBJECT
public:
    static constexpr int kHeartbeatIntervalMs = 30000;
    // A peer that accepts the connection but never completes the upgrade is given up after this.
    static constexpr int kHandshakeTimeoutMs = 10000;
    // A "pong" must follow a "ping" within this, or the channel is taken for dead and reopened.
    static constexpr int kPongTimeoutMs = 10000;
    // One incoming message (and frame) at most; the server only sends short announcements.
    static constexpr qint64 kMaxIncomingMessageBytes = 1024 * 1024;
    static constexpr int kMaxReconnectAttempts = 10;
    static constexpr int kMinReconnectDelaySeconds = 2;
    static constexpr int kMaxReconnectDelaySeconds = 60;
    static constexpr int kMillisecondsPerSecond = 1000;
    static constexpr quint16 kCloseGoingAway = 1001;

    static WebSocketService *instance();
    // Tests replace the singleton (nullptr restores lazy creation).
    static void setInstance(WebSocketService *service);

    // Uses the ApiService and PreferenceStore singletons at each attempt unless given others.
    explicit WebSocketService(QObject *parent = nullptr);
    ~WebSocketService() override;

    // Opens the channel unless one is open or a connect is under way. Never fails; callers need
    // not wait for it.
    QCoro::Task<> connect();
    // Closes the channel on our own initiative; no reconnect follows until the next connect().
    void disconnect();
    // After sleep or a network change: replaces an open channel (probably dead without knowing it)
    // or ends a pending back-off, at once and with the back-off reset. An attempt under way is
    // left to finish. Nothing after disconnect().
    void reconnectNow();
    // Without a network no reconnect is scheduled; one that was due is made when it comes back.
    void setNetworkAvailable(bool available);
    bool isNetworkAvailable() const { return _networkAvailable; }

    // Runs, without arguments, once per "new_pending_message" announcement. Replaces any earlier one.
    void setOnNewPendingMessage(std::function<void()> callback) { _onNewPendingMessage = std::move(callback); }
    const std::function<void()> &onNewPendingMessage() const { return _onNewPendingMessage; }

    void setApiService(ApiService *api) { _api = api; }
    void setPreferenceStore(PreferenceStore *store) { _store = store; }

    // Test hooks: shorten the heartbeat period and the length of one back-off "second".
    void setHeartbeatIntervalMs(int ms) { _heartbeatIntervalMs = ms; }
    void setReconnectSecondMs(int ms) { _reconnectSecondMs = ms; }
    void setHandshakeTimeoutMs(int ms) { _handshakeTimeoutMs = ms; }
    void setPongTimeoutMs(int ms) { _pongTimeoutMs = ms; }

    // State, for the shell and for tests.
    bool hasChannel() const { return _channel != nullptr; }
    bool isConnecting() const { return _isConnecting; }
    bool isManuallyDisconnected() const { return _isManuallyDisconnected; }
    int reconnectAttempts() const { return _reconnectAttempts; }
    bool isReconnectPending() const { return _reconnectTimer.isActive(); }
    int pendingReconnectDelayMs() const { return _reconnectTimer.isActive() ? _reconnectTimer.interval() : -1; }
    bool isHeartbeatActive() const { return _heartbeatTimer.isActive(); }
    bool isChannelOpen() const;

    // The channel URL for a base URL and a token (the token travels as a percent-encoded query value).
    static QUrl channelUrl(const QString &apiBaseUrl, const QString &token);
    // Back-off delay in whole seconds for a given number of earlier schedulings.
    static int reconnectDelaySeconds(int attempts);

private:
    friend class WebSocketServiceTestAccess; // the fuzz target feeds frames to _onMessage
    QCoro::Task<std::optional<QString>> _getToken();
    void _scheduleReconnect();
    void _startHeartbeat();
    void _stopHeartbeat();
    void _onMessage(QWebSocket *socket, const QString &message);
    void _onBinaryMessage(QWebSocket *socket);
    void _onConnected(QWebSocket *socket);
    void _onError(QWebSocket *socket);
    void _onDone(QWebSocket *socket);
    void _onChannelLost(QWebSocket *socket);
    void _onHandshakeTimeout(QWebSocket *socket);
    void _onPongTimeout();
    QString _scrub(QString text) const;

    ApiService *_api = nullptr;
    PreferenceStore *_store = nullptr;

    // The channel being opened or open; cleared on error, close and disconnect().
    QPointer<QWebSocket> _channel;
    // The most recently opened socket; events of older ones no longer change the state.
    QPointer<QWebSocket> _latestSocket;
    QTimer _heartbeatTimer;
    QTimer _reconnectTimer;
    QTimer _pongTimer; // runs from a "ping" until its "pong"
    bool _isConnecting = false;
    bool _isManuallyDisconnected = false;
    int _reconnectAttempts = 0;
    bool _networkAvailable = true;
    bool _reconnectHeld = false; // a reconnect fell due while the network was gone
    std::function<void()> _onNewPendingMessage;

    int _heartbeatIntervalMs = kHeartbeatIntervalMs;
    int _reconnectSecondMs = kMillisecondsPerSecond;
    int _handshakeTimeoutMs = kHandshakeTimeoutMs;
    int _pongTimeoutMs = kPongTimeoutMs;
    QString _lastToken; // kept only to keep it out of diagnostics
};

} // namespace zv
