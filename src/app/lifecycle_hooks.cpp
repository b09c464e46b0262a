/*
 * Ties the message channel, the pending-message check, the wake monitor and the quit-time VPN
 * teardown to window and application events. attach() waits for the window's first swapped frame;
 * for a logged-in account it then runs the pending-message check and opens the channel. A return
 * to the foreground, a login or a wake-up repeats parts of that. setWakeMonitor() passes network
 * state to the channel and keeps the monitor active only while logged in or connected. On
 * aboutToQuit, a bounded local run carries out the VPN disconnection.
 */
#include "app/lifecycle_hooks.h"

#include "platform/console.h"
#include "platform/tasks.h"
#include "platform/wake_monitor.h"
#include "providers/auth_provider.h"
#include "providers/pending_message_provider.h"
#include "providers/vpn_provider.h"
#include "services/http_client.h"
#include "services/websocket_service.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

namespace zv {

LifecycleHooks::LifecycleHooks(AuthProvider *auth, VpnProvider *vpn, PendingMessageProvider *pendingMessages,
                               QObject *parent)
    : QObject(parent), _auth(auth), _vpn(vpn), _pendingMessages(pendingMessages)
{
}

LifecycleHooks::~LifecycleHooks()
{
    // Drops the first-frame and application connections, then disconnects whichever channel
    // webSocketService() resolves to.
    QObject::disconnect(_firstFrameConnection);
    if (auto *app = qGuiApp)
        QObject::disconnect(app, nullptr, this, nullptr);
    if (WebSocketService *ws = webSocketService())
        ws->disconnect();
}

void LifecycleHooks::setWebSocketService(WebSocketService *service) { _webSocket = service; }

WebSocketService *LifecycleHooks::webSocketService() const
{
    // An injected service wins; once it is destroyed the QPointer reads null and the process-wide
    // instance is used again.
    return _webSocket ? _webSocket.data() : WebSocketService::instance();
}

QQuickItem *LifecycleHooks::navigator() const { return _navigator; }

void LifecycleHooks::setNavigator(QQuickItem *navigator)
{
    // Emits only on a real change, so setting the same item again does not re-trigger QML
    // bindings.
    if (_navigator == navigator)
        return;
    _navigator = navigator;
    Q_EMIT navigatorChanged();
}

void LifecycleHooks::attach(QQuickWindow *window)
{
    _window = window;
    if (window) {
        // Queued, so the frame's own work finishes before the setup runs.
        _firstFrameConnection = connect(window, &QQuickWindow::frameSwapped, this, &LifecycleHooks::_onFirstFrame,
                                        Qt::QueuedConnection);
    }
    if (auto *app = qGuiApp) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &LifecycleHooks::_onApplicationStateChanged);
        connect(app, &QCoreApplication::aboutToQuit, this, &LifecycleHooks::_onAboutToQuit);
    }
    if (_auth)
        connect(_auth, &AuthProvider::changed, this, &LifecycleHooks::_onLoginChanged);
}

void LifecycleHooks::_onFirstFrame()
{
    // Frames queued before the disconnect below still arrive; this flag keeps the setup to a
    // single run.
    if (_firstFrameSeen)
        return;
    _firstFrameSeen = true;
    QObject::disconnect(_firstFrameConnection);
    _initPendingMessageAndWebSocket();
}

void LifecycleHooks::_onApplicationStateChanged(Qt::ApplicationState state)
{
    // Any non-active state marks that the app left, so the next activation reruns the check and
    // channel setup.
    if (state != Qt::ApplicationActive) {
        _leftForeground = true;
        return;
    }
    // Only a return counts: the first activation of the window is the start itself.
    if (!_leftForeground || !_firstFrameSeen)
        return;
    // Reset first, so one return triggers the setup only once until the app leaves the foreground
    // again.
    _leftForeground = false;
    _initPendingMessageAndWebSocket();
}

void LifecycleHooks::_onLoginChanged()
{
    // A login in this run: the account state opens the channel itself; without the callback its
    // announcements would go unseen until the next return to the foreground.
    if (_firstFrameSeen && _auth && _auth->isLoggedIn())
        _installCallback();
}

void LifecycleHooks::_initPendingMessageAndWebSocket()
{
    // Logged out: neither the message check nor the channel is started.
    if (!_auth || !_auth->isLoggedIn())
        return;
    _checkPendingMessages();
    _setupWebSocket();
}

void LifecycleHooks::_checkPendingMessages()
{
    // Before the navigator exists there is nothing to do.
    if (!_pendingMessages || !_window || !_navigator)
        return;
    _pendingMessages->checkAndShowDialogAsync(_navigator.data());
}

void LifecycleHooks::_installCallback()
{
    if (WebSocketService *ws = webSocketService()) {
        // The callback captures only a QPointer, so an announcement arriving after the hooks are
        // gone does nothing.
        ws->setOnNewPendingMessage([self = QPointer<LifecycleHooks>(this)] {
            if (self)
                self->_checkPendingMessages();
        });
    }
}

void LifecycleHooks::_setupWebSocket()
{
    _installCallback();
    // Started without awaiting; tasks::start receives the failure label and errorText for
    // reporting.
    if (WebSocketService *ws = webSocketService())
        tasks::start(ws->connect(), QStringLiteral("WebSocket 连接失败: "), errorText);
}

void LifecycleHooks::setWakeMonitor(WakeMonitor *monitor)
{
    _wakeMonitor = monitor;
    // A null monitor only clears the pointer; no connections are made.
    if (!monitor)
        return;
    connect(monitor, &WakeMonitor::awake, this, &LifecycleHooks::_onAwake);
    connect(monitor, &WakeMonitor::onlineChanged, this, [this](bool online) {
        if (WebSocketService *ws = webSocketService())
            ws->setNetworkAvailable(online);
    });
    // Seeds the channel with the monitor's current state rather than waiting for the first
    // onlineChanged.
    if (WebSocketService *ws = webSocketService())
        ws->setNetworkAvailable(monitor->isOnline());
    if (_auth)
        connect(_auth, &AuthProvider::changed, this, &LifecycleHooks::_updateWakeWatch);
    if (_vpn)
        connect(_vpn, &VpnProvider::changed, this, &LifecycleHooks::_updateWakeWatch);
    _updateWakeWatch();
}

void LifecycleHooks::_updateWakeWatch()
{
    // Logged in or tunnel connected; for example, logged out with a connected tunnel still keeps
    // the monitor active.
    if (_wakeMonitor)
        _wakeMonitor->setActive((_auth && _auth->isLoggedIn()) || (_vpn && _vpn->status() == VpnStatus::connected));
}

void LifecycleHooks::_onAwake()
{
    // Before the first frame the start sequence is doing all of this anyway.
    if (!_firstFrameSeen)
        return;
    // The VPN is refreshed even when logged out; only the message check and the reconnect need an
    // account.
    if (_vpn) {
        _vpn->beatNow();
        tasks::start(_vpn->refreshStage(), QStringLiteral("⏰ stage 超时或失败: "), errorText);
    }
    if (!_auth || !_auth->isLoggedIn())
        return;
    _checkPendingMessages();
    if (WebSocketService *ws = webSocketService())
        ws->reconnectNow();
}

QCoro::Task<> LifecycleHooks::_disconnectVpn()
{
    // Copied into a QPointer so a provider destroyed during the await is seen; a missing provider
    // becomes a reported failure.
    QPointer<VpnProvider> vpn = _vpn;
    std::optional<QString> failure;
    try {
        if (!vpn)
            throw AppError(QStringLiteral("VPN 状态不可用"));
        co_await vpn->disconnect();
    } catch (...) {
        // Any exception type is turned into text, so exactly one console line is written either
        // way.
        failure = errorText(std::current_exception());
    }
    consoleLine(failure ? QStringLiteral("❌ 断开 VPN 失败: ") + *failure : QStringLiteral("✅ App 退出，VPN 已断开"));
}

// _quitDisconnectTimeoutMs bounds the wait; a false result from tasks::runFor is logged as a
// timeout and the disconnection is no longer awaited.
void LifecycleHooks::_onAboutToQuit()
{
    // The event loop has ended; a local one carries the disconnection (tunnel down, server session
    // deleted) so that no tunnel outlives the app, but never for longer than the bound.
    if (!tasks::runFor(_disconnectVpn(), std::chrono::milliseconds(_quitDisconnectTimeoutMs)))
        consoleLine(QStringLiteral("⏰ 退出时断开 VPN 超时，不再等待"));
}

} // namespace zv
