/*
 * Desktop answers: an API level of 0, and every permission request granted at once without a
 * prompt.
 */
#include "platform/permissions.h"

namespace zv {

QCoro::Task<int> DesktopPermissions::androidApiLevel() { co_return 0; }

QCoro::Task<PermissionStatus> DesktopPermissions::request(Permission) { co_return PermissionStatus::Granted; }

} // namespace zv
