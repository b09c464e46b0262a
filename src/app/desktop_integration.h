#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QQuickWindow;

namespace zv {

class AuthProvider;
class DesktopNotifier;
class HomeController;
class PendingMessageProvider;
class SingleInstance;
class StatusNotifierItem;
class VpnProvider;

// The app's place on the desktop: the tray icon (state icon, tooltip, menu 显示窗口 / 连接·断开 /
// 退出), closing the window to the tray while a tray shows the icon, and notifications for what
// happens while the window is hidden or in the background (a pushed message, a forced log-out, a
// connection that dropped). While the window is active the in-app dialogs say it all.
class DesktopIntegration : public QObject
{
    Q_OBJECT
public:
    enum MenuId { ShowWindowItem = 1, ConnectItem = 2, SeparatorItem = 3, QuitItem = 4 };

    DesktopIntegration(AuthProvider *auth, VpnProvider *vpn, PendingMessageProvider *pendingMessages,
                       QObject *parent = nullptr);
    ~DesktopIntegration() override;

    // Starts the tray, watches the window's closing and answers a second start of the app.
    void attach(QQuickWindow *window);

    StatusNotifierItem *tray() const { return _tray; }
    DesktopNotifier *notifier() const { return _notifier; }

    // Shows, raises and activates the window.
    void showWindow();

    static QString statusText(const QString &statusName);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _updateTray();
    void _onMenu(int id);
    void _toggleConnection();
    void _onPendingMessagesChanged();
    void _onVpnChanged();
    void _onConnectionLost();
    bool _windowActive() const;
    HomeController *_homeController() const;

    QPointer<AuthProvider> _auth;
    QPointer<VpnProvider> _vpn;
    QPointer<PendingMessageProvider> _pendingMessages;
    QPointer<QQuickWindow> _window;
    StatusNotifierItem *_tray = nullptr;    // child
    DesktopNotifier *_notifier = nullptr;   // child
    SingleInstance *_instance = nullptr;    // child
    // The message dialog already announced (title and content), empty while none is open.
    QString _announcedMessage;
    bool _kickAnnounced = false;
    bool _closeHintShown = false;
    // The application is quitting: a close is for real.
    bool _quitting = false;
};

} // namespace zv
