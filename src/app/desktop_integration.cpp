#include "app/desktop_integration.h"

#include "platform/desktop_notifier.h"
#include "platform/single_instance.h"
#include "platform/status_notifier_item.h"
#include "providers/auth_provider.h"
#include "controllers/home_controller.h"
#include "providers/pending_message_provider.h"
#include "providers/vpn_provider.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>

namespace zv {

namespace {
const QString kAppName = QStringLiteral("Zelvory VPN");
// Notification keys: a newer one of the same kind replaces the older.
const QString kMessageKey = QStringLiteral("message");
const QString kKickedKey = QStringLiteral("kicked");
const QString kDroppedKey = QStringLiteral("dropped");
const QString kRunningKey = QStringLiteral("running");

QList<QImage> trayImages(const QString &state)
{
    return {QImage(QStringLiteral(":/assets/tray/%1-22.png").arg(state)),
            QImage(QStringLiteral(":/assets/tray/%1-64.png").arg(state))};
}
} // namespace

DesktopIntegration::DesktopIntegration(AuthProvider *auth, VpnProvider *vpn, PendingMessageProvider *pendingMessages,
                                       QObject *parent)
    : QObject(parent), _auth(auth), _vpn(vpn), _pendingMessages(pendingMessages),
      _tray(new StatusNotifierItem(QStringLiteral("zelvory-vpn"), this)), _notifier(new DesktopNotifier(this)),
      _instance(new SingleInstance(this))
{
    _tray->setTitle(kAppName);
    connect(_tray, &StatusNotifierItem::activated, this, &DesktopIntegration::showWindow);
    connect(_tray, &StatusNotifierItem::menuTriggered, this, &DesktopIntegration::_onMenu);
    connect(_notifier, &DesktopNotifier::clicked, this, &DesktopIntegration::showWindow);
    connect(_instance, &SingleInstance::activated, this, &DesktopIntegration::showWindow);
    if (_vpn) {
        connect(_vpn, &VpnProvider::changed, this, &DesktopIntegration::_onVpnChanged);
        connect(_vpn, &VpnProvider::connectionLost, this, &DesktopIntegration::_onConnectionLost);
    }
    if (_auth)
        connect(_auth, &AuthProvider::changed, this, &DesktopIntegration::_updateTray);
    if (_pendingMessages)
        connect(_pendingMessages, &PendingMessageProvider::changed, this, &DesktopIntegration::_onPendingMessagesChanged);
    _updateTray();
}

DesktopIntegration::~DesktopIntegration()
{
    if (_window)
        _window->removeEventFilter(this);
    if (auto *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

void DesktopIntegration::attach(QQuickWindow *window)
{
    _window = window;
    if (window)
        window->installEventFilter(this);
    // Quitting (menu, session end, termination signal) closes every window first and gives up
    // when one refuses: the window must not go to the tray then.
    if (auto *app = QCoreApplication::instance())
        app->installEventFilter(this);
    _tray->start();
    _instance->claim();
}

QString DesktopIntegration::statusText(const QString &statusName)
{
    if (statusName == QLatin1String("connected"))
        return QStringLiteral("已连接");
    if (statusName == QLatin1String("connecting"))
        return QStringLiteral("正在连接…");
    if (statusName == QLatin1String("failed"))
        return QStringLiteral("连接失败");
    return QStringLiteral("未连接");
}

void DesktopIntegration::_updateTray()
{
    const QString status = _vpn ? _vpn->statusName() : QStringLiteral("disconnected");
    const QString iconState = status == QLatin1String("failed") ? QStringLiteral("disconnected") : status;
    _tray->setIcon(QStringLiteral("zelvory-vpn-") + iconState, trayImages(iconState));
    _tray->setToolTip(kAppName, statusText(status));
    const bool connected = status == QLatin1String("connected");
    const bool busy = status == QLatin1String("connecting") || status == QLatin1String("failed");
    _tray->setMenu({
        {ShowWindowItem, QStringLiteral("显示窗口"), true},
        {ConnectItem, connected ? QStringLiteral("断开") : QStringLiteral("连接"), !busy},
        {SeparatorItem, QString(), true},
        {QuitItem, QStringLiteral("退出"), true},
    });
}

void DesktopIntegration::_onMenu(int id)
{
    switch (id) {
    case ShowWindowItem:
        showWindow();
        break;
    case ConnectItem:
        _toggleConnection();
        break;
    case QuitItem:
        // The normal quit path: the lifecycle hooks take the VPN down before the process ends.
        QCoreApplication::quit();
        break;
    default:
        break;
    }
}

void DesktopIntegration::showWindow()
{
    if (!_window)
        return;
    if (_window->windowStates() & Qt::WindowMinimized)
        _window->showNormal();
    else
        _window->show();
    _window->raise();
    _window->requestActivate();
}

HomeController *DesktopIntegration::_homeController() const
{
    return _window ? _window->findChild<HomeController *>() : nullptr;
}

void DesktopIntegration::_toggleConnection()
{
    // The circle's rule, taken from the home screen itself: not logged in opens the login screen,
    // a failed connection without membership offers the payment, else it connects or disconnects.
    HomeController *home = _homeController();
    if (!home) {
        showWindow();
        return;
    }
    if (!home->isLoggedIn() || !home->isMember())
        showWindow(); // what follows is a screen or a dialog
    if (!home->isLoggedIn()) {
        // Already off the home screen (the login screen is showing): the window is all it takes.
        auto *navigator = _window->property("navigator").value<QObject *>();
        if (navigator && navigator->property("depth").toInt() > 1)
            return;
    }
    home->tapCircle();
}

bool DesktopIntegration::_windowActive() const
{
    return _window && _window->isVisible() && _window->isActive();
}

void DesktopIntegration::_onPendingMessagesChanged()
{
    if (!_pendingMessages || !_pendingMessages->dialogVisible()) {
        _announcedMessage.clear();
        return;
    }
    const QString title = _pendingMessages->dialogTitle();
    const QString content = _pendingMessages->dialogContent();
    const QString key = title + QChar(0x1f) + content;
    if (key == _announcedMessage)
        return;
    _announcedMessage = key;
    if (!_windowActive())
        _notifier->notify(kMessageKey, title, content);
}

void DesktopIntegration::_onVpnChanged()
{
    _updateTray();
    if (!_vpn)
        return;
    if (!_vpn->wasKicked()) {
        _kickAnnounced = false;
        return;
    }
    if (std::exchange(_kickAnnounced, true))
        return;
    if (!_windowActive())
        _notifier->notify(kKickedKey, QStringLiteral("账号已在其他设备登录"), QStringLiteral("当前设备已被强制下线"));
}

void DesktopIntegration::_onConnectionLost()
{
    if (!_windowActive())
        _notifier->notify(kDroppedKey, QStringLiteral("VPN 连接已断开"), QStringLiteral("连接意外中断，打开 Zelvory VPN 可重新连接"));
}

bool DesktopIntegration::eventFilter(QObject *watched, QEvent *event)
{
    // Seen for every object (an application-wide filter): the type test comes first.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        _quitting = true;
        // A quit that was refused after all (it never ends the loop) leaves closing as it was.
        QTimer::singleShot(0, this, [this] { _quitting = false; });
        return false;
    }
    if (event->type() == QEvent::Close && watched == _window && !_quitting && _tray->available()) {
        // A tray shows the icon: the app keeps running (and the tunnel up) behind it.
        event->ignore();
        _window->hide();
        if (!std::exchange(_closeHintShown, true))
            _notifier->notify(kRunningKey, QStringLiteral("Zelvory VPN 仍在运行"),
                              QStringLiteral("窗口已关闭，应用在系统托盘中继续运行；从托盘菜单选择“退出”可结束"));
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace zv
