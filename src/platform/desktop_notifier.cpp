/*
 * Sends notifications over the session D-Bus and tracks, in two hashes, which server id belongs to
 * which caller key. notify() calls Notify without waiting and passes the key's last id, so the
 * server replaces that notification; the returned id is recorded when the reply arrives. The
 * server's ActionInvoked and NotificationClosed signals, connected in the constructor, map ids
 * back to keys. A "default" action emits clicked(key), and a close drops the mapping.
 */
#include "platform/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>

namespace zv {

namespace {
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// How long a notification stays (the server's own default when -1).
constexpr int kExpireMs = -1;
} // namespace

DesktopNotifier::DesktopNotifier(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus no signals are connected; notify() also returns early in that case.
    if (!bus.isConnected())
        return;
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(_onActionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(_onClosed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier() = default;

QString DesktopNotifier::escapeBody(const QString &text)
{
    return text.toHtmlEscaped();
}

void DesktopNotifier::notify(const QString &key, const QString &title, const QString &text)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QString appName = QGuiApplication::applicationDisplayName();
    QVariantMap hints;
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    // An id of 0 for an unknown key asks for a new notification. The action list pairs "default"
    // with its label. The hints carry desktop-entry only when the app set a desktop file name.
    call << appName << _idOfKey.value(key, 0u) << QStringLiteral("zelvory-vpn") << title << escapeBody(text)
         << QStringList{QStringLiteral("default"), QStringLiteral("打开")} << hints << kExpireMs;
    auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher *w) {
        // The watcher is released after the reply, whether or not the call failed.
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            return; // no server: nothing to show, nothing breaks
        const uint id = reply.value();
        _keyOfId.insert(id, key);
        _idOfKey.insert(key, id);
    });
}

void DesktopNotifier::_onActionInvoked(uint id, const QString &action)
{
    const auto it = _keyOfId.constFind(id);
    // Ids never recorded here, such as other applications' notifications, and actions other than
    // "default" are ignored.
    if (it == _keyOfId.constEnd() || action != QLatin1String("default"))
        return;
    Q_EMIT clicked(*it);
}

void DesktopNotifier::_onClosed(uint id, uint reason)
{
    Q_UNUSED(reason);
    const QString key = _keyOfId.take(id);
    // The key's entry is removed only while it still points at this id, so closing an older
    // notification keeps a newer id stored for the same key.
    if (!key.isNull() && _idOfKey.value(key) == id)
        _idOfKey.remove(key);
}

} // namespace zv
