#include "platform/wireguard_tunnel.h"

#include "platform/console.h"
#include "platform/service_tunnel.h"
#include "platform/simulated_tunnel.h"
#include "platform/wg_quick_tunnel.h"
#include "zelvory/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <utility>

namespace zv {

static std::optional<quint64> readCounter(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const quint64 v = f.read(32).trimmed().toULongLong(&ok);
    return ok ? std::optional<quint64>(v) : std::nullopt;
}

std::optional<TransferCounters> readInterfaceCounters(const QString &interfaceName)
{
    // The name reaches a path: only plain interface names.
    static const QRegularExpression valid(QStringLiteral("^[a-zA-Z0-9_=+.-]{1,15}$"));
    if (!valid.match(interfaceName).hasMatch())
        return std::nullopt;
    const QString dir = QStringLiteral("/sys/class/net/%1/statistics/").arg(interfaceName);
    const auto rx = readCounter(dir + QStringLiteral("rx_bytes"));
    const auto tx = readCounter(dir + QStringLiteral("tx_bytes"));
    if (!rx || !tx)
        return std::nullopt;
    return TransferCounters{*rx, *tx};
}

WireGuardTunnel *createWireGuardTunnel(const QString &backend, QObject *parent)
{
    if (backend == QLatin1String("simulated"))
        return new SimulatedTunnel(parent);
    // Which one runs the tunnel is told once per run: the two behave differently for the user.
    static bool told = false;
    const auto tell = [](const QString &line) {
        if (!std::exchange(told, true))
            consoleLine(line);
    };
    if (backend == QLatin1String("wgquick")) {
        tell(QStringLiteral("🔧 隧道由 wg-quick 直接建立"));
        return new WgQuickTunnel(parent);
    }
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
