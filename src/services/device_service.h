#pragma once

#include "models/device_models.h"

#include <QCoroTask>
#include <QObject>

namespace zv {

class ApiService;
class PreferenceStore;

// The device session endpoints and this installation's device name. Holds no session state:
// the session belongs to VpnProvider.
class DeviceService : public QObject
{
    Q_OBJECT
public:
    // Null arguments mean the process-wide API client and preference store.
    explicit DeviceService(ApiService *apiService = nullptr, PreferenceStore *store = nullptr,
                           QObject *parent = nullptr);

    QCoro::Task<QString> getDeviceName();
    // HTTP client errors reach the caller unchanged; it reads their statuses.
    QCoro::Task<DeviceRegisterResponse> registerDevice(QString deviceName);
    QCoro::Task<DeviceRenewResponse> renewDevice(QString deviceName);
    QCoro::Task<> deleteDevice(qint64 deviceId);

    ApiService *apiService() const;

private:
    PreferenceStore *_prefs() const;

    ApiService *_api;
    PreferenceStore *_store;
};

} // namespace zv
