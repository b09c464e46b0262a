/*
 * Reads an interface's received and sent byte counts from its sysfs statistics files. If either
 * file fails to open or parse, there is no result.
 */
#include "platform/interface_counters.h"

#include <QFile>
#include <QRegularExpression>

namespace zv {

static std::optional<quint64> readCounter(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    // Reads at most 32 bytes and trims the trailing line feed before parsing.
    const quint64 v = f.read(32).trimmed().toULongLong(&ok);
    return ok ? std::optional<quint64>(v) : std::nullopt;
}

std::optional<TransferCounters> readInterfaceCounters(const QString &interfaceName)
{
    // The name reaches a path: only plain interface names.
    static const QRegularExpression valid(QStringLiteral("^[a-zA-Z0-9_=+.-]{1,15}$"));
    // Only 1 to 15 characters from the listed set pass, so a name with a slash is rejected before
    // any path is built.
    if (!valid.match(interfaceName).hasMatch())
        return std::nullopt;
    const QString dir = QStringLiteral("/sys/class/net/%1/statistics/").arg(interfaceName);
    const auto rx = readCounter(dir + QStringLiteral("rx_bytes"));
    const auto tx = readCounter(dir + QStringLiteral("tx_bytes"));
    if (!rx || !tx)
        return std::nullopt;
    return TransferCounters{*rx, *tx};
}

} // namespace zv
