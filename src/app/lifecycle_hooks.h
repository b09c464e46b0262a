#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>

class QQuickWindow;

namespace zv {

class AuthProvider;
class PendingMessageProvider;
class VpnProvider;
class WakeMonitor;
class WebSocketService;

// The root's reactions to the app's life: after the first frame and on every return to the
// foreground (when an account is logged in) the pending-message check and the notification
// channel; the channel's announcement callback whenever an account is logged in; on quitting the
// VPN is taken down; when the root goes away the channel is closed. After sleep or a network change
// (the wake monitor's `awake`) the channel is reopened, the device session beats and the tunnel's
// stage and the pending messages are checked, at once; while the network is gone the channel waits.
class LifecycleHooks : public QObject
{
    Q_OBJECT
    // The root's navigator (QML: LifecycleHooks.navigator), standing for whatever screen shows.
    Q_PROPERTY(QQuickItem *navigator READ navigator WRITE setNavigator NOTIFY navigatorChanged)
public:
    // How long quitting waits for the VPN to come down (tunnel stopped, server session deleted).
    static constexpr int kQuitDisconnectTimeoutMs = 5000;

    LifecycleHooks(AuthProvider *auth, VpnProvider *vpn, PendingMessageProvider *pendingMessages,
                   QObject *parent = nullptr);
    // Stops observing, then closes the notification channel.
    ~LifecycleHooks() override;

    // Starts observing `window`'s first frame, the application's state and its quitting.
    void attach(QQuickWindow *window);

    // Reacts to `monitor`'s events and keeps its clock check running only while logged in or connected.
    void setWakeMonitor(WakeMonitor *monitor);

    // The channel; the process-wide one unless set.
    void setWebSocketService(WebSocketService *service);
    WebSocketService *webSocketService() const;

    QQuickItem *navigator() const;
    void setNavigator(QQuickItem *navigator);

    bool firstFrameSeen() const { return _firstFrameSeen; }
    void setQuitDisconnectTimeoutMs(int ms) { _quitDisconnectTimeoutMs = ms; }

    void _initPendingMessageAndWebSocket();
    void _checkPendingMessages();
    void _setupWebSocket();
    QCoro::Task<> _disconnectVpn();

Q_SIGNALS:
    void navigatorChanged();

private:
    void _onFirstFrame();
    void _onApplicationStateChanged(Qt::ApplicationState state);
    void _onLoginChanged();
    // The app is being closed: take the VPN down before the process ends, bounded in time.
    void _onAboutToQuit();
    void _installCallback();
    void _onAwake();
    void _updateWakeWatch();

    QPointer<AuthProvider> _auth;
    QPointer<VpnProvider> _vpn;
    QPointer<PendingMessageProvider> _pendingMessages;
    QPointer<WebSocketService> _webSocket;
    QPointer<WakeMonitor> _wakeMonitor;
    QPointer<QQuickWindow> _window;
    QPointer<QQuickItem> _navigator;
    QMetaObject::Connection _firstFrameConnection;
    bool _firstFrameSeen = false;
    // The app has left the foreground since it was last active.
    bool _leftForeground = false;
    int _quitDisconnectTimeoutMs = kQuitDisconnectTimeoutMs;
};

} // namespace zv
