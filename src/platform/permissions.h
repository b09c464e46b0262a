#pragma once

#include <QCoroTask>
#include <QString>

namespace zv {

// Runtime permissions as Android knows them. Desktop systems have none to ask for.
enum class Permission { Storage, Photos, Videos, Audio };
enum class PermissionStatus { Granted, Denied, PermanentlyDenied, Restricted };

class Permissions
{
public:
    virtual ~Permissions() = default;
    // The Android API level; 0 on systems that are not Android.
    virtual QCoro::Task<int> androidApiLevel() = 0;
    virtual QCoro::Task<PermissionStatus> request(Permission permission) = 0;
};

// Desktop systems grant file access without a runtime prompt.
class DesktopPermissions : public Permissions
{
public:
    QCoro::Task<int> androidApiLevel() override;
    QCoro::Task<PermissionStatus> request(Permission permission) override;
};

} // namespace zv
