#include "platform/wireguard_tunnel.h"

#include "platform/simulated_tunnel.h"
#include "platform/wg_quick_tunnel.h"
#include "zelvory/settings.h"

namespace zv {

WireGuardTunnel *createWireGuardTunnel(const QString &backend, QObject *parent)
{
    if (backend == QLatin1String("simulated"))
        return new SimulatedTunnel(parent);
    return new WgQuickTunnel(parent);
}

WireGuardTunnel *createWireGuardTunnel(QObject *parent)
{
    return createWireGuardTunnel(QString::fromUtf8(settings::tunnelBackend), parent);
}

} // namespace zv
