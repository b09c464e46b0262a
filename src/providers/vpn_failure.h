#pragma once

#include <QObject>
#include <QString>
#include <exception>
#include <optional>

namespace zv {

namespace vpnfailure {
Q_NAMESPACE

// The kind of the last failure: a membership that ended makes the home screen offer payment.
enum class VpnErrorType { general, paidExpired };
Q_ENUM_NS(VpnErrorType)

// Why a step of the VPN failed; each reason has one text the user reads.
enum class VpnFailure {
    notLoggedIn,      // no stored token
    paidExpired,      // 403 naming the ended membership
    refused,          // 403 with another detail (the detail is the text)
    sessionExpired,   // 401
    badRequest,       // 400 (the detail, or a fixed text)
    network,          // any other HTTP client failure (its own message)
    unexpected,       // a failure that is not the HTTP client's (its text form)
    tunnelNotReady,   // the tunnel could not be initialised (its text)
    tunnelFailed,     // the tunnel did not start (prefixed text)
    permissionDenied, // the user or the system refused the VPN permission
    stopFailed,       // the tunnel did not come down
    kicked,           // the server dropped this device's session
};
Q_ENUM_NS(VpnFailure)
} // namespace vpnfailure
using vpnfailure::VpnErrorType;
using vpnfailure::VpnFailure;

// The step that failed: the same error reads differently on the way up and on the way down.
enum class VpnStep { registering, initializingTunnel, startingTunnel, stoppingTunnel };

struct VpnFailureText
{
    VpnFailure reason;
    QString text;
    // std::nullopt: the kind stays as it was.
    std::optional<VpnErrorType> type;
};

// The reason, the user's text and the kind for a failure of `step`. A tunnel error is judged by
// its reason, never by words in its message. Pure: no state, no I/O.
VpnFailureText describeVpnFailure(VpnStep step, const std::exception_ptr &error);

// The text for a reason; `detail` is the server's detail or the underlying error's text.
QString failureText(VpnFailure reason, const QString &detail = {});

} // namespace zv
