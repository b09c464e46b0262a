#pragma once

#include "providers/auth_provider.h"
#include "providers/device_heartbeat.h"
#include "providers/vpn_failure.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <optional>

namespace zv {

struct AppContext;
class ApiService;
class DeviceService;
class PreferenceStore;
class SpeedTestService;
class WireGuardTunnel;

// The VPN connection state, in this order.
namespace vpn {
Q_NAMESPACE
enum class VpnStatus { disconnected, connecting, connected, failed };
Q_ENUM_NS(VpnStatus)
} // namespace vpn
using vpn::VpnStatus;

// The observable VPN state: drives the tunnel, owns the device session and its heartbeat
// (DeviceHeartbeat), whose forced log-out it carries out. Failure texts come from
// describeVpnFailure; `errorType` is the kind of the last one.
//
// C++ callers await the coroutines (initializeVpn, connect, disconnect, clearCache). QML calls the
// *Async entry points, which start the same coroutines, and reads the properties; every change is
// announced by the one `changed` signal. `status` is the enum; QML compares `statusName`
// ("disconnected", "connecting", "connected", "failed") because QML cannot reach lower-case
// enum keys.
class VpnProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(zv::vpn::VpnStatus status READ status NOTIFY changed)
    Q_PROPERTY(QString statusName READ statusName NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(zv::vpnfailure::VpnErrorType errorType READ errorType NOTIFY changed)
    Q_PROPERTY(QDateTime failedAt READ failedAt NOTIFY changed)
    Q_PROPERTY(bool wasKicked READ wasKicked WRITE setWasKicked NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)

public:
    // Every period and delay, in one place; tests shorten them.
    static constexpr int kHeartbeatIntervalMs = DeviceHeartbeat::kIntervalMs;
    static constexpr int kStageQueryTimeoutMs = 3000;
    // connect() failures return to `disconnected` once this many whole seconds have passed.
    static constexpr int kFailedReturnSeconds = 30;
    static constexpr int kWireGuardPort = 51820;

    static inline const QString kInterfaceName = QStringLiteral("wg0");
    static inline const QString kDisplayName = QStringLiteral("Zelvory VPN");

    struct Dependencies
    {
        ApiService *api = nullptr;              // default: the singleton
        PreferenceStore *store = nullptr;       // default: the process-wide store
        WireGuardTunnel *tunnel = nullptr;      // default: the configured backend (owned)
        SpeedTestService *speedTest = nullptr;  // default: the singleton
    };

    explicit VpnProvider(QObject *parent = nullptr);
    explicit VpnProvider(Dependencies deps, QObject *parent = nullptr);
    // The context's store, backend client and tunnel; the process-wide speed panel.
    explicit VpnProvider(const AppContext &context, QObject *parent = nullptr);
    ~VpnProvider() override;

    void setAuthProvider(AuthProvider *auth) { _authProvider = auth; }
    AuthProvider *authProvider() const { return _authProvider; }

    // Restores `status` from the tunnel's real stage; run when the home screen is first shown.
    QCoro::Task<> initializeVpn();
    // Initialises the tunnel once per run; a failure is logged and retried at the next call.
    QCoro::Task<> initWireGuard();
    // Toggle: disconnects when connected, else registers the device and starts the tunnel.
    QCoro::Task<> connect();
    // Takes the tunnel down, then ends the server session and removes the stored keys. When the
    // tunnel does not come down, nothing else is touched, the status becomes `failed` (returning
    // to `connected`) and the tunnel's error is rethrown.
    QCoro::Task<> disconnect();
    // Clears the session keys and the heartbeat without touching the tunnel.
    QCoro::Task<> clearCache();

    Q_INVOKABLE void initializeVpnAsync();
    Q_INVOKABLE void connectAsync();
    Q_INVOKABLE void disconnectAsync();
    Q_INVOKABLE void clearCacheAsync();
    Q_INVOKABLE void resetToDisconnected();
    Q_INVOKABLE void resetError();
    Q_INVOKABLE void checkFailedTimeout();

    void startHeartbeat();
    void stopHeartbeat();
    // One beat now (same outcome rules as the periodic ones) when a heartbeat is running; the
    // next periodic beat follows a full period later.
    void beatNow();
    // Asks the tunnel for its stage and follows it where it disagrees with `status` (after sleep
    // the tunnel may have gone down unnoticed). Leaves a connect under way alone.
    QCoro::Task<> refreshStage();

    // Host and port from the "Endpoint = " line, or the fallback host on the WireGuard port.
    static QString _extractServerAddress(const QString &config);
    static QString statusName(VpnStatus status);

    VpnStatus status() const { return _status; }
    QString statusName() const { return statusName(_status); }
    QString errorMessage() const { return _errorMessage; }
    VpnErrorType errorType() const { return _errorType; }
    QDateTime failedAt() const { return _failedAt.value_or(QDateTime()); }
    bool hasFailedAt() const { return _failedAt.has_value(); }
    bool wasKicked() const { return _wasKicked; }
    void setWasKicked(bool kicked);
    QString deviceName() const { return _deviceName; }
    bool wireGuardInitialized() const { return _wireGuardInitialized; }
    DeviceService *deviceService() const { return _deviceService; }
    DeviceHeartbeat *heartbeat() const { return _heartbeat; }
    WireGuardTunnel *tunnel() const { return _tunnel; }

    // Test hooks.
    void setHeartbeatIntervalMs(int ms) { _heartbeat->setIntervalMs(ms); }
    void setStageQueryTimeoutMs(int ms) { _stageQueryTimeoutMs = ms; }
    QTimer *heartbeatTimer() const { return _heartbeat->timer(); }
    bool isHeartbeatRunning() const { return _heartbeat->isRunning(); }
    // Beats and account refreshes still waiting for an answer.
    int backgroundTasks() const { return _backgroundTasks + _heartbeat->pendingBeats(); }

Q_SIGNALS:
    void changed();
    // The tunnel went down while connected without anyone asking (not a disconnection, not a
    // forced log-out): another program, the system, a crashed service.
    void connectionLost();
    // Internal: a disconnect() call has ended.
    void disconnectEnded();

private:
    // Starts the tunnel; true once it is up (a failure is shown).
    QCoro::Task<bool> _connectVpn(QString config);
    // The failure of an initialisation (already logged), none when ready.
    struct TunnelInit
    {
        std::exception_ptr failure;
    };
    // Initialises the tunnel (again).
    QCoro::Task<TunnelInit> _initializeTunnel();
    // `failed` with the failure's text (and kind, where it has one).
    void _setFailed(const VpnFailureText &failure, bool stampFailedAt);
    // A stop failed: the status shows it, and then returns to connected, not disconnected.
    void _setStopFailed(const std::exception_ptr &error);
    // Leaves `failed` for the resting state: connected when a failed stop left the tunnel up.
    void _returnFromFailed();
    QCoro::Task<> _onVpnConnected();
    QCoro::Task<> _saveConfig(QString config, qint64 deviceId, QString ipAddress);
    QCoro::Task<> _onDeviceKicked();
    QCoro::Task<QString> _queryStage();
    void _onStage(const QString &stage);
    void _subscribeToStages();
    PreferenceStore *_prefs() const;
    SpeedTestService *_speedTest() const;

    PreferenceStore *_store;
    SpeedTestService *_speedTestService;
    DeviceService *_deviceService;
    WireGuardTunnel *_tunnel;
    QPointer<AuthProvider> _authProvider;
    DeviceHeartbeat *_heartbeat;

    VpnStatus _status = VpnStatus::disconnected;
    QString _errorMessage;
    VpnErrorType _errorType = VpnErrorType::general;
    std::optional<QDateTime> _failedAt;
    QString _deviceName;
    bool _wasKicked = false;
    bool _wireGuardInitialized = false;
    bool _subscribed = false;
    // A stop failed and the tunnel has not been seen down since.
    bool _tunnelLeftUp = false;
    int _backgroundTasks = 0;
    // disconnect() calls under way: the tunnel's going down is theirs.
    int _disconnectsRunning = 0;

    int _stageQueryTimeoutMs = kStageQueryTimeoutMs;
};

} // namespace zv
