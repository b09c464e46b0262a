#pragma once

#include <QString>
#include <QVariantMap>

namespace zv {

// Answer of a successful device registration. The server also sends "device_name" and
// "private_key"; both are checked for their type and dropped (the key only lives inside config).
struct DeviceRegisterResponse
{
    qint64 deviceId = 0;
    QString ipAddress;
    QString config; // wg-quick text, handed to the tunnel unchanged

    static DeviceRegisterResponse fromJson(const QVariantMap &json);
};

// Answer of a successful renewal; the heartbeat only needs to know that it parsed.
struct DeviceRenewResponse
{
    static DeviceRenewResponse fromJson(const QVariantMap &json);
};

} // namespace zv
