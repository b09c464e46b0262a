/*
 * Stands in for the desktop's session-bus services in tests: a notification server that records
 * each Notify call and can emit close and click signals, and a StatusNotifierWatcher that records
 * tray items, reads their properties and menu, and clicks entries as a host would. Each object
 * registers on a bus connection of its own with a unique name, so calls between it and the app
 * under test go over the bus as between processes. Queries go through callAndWait, which keeps the
 * event loop running so a callee in the same thread can answer.
 */
#include "desktop_bus.h"

#include "platform/status_notifier_item.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QUuid>

namespace zv::test {

namespace {
QDBusConnection ownConnection(const char *role)
{
    // The UUID keeps each connection name distinct, since connectToBus with a name already in use
    // hands back that existing connection instead of a new one.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("zv-test-%1-%2").arg(QLatin1String(role), QUuid::createUuid().toString()));
}
} // namespace

QDBusMessage callAndWait(QDBusConnection bus, const QDBusMessage &call, int timeoutMs)
{
    QDBusPendingCall pending = bus.asyncCall(call, timeoutMs);
    // The deadline is one second past the call's own timeout, so the D-Bus timeout normally ends
    // the wait first; events are processed in slices of at most 20 ms meanwhile.
    QDeadlineTimer deadline(timeoutMs + 1000);
    while (!pending.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pending.reply();
}

// ---- notifications --------------------------------------------------------------------------

RecordingNotificationServer::RecordingNotificationServer() : _bus(ownConnection("notifications"))
{
    // Both the well-known name and the object must register; registered() reports the result so a
    // test can check it. ExportAllSlots makes Notify, GetCapabilities and CloseNotification
    // callable over the bus.
    _registered = _bus.registerService(QStringLiteral("org.freedesktop.Notifications"))
                  && _bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                         QDBusConnection::ExportAllSlots);
}

RecordingNotificationServer::~RecordingNotificationServer()
{
    _bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    _bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(_bus.name());
}

uint RecordingNotificationServer::Notify(const QString &appName, uint replacesId, const QString &appIcon,
                                         const QString &summary, const QString &body, const QStringList &actions,
                                         const QVariantMap &hints, int expireTimeout)
{
    Q_UNUSED(appIcon);
    Q_UNUSED(expireTimeout);
    // A nonzero replacesId is answered with the same id; otherwise ids count up from 1. Example:
    // two new notifications get 1 and 2, and one replacing 1 gets 1 again. Every call, replacement
    // or not, adds a record.
    const uint id = replacesId ? replacesId : _nextId++;
    _received << Notification{id, appName, replacesId, summary, body, actions, hints};
    return id;
}

QStringList RecordingNotificationServer::GetCapabilities()
{
    return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};
}

void RecordingNotificationServer::CloseNotification(uint id)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("NotificationClosed"));
    // Reason 3 is the specification's code for a notification closed by CloseNotification. The
    // record stays in _received.
    signal << id << 3u;
    _bus.send(signal);
}

void RecordingNotificationServer::click(uint id, const QString &action)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    // Emitted as ActionInvoked, the signal a server sends when the user picks an action; the app
    // listens for it on the bus.
    signal << id << action;
    _bus.send(signal);
}

// ---- tray -----------------------------------------------------------------------------------

StatusNotifierWatcher::StatusNotifierWatcher() : _bus(ownConnection("watcher"))
{
    // Signals and properties are exported too, since a registering item reads
    // RegisteredStatusNotifierItems and hosts listen for StatusNotifierItemRegistered.
    _registered = _bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))
                  && _bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                             | QDBusConnection::ExportAllProperties);
}

StatusNotifierWatcher::~StatusNotifierWatcher()
{
    _bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    _bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    QDBusConnection::disconnectFromBus(_bus.name());
}

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString &service)
{
    // A bus name means its object is at the standard path; a path means the sender's object.
    const QString item = service.startsWith(QLatin1Char('/')) ? message().service() + service
                                                              : service + QStringLiteral("/StatusNotifierItem");
    // A repeated registration is stored once, but the signal is emitted every time.
    if (!_items.contains(item))
        _items << item;
    Q_EMIT StatusNotifierItemRegistered(item);
}

// Accepted and ignored; hostRegistered() reports true whatever is called.
void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString &service) { Q_UNUSED(service); }

QPair<QString, QString> StatusNotifierWatcher::_firstItem() const
{
    if (_items.isEmpty())
        return {};
    // Despite its name, _firstItem takes the item registered last. It splits at the first slash:
    // ":1.42/tray" gives service ":1.42" and path "/tray". With no item both halves are empty.
    const QString item = _items.constLast(); // the newest shell's
    const qsizetype slash = item.indexOf(QLatin1Char('/'));
    return {item.left(slash), item.mid(slash)};
}

QVariant StatusNotifierWatcher::itemProperty(const QString &name)
{
    const auto [service, path] = _firstItem();
    // The standard Properties.Get call; its value comes back wrapped in a QDBusVariant, unwrapped
    // below. An error reply or one without arguments gives an invalid QVariant.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = callAndWait(_bus, call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

QList<QPair<int, QString>> StatusNotifierWatcher::menu()
{
    const auto [service, path] = _firstItem();
    // The menu's object path comes from the item's Menu property, read in a call of its own.
    const QString menuPath = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QDBusMessage call = QDBusMessage::createMethodCall(service, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    // Parent 0 is the root, depth -1 asks for the whole tree and the empty list for all
    // properties. The reply carries a revision and the layout, hence exactly two arguments.
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = callAndWait(_bus, call);
    QList<QPair<int, QString>> entries;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return entries;
    sni::MenuLayout layout;
    reply.arguments().at(1).value<QDBusArgument>() >> layout;
    // Only the root's direct children are listed, in the order the item gives them.
    for (const sni::MenuLayout &child : layout.children)
        entries << qMakePair(child.id, child.properties.value(QStringLiteral("label")).toString());
    return entries;
}

bool StatusNotifierWatcher::menuEnabled(int id)
{
    const auto [service, path] = _firstItem();
    // menuEnabled and clickMenu address the menu at "/MenuBar" directly rather than through the
    // Menu property that menu() reads. An error reply reads as disabled.
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetProperty"));
    call << id << QStringLiteral("enabled");
    const QDBusMessage reply = callAndWait(_bus, call);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

void StatusNotifierWatcher::clickMenu(int id)
{
    const auto [service, path] = _firstItem();
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    // The arguments of dbusmenu's Event: entry id, event name, event data (here a variant holding
    // 0) and a timestamp of 0.
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
    // Sent without waiting: the click may end the event loop's run (退出).
    _bus.asyncCall(call);
}

} // namespace zv::test
