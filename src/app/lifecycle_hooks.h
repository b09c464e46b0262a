#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

class QQuickWindow;

namespace zv {

class AuthProvider;
class PendingMessageProvider;
class WebSocketService;

// The root's reactions to the app's life: after the first frame and on every return to the
// foreground (when an account is logged in) the pending-message check and the notification
// channel; the channel's announcement callback whenever an account is logged in; on quitting the
// VPN is taken down; when the root goes away the channel is closed.
class LifecycleHooks : public QObject
{
    Q_OBJECT
public:
    LifecycleHooks(AuthProvider *auth, PendingMessageProvider *pendingMessages, QObject *parent = nullptr);
    // Stops observing, then closes the notification channel.
    ~LifecycleHooks() override;

    // Starts observing `window`'s first frame and the application's state.
    void attach(QQuickWindow *window);

    // The channel; the process-wide one unless set.
    void setWebSocketService(WebSocketService *service);
    WebSocketService *webSocketService() const;

    bool firstFrameSeen() const { return _firstFrameSeen; }

    void _initPendingMessageAndWebSocket();
    void _checkPendingMessages();
    void _setupWebSocket();

private:
    void _onFirstFrame();
    void _onApplicationStateChanged(Qt::ApplicationState state);
    void _onLoginChanged();
    void _installCallback();

    QPointer<AuthProvider> _auth;
    QPointer<PendingMessageProvider> _pendingMessages;
    QPointer<WebSocketService> _webSocket;
    QPointer<QQuickWindow> _window;
    QMetaObject::Connection _firstFrameConnection;
    bool _firstFrameSeen = false;
    // The app has left the foreground since it was last active.
    bool _leftForeground = false;
};

} // namespace zv
