/*
 * Turns configuration-parser refusals into tunnel errors, and builds the tunnel backend chosen by
 * a name or by the deployment setting. checkTunnelConfig runs the safe parse only for its
 * exceptions. createWireGuardTunnel returns a new object owned by the given parent and, except for
 * the simulated backend, prints the choice to the console once per process.
 */
#include "platform/wireguard_tunnel.h"

#include "platform/console.h"
#include "platform/service_tunnel.h"
#include "platform/simulated_tunnel.h"
#include "platform/wg_quick_tunnel.h"
#include "platform/wireguard_config.h"
#include "zelvory/settings.h"

#include <QFileInfo>
#include <utility>

namespace zv {

void checkTunnelConfig(const QString &config)
{
    try {
        // The parsed result is discarded; only whether parsing throws matters.
        WireGuardConfig::parseSafe(config);
    } catch (const WireGuardConfigError &e) {
        // Only hook and SaveConfig refusals count as unsafe. Any other reason, such as InvalidKey,
        // becomes InvalidConfig, and the parser's text becomes the message.
        const bool unsafe = e.reason == WireGuardConfigError::Reason::ScriptHook
                         || e.reason == WireGuardConfigError::Reason::SaveConfig;
        throw TunnelError(unsafe ? TunnelError::Reason::UnsafeConfig : TunnelError::Reason::InvalidConfig, e.text());
    }
}

WireGuardTunnel *createWireGuardTunnel(const QString &backend, QObject *parent)
{
    if (backend == QLatin1String("simulated"))
        return new SimulatedTunnel(parent);
    // Which one runs the tunnel is told once per run: the two behave differently for the user.
    static bool told = false;
    // std::exchange sets the flag and returns its old value, so only the first call prints. Later
    // calls print nothing, even when they pick a different backend.
    const auto tell = [](const QString &line) {
        if (!std::exchange(told, true))
            consoleLine(line);
    };
    if (backend == QLatin1String("wgquick")) {
        tell(QStringLiteral("🔧 隧道由 wg-quick 直接建立"));
        return new WgQuickTunnel(parent);
    }
    // Any name other than "simulated" or "wgquick" lands here. The service is used when its socket
    // file exists at creation time; otherwise wg-quick runs the tunnel.
    const QString socket = ServiceTunnel::defaultSocketPath();
    if (QFileInfo::exists(socket)) {
        tell(QStringLiteral("🛡️ 隧道由 VPN 服务 zelvory-tunneld 建立 (%1)").arg(socket));
        return new ServiceTunnel(parent);
    }
    tell(QStringLiteral("⚠️ 未找到 VPN 服务 (%1)，隧道由 wg-quick 直接建立（需要管理员权限）").arg(socket));
    return new WgQuickTunnel(parent);
}

WireGuardTunnel *createWireGuardTunnel(QObject *parent)
{
    return createWireGuardTunnel(QString::fromUtf8(settings::tunnelBackend), parent);
}

} // namespace zv
