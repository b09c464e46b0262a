#pragma once

#include "platform/interface_counters.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <exception>
#include <optional>

namespace zv {

// Stage names as the tunnel reports them. The app acts on connected, connecting and
// disconnected; the others are reported and ignored.
namespace stage {
inline const QString connected = QStringLiteral("connected");
inline const QString connecting = QStringLiteral("connecting");
inline const QString disconnecting = QStringLiteral("disconnecting");
inline const QString disconnected = QStringLiteral("disconnected");
inline const QString waitingConnection = QStringLiteral("waiting_connection");
inline const QString authenticating = QStringLiteral("authenticating");
inline const QString reconnect = QStringLiteral("reconnect");
inline const QString noConnection = QStringLiteral("no_connection");
inline const QString preparing = QStringLiteral("preparing");
inline const QString denied = QStringLiteral("denied");
inline const QString exiting = QStringLiteral("exiting");
} // namespace stage

// A tunnel failure. The message is what the user may read; a refused permission always
// contains "permission", which is how callers recognise it.
class TunnelError : public std::exception
{
public:
    enum class Reason {
        NotInitialized,
        InvalidInterfaceName,
        InvalidConfig,     // does not parse as a WireGuard configuration
        UnsafeConfig,      // carries PreUp/PostUp/PreDown/PostDown or SaveConfig
        PermissionDenied,
        ToolMissing,
        CommandFailed,
        Timeout,
        Cancelled,
    };
    TunnelError(Reason reason, QString message, int exitCode = -1)
        : reason(reason), message(std::move(message)), exitCode(exitCode), _what(this->message.toUtf8())
    {
    }
    const char *what() const noexcept override { return _what.constData(); }

    Reason reason;
    QString message;
    int exitCode;

private:
    QByteArray _what;
};

// Parses the configuration as every backend must before running it; a refusal becomes a
// TunnelError (UnsafeConfig for hooks and SaveConfig, InvalidConfig otherwise) with the parser's text.
void checkTunnelConfig(const QString &config);

// The app's view of the WireGuard tunnel: what the VPN state object needs and nothing more.
class WireGuardTunnel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~WireGuardTunnel() override = default;

    // Ready to run a tunnel on this interface; fails when it is not.
    virtual QCoro::Task<> initialize(QString interfaceName, QString displayName) = 0;
    // Completes once the tunnel is up.
    virtual QCoro::Task<> start(QString serverAddress, QString config, QString providerBundleId) = 0;
    // Completes once the tunnel is down.
    virtual QCoro::Task<> stop() = 0;
    // The current stage (one of the names above).
    virtual QCoro::Task<QString> stage() = 0;
    // The tunnel's byte counters; empty while no tunnel is up.
    virtual QCoro::Task<std::optional<TransferCounters>> transferCounters() = 0;

Q_SIGNALS:
    void stageChanged(const QString &stage);
};

// The backend chosen by the deployment setting: "service" (zelvory-tunneld when its socket
// exists, else wg-quick), "wgquick" or "simulated".
WireGuardTunnel *createWireGuardTunnel(QObject *parent = nullptr);
WireGuardTunnel *createWireGuardTunnel(const QString &backend, QObject *parent);

} // namespace zv
