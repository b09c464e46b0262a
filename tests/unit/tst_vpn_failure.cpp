// The VPN's failure texts: each failure of each step -> its reason, the user's text and the kind.
#include "platform/wireguard_tunnel.h"
#include "providers/vpn_failure.h"
#include "services/http_client.h"

#include <QTest>

using namespace zv;
using Reason = TunnelError::Reason;
// Registered so that std::exception_ptr and VpnStep can be stored in QTest data columns and read
// back with QFETCH.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(VpnStep)

namespace {

// Builds a BadResponse HttpError carrying a response with this status and body; the message is
// empty unless a row passes one, as the 500 row does.
std::exception_ptr http(int status, const QVariant &body, const QString &message = {})
{
    return std::make_exception_ptr(HttpError(HttpErrorKind::BadResponse, HttpResponse{status, body, {}}, message));
}
// Builds a transport-level HttpError with no response attached, the shape of a time-out or a
// failed connection.
std::exception_ptr transport(HttpErrorKind kind, const QString &message)
{
    return std::make_exception_ptr(HttpError(kind, std::nullopt, message));
}
std::exception_ptr tunnel(Reason reason, const QString &message)
{
    return std::make_exception_ptr(TunnelError(reason, message));
}
// Puts text under the key detail, the body shape these rows feed to the server-error cases.
QVariantMap detail(const QString &text) { return {{QStringLiteral("detail"), text}}; }

// Stored in the int type column to mean that the result's optional type must be left empty.
constexpr int kUnchanged = -1;

} // namespace

class TestVpnFailure : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void describe_data()
    {
        QTest::addColumn<VpnStep>("step");
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<VpnFailure>("reason");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type"); // VpnErrorType, or kUnchanged
        // VpnErrorType values are kept as ints so the same column can also hold kUnchanged.
        const int general = int(VpnErrorType::general);
        const int paid = int(VpnErrorType::paidExpired);
        const auto reg = VpnStep::registering;

        // A 403 whose detail contains an expiry phrase among other words becomes paidExpired with
        // a fixed generic text rather than the detail.
        QTest::newRow("403 会员已到期 among other words") << reg << http(403, detail("您的会员已到期，请续费")) << VpnFailure::paidExpired
                                                       << "连接失败，请稍后再试" << paid;
        // A second expiry wording is matched as well.
        QTest::newRow("403 付费到期") << reg << http(403, detail("付费到期")) << VpnFailure::paidExpired << "连接失败，请稍后再试" << paid;
        // Any other 403 detail is refused and shown to the user as it stands.
        QTest::newRow("403 other detail") << reg << http(403, detail("设备已被禁用")) << VpnFailure::refused << "设备已被禁用" << general;
        // With no detail, refused carries an empty text.
        QTest::newRow("403 no detail") << reg << http(403, QVariantMap{}) << VpnFailure::refused << "" << general;
        // 401 is always a session expiry with a fixed text, whatever the detail says.
        QTest::newRow("401") << reg << http(401, detail("Invalid token")) << VpnFailure::sessionExpired
                             << "登录已过期，请重新登录" << general;
        QTest::newRow("400 with detail") << reg << http(400, detail("设备名称无效")) << VpnFailure::badRequest << "设备名称无效" << general;
        // A null body falls back to a fixed bad-request text.
        QTest::newRow("400 without detail") << reg << http(400, QVariant()) << VpnFailure::badRequest << "请求参数错误" << general;
        // A 500 does not show the body's detail; the text is the HttpError's own message and the
        // reason is network.
        QTest::newRow("500: the client's message") << reg << http(500, detail("boom"), "服务器返回状态码 500")
                                                   << VpnFailure::network << "服务器返回状态码 500" << general;
        QTest::newRow("time-out") << reg << transport(HttpErrorKind::ReceiveTimeout, "接收数据超时") << VpnFailure::network
                                  << "接收数据超时" << general;
        // An empty transport message falls back to a fixed network text.
        QTest::newRow("no message") << reg << transport(HttpErrorKind::ConnectionError, "") << VpnFailure::network
                                    << "网络连接失败，请检查网络" << general;
        // An AppError keeps its own message and leaves the type unset.
        QTest::newRow("service's own failure keeps the kind") << reg << std::make_exception_ptr(AppError("设备注册失败: 排队中"))
                                                              << VpnFailure::unexpected << "设备注册失败: 排队中" << kUnchanged;
        // A thrown int, not an exception object, still yields unexpected with a fixed
        // unknown-error text.
        QTest::newRow("not an exception") << reg << std::make_exception_ptr(42) << VpnFailure::unexpected << "未知错误" << kUnchanged;

        // During tunnel set-up, a missing tool becomes tunnelNotReady and keeps the error's
        // message.
        QTest::newRow("init: service not running") << VpnStep::initializingTunnel << tunnel(Reason::ToolMissing, "VPN 服务未运行")
                                                   << VpnFailure::tunnelNotReady << "VPN 服务未运行" << kUnchanged;
        // PermissionDenied replaces the message with a fixed hint pointing to system settings.
        QTest::newRow("init: permission") << VpnStep::initializingTunnel << tunnel(Reason::PermissionDenied, "需要管理员权限")
                                          << VpnFailure::permissionDenied << "VPN 权限被拒绝，请在系统设置中授予权限" << kUnchanged;
        // Command failures while starting keep their message behind a fixed prefix.
        QTest::newRow("start fails") << VpnStep::startingTunnel << tunnel(Reason::CommandFailed, "wg-quick up 失败 (退出码 1)")
                                     << VpnFailure::tunnelFailed << "VPN 连接失败: wg-quick up 失败 (退出码 1)" << kUnchanged;
        // The reason decides, not the words: a refusal in any wording, and no refusal that merely mentions one.
        QTest::newRow("start: refused, no such word") << VpnStep::startingTunnel << tunnel(Reason::PermissionDenied, "用户拒绝了授权")
                                                      << VpnFailure::permissionDenied << "VPN 权限被拒绝，请在系统设置中授予权限" << kUnchanged;
        QTest::newRow("start: failed, says permission")
            << VpnStep::startingTunnel << tunnel(Reason::CommandFailed, "cannot read /etc/x: Permission denied")
            << VpnFailure::tunnelFailed << "VPN 连接失败: cannot read /etc/x: Permission denied" << kUnchanged;
        QTest::newRow("start: unsafe config") << VpnStep::startingTunnel << tunnel(Reason::UnsafeConfig, "WireGuard 配置被拒绝")
                                              << VpnFailure::tunnelFailed << "VPN 连接失败: WireGuard 配置被拒绝" << kUnchanged;
        // While starting, an error that is not a TunnelError is still tunnelFailed with the same
        // prefix.
        QTest::newRow("start: not a tunnel error") << VpnStep::startingTunnel << std::make_exception_ptr(AppError("permission x"))
                                                   << VpnFailure::tunnelFailed << "VPN 连接失败: permission x" << kUnchanged;
        // Stopping uses a fixed retry text and sets the general type, unlike the starting rows.
        QTest::newRow("stop fails") << VpnStep::stoppingTunnel << tunnel(Reason::CommandFailed, "wg-quick down 失败")
                                    << VpnFailure::stopFailed << "断开 VPN 失败，请重试" << general;
    }
    void describe()
    {
        QFETCH(VpnStep, step);
        QFETCH(std::exception_ptr, error);
        QFETCH(VpnFailure, reason);
        QFETCH(QString, text);
        QFETCH(int, type);
        const VpnFailureText got = describeVpnFailure(step, error);
        QCOMPARE(got.reason, reason);
        QCOMPARE(got.text, text);
        // type is optional: rows holding kUnchanged require it empty, all other rows require it
        // set and equal to the column.
        QCOMPARE(got.type.has_value(), type != kUnchanged);
        if (got.type)
            QCOMPARE(int(*got.type), type);
    }

    void textsWithoutAnError_data()
    {
        QTest::addColumn<VpnFailure>("reason");
        QTest::addColumn<QString>("text");
        // failureText gives the text for failures that come with no exception; the stopFailed text
        // matches what describe returned for the stop row.
        QTest::newRow("no token") << VpnFailure::notLoggedIn << "请先登录";
        QTest::newRow("kicked") << VpnFailure::kicked << "您的账号已在其他设备登录";
        QTest::newRow("stop failed") << VpnFailure::stopFailed << "断开 VPN 失败，请重试";
    }
    void textsWithoutAnError()
    {
        QFETCH(VpnFailure, reason);
        QFETCH(QString, text);
        QCOMPARE(failureText(reason), text);
    }
};

QTEST_GUILESS_MAIN(TestVpnFailure)
#include "tst_vpn_failure.moc"
