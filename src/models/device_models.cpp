/*
 * Parses the device registration and renewal answers. Fields that are not kept are still read, so
 * a wrong type in any of them throws FormatError.
 */
#include "models/device_models.h"

#include "models/json_reader.h"

namespace zv {

DeviceRegisterResponse DeviceRegisterResponse::fromJson(const QVariantMap &json)
{
    DeviceRegisterResponse r;
    r.deviceId = json::integer(json, QStringLiteral("device_id"));
    r.ipAddress = json::string(json, QStringLiteral("ip_address"));
    r.config = json::string(json, QStringLiteral("config"));
    // Read only for the type check; the value is discarded.
    json::string(json, QStringLiteral("device_name"));
    json::string(json, QStringLiteral("private_key"));
    return r;
}

DeviceRenewResponse DeviceRenewResponse::fromJson(const QVariantMap &json)
{
    json::integer(json, QStringLiteral("device_id"));
    json::string(json, QStringLiteral("device_name"));
    json::string(json, QStringLiteral("ip_address"));
    json::string(json, QStringLiteral("renewed_at"));
    // Reaching this line means each of the four fields was absent, null or of the expected type.
    return {};
}

} // namespace zv
