/*
 * Wraps the device register, renew and delete endpoints and keeps this installation's device name
 * in preferences. Null constructor arguments are resolved on every call, to ApiService::instance()
 * and, through AppContext, to the process-wide store. The endpoints report failure differently:
 * register lets every HttpError through, renew passes HttpError unchanged but turns any other
 * exception, a non-200 status or a body that is not a JSON object into the device-expired error,
 * and delete converts HttpError into AppError.
 */
#include "services/device_service.h"

#include "services/app_context.h"

#include "models/json_reader.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/preference_store.h"
#include "services/api_service.h"

namespace zv {
namespace {
const QString kDeviceNameKey = QStringLiteral("device_name");
const QString kDeviceExpired = QStringLiteral("设备失效");

// Built outside the coroutines: GCC 12 miscompiles initializer lists inside them.
QVariantMap nameBody(const QString &deviceName)
{
    QVariantMap body;
    body.insert(kDeviceNameKey, deviceName);
    return body;
}
} // namespace

DeviceService::DeviceService(ApiService *apiService, PreferenceStore *store, QObject *parent)
    : QObject(parent), _api(apiService), _store(store)
{
}

ApiService *DeviceService::apiService() const { return _api ? _api : ApiService::instance(); }

PreferenceStore *DeviceService::_prefs() const { return AppContext{.store = _store}.prefs(); }

QCoro::Task<QString> DeviceService::getDeviceName()
{
    const auto stored = co_await _prefs()->getString(kDeviceNameKey);
    if (stored && !stored->isEmpty())
        co_return *stored;
    // Characters from the ninth on of the epoch milliseconds: the last five digits today.
    const QString name = QStringLiteral("Windows-") + QString::number(Clock::nowMs()).mid(8);
    // For nowMs() 1234567890123, mid(8) keeps "90123", giving "Windows-90123"; storing it makes
    // every later call return that name.
    co_await _prefs()->setString(kDeviceNameKey, name);
    co_return name;
}

QCoro::Task<DeviceRegisterResponse> DeviceService::registerDevice(QString deviceName)
{
    const HttpResponse response = co_await apiService()->httpClient()->post(
        QStringLiteral("/api/device/register"), nameBody(deviceName));
    // Statuses outside 200–299 were already thrown by the HTTP client, so only another 2xx, such
    // as 204, falls through to the failure below.
    if (response.statusCode == 200 || response.statusCode == 201)
        co_return DeviceRegisterResponse::fromJson(json::object(response.data));

    const QVariant detail = response.data.toMap().value(QStringLiteral("detail"));
    // A detail key sent as JSON null counts as missing.
    const bool hasDetail = detail.isValid() && !detail.isNull();
    throw AppError(QStringLiteral("设备注册失败: ") + (hasDetail ? response.detail() : QStringLiteral("未知错误")));
}

QCoro::Task<DeviceRenewResponse> DeviceService::renewDevice(QString deviceName)
{
    consoleLine(QStringLiteral("📤 请求刷新设备: deviceName=") + deviceName);
    HttpResponse response;
    try {
        response = co_await apiService()->httpClient()->post(QStringLiteral("/api/device/renew"),
                                                             nameBody(deviceName));
    } catch (const HttpError &) {
        throw; // the heartbeat tells a dropped session from passing network trouble by it
    } catch (const std::exception &) {
        throw AppError(kDeviceExpired);
    }
    // A body the client kept as a string, because it was not labelled or not parsed as JSON, also
    // counts as expired.
    if (response.statusCode != 200 || response.data.typeId() != QMetaType::QVariantMap)
        throw AppError(kDeviceExpired);
    try {
        co_return DeviceRenewResponse::fromJson(response.data.toMap());
    } catch (const std::exception &) {
        throw AppError(kDeviceExpired);
    }
}

QCoro::Task<> DeviceService::deleteDevice(qint64 deviceId)
{
    try {
        co_await apiService()->httpClient()->del(QStringLiteral("/api/device/") + QString::number(deviceId));
    } catch (const HttpError &e) {
        throw AppError(e.message.isEmpty() ? QStringLiteral("删除失败") : e.message);
    }
}

} // namespace zv
