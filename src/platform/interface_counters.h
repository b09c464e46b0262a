#pragma once

// Kernel counters of a network interface; shared by the app and the tunnel service.

#include <QString>
#include <QtGlobal>
#include <optional>

namespace zv {

// Bytes that crossed the tunnel interface since it came up.
struct TransferCounters
{
    quint64 received = 0;
    quint64 sent = 0;
};

// The kernel's counters of a network interface (sysfs, readable without privileges); empty when
// the interface does not exist or its counters cannot be read.
std::optional<TransferCounters> readInterfaceCounters(const QString &interfaceName);

} // namespace zv
