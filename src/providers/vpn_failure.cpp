/*
 * Maps a failed VPN step and its exception to a reason, the text the user reads and, where it
 * applies, the kind of error. describeVpnFailure picks a classifier by step: registration errors
 * are sorted by HTTP status and the server's detail, tunnel errors by the TunnelError reason, and
 * a failed stop gets one fixed reason. Each classifier rethrows the exception_ptr to catch it by
 * type, then builds its result through make, so the text always comes from failureText.
 */
#include "providers/vpn_failure.h"

#include "platform/wireguard_tunnel.h"
#include "services/http_client.h"

namespace zv {

// Reasons with a fixed text ignore detail. refused, unexpected and tunnelNotReady return detail as
// it is, so an empty detail gives an empty text. badRequest and network use their fixed text only
// when detail is empty.
QString failureText(VpnFailure reason, const QString &detail)
{
    switch (reason) {
    case VpnFailure::notLoggedIn: return QStringLiteral("请先登录");
    case VpnFailure::paidExpired: return QStringLiteral("连接失败，请稍后再试");
    case VpnFailure::refused: return detail;
    case VpnFailure::sessionExpired: return QStringLiteral("登录已过期，请重新登录");
    case VpnFailure::badRequest: return detail.isEmpty() ? QStringLiteral("请求参数错误") : detail;
    case VpnFailure::network: return detail.isEmpty() ? QStringLiteral("网络连接失败，请检查网络") : detail;
    case VpnFailure::unexpected: return detail;
    case VpnFailure::tunnelNotReady: return detail;
    case VpnFailure::tunnelFailed: return QStringLiteral("VPN 连接失败: ") + detail;
    case VpnFailure::permissionDenied: return QStringLiteral("VPN 权限被拒绝，请在系统设置中授予权限");
    case VpnFailure::stopFailed: return QStringLiteral("断开 VPN 失败，请重试");
    case VpnFailure::kicked: return QStringLiteral("您的账号已在其他设备登录");
    }
    // Reached only for a value outside the enumerators, such as one cast from an int.
    return detail;
}

namespace {

VpnFailureText make(VpnFailure reason, const QString &detail, std::optional<VpnErrorType> type)
{
    return {reason, failureText(reason, detail), type};
}

// error must be non-null, since rethrowing a null exception_ptr is undefined. Only a 403 whose
// detail names the ended membership sets the kind paidExpired; every other HTTP case sets general.
VpnFailureText fromServer(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HttpError &e) {
        const int status = e.statusCode();
        const QString detail = e.response ? e.response->detail() : QString();
        if (status == 403) {
            if (detail.contains(QStringLiteral("付费到期")) || detail.contains(QStringLiteral("会员已到期")))
                return make(VpnFailure::paidExpired, {}, VpnErrorType::paidExpired);
            return make(VpnFailure::refused, detail, VpnErrorType::general);
        }
        if (status == 401)
            return make(VpnFailure::sessionExpired, {}, VpnErrorType::general);
        if (status == 400)
            return make(VpnFailure::badRequest, detail, VpnErrorType::general);
        // Any other status, such as 500, counts as a network failure and uses the client's own
        // message rather than the server's detail.
        return make(VpnFailure::network, e.message, VpnErrorType::general);
    } catch (const std::exception &e) {
        // A failure that is not an HttpError passes nullopt, so the last kind is kept.
        return make(VpnFailure::unexpected, errorText(e), std::nullopt);
    } catch (...) {
        return make(VpnFailure::unexpected, QStringLiteral("未知错误"), std::nullopt);
    }
}

VpnFailureText fromTunnel(VpnFailure otherwise, const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TunnelError &e) {
        // The reason field alone recognises a refused permission, whose fixed text replaces the
        // tunnel's message. Any other error takes the step's reason (`otherwise`) and keeps its
        // message.
        if (e.reason == TunnelError::Reason::PermissionDenied)
            return make(VpnFailure::permissionDenied, {}, std::nullopt);
        return make(otherwise, e.message, std::nullopt);
    } catch (...) {
        return make(otherwise, errorText(std::current_exception()), std::nullopt);
    }
}

} // namespace

VpnFailureText describeVpnFailure(VpnStep step, const std::exception_ptr &error)
{
    switch (step) {
    case VpnStep::registering: return fromServer(error);
    case VpnStep::initializingTunnel: return fromTunnel(VpnFailure::tunnelNotReady, error);
    case VpnStep::startingTunnel: return fromTunnel(VpnFailure::tunnelFailed, error);
    // The error itself is not read here; _setStopFailed logs it before calling this.
    case VpnStep::stoppingTunnel: return make(VpnFailure::stopFailed, {}, VpnErrorType::general);
    }
    // Only for a step value outside the enumerators.
    return make(VpnFailure::unexpected, errorText(error), std::nullopt);
}

} // namespace zv
