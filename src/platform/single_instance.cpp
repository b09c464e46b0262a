/*
 * Keeps one app per session through a fixed session-bus name. A starting process first asks any
 * owner of that name to Activate. Only if none answers does it claim the name itself and export
 * Activate, which re-emits as activated.
 */
#include "platform/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace zv {

bool SingleInstance::activateRunning(int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Checking ownership first avoids a blocking call to a name nobody holds.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService).value())
        return false;
    // Nothing else runs yet, so waiting here freezes nothing.
    const QDBusMessage reply = bus.call(
        QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("net.zelvory.vpn.App"), QStringLiteral("Activate")),
        QDBus::Block, timeoutMs);
    // An error reply or a timeout counts as no running instance.
    return reply.type() == QDBusMessage::ReplyMessage;
}

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (!_claimed)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kPath);
    bus.unregisterService(kService);
}

bool SingleInstance::claim()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerService(kService))
        return false;
    _claimed = bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots);
    // Releases the name when the object can't be exported, so the name is never held without
    // Activate behind it.
    if (!_claimed)
        bus.unregisterService(kService);
    return _claimed;
}

void SingleInstance::Activate() { Q_EMIT activated(); }

} // namespace zv
