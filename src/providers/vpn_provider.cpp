/*
 * Drives the WireGuard tunnel for the UI and keeps the device's server session in step with it.
 * connect waits for running disconnects, checks the stored token, initialises the tunnel,
 * registers the device, then saves the session keys while the tunnel starts. disconnect stops the
 * tunnel first and only then deletes the device and its keys. Tunnel stage signals, the
 * heartbeat's kick callback and refreshStage all write the same status fields, and every change
 * emits changed. Coroutines hold a QPointer to the provider and return after an await if it was
 * destroyed.
 */
#include "providers/vpn_provider.h"

#include "services/app_context.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/tasks.h"
#include "platform/wireguard_tunnel.h"
#include "providers/auth_provider.h"
#include "services/device_service.h"
#include "services/http_client.h"
#include "services/speed_test_service.h"
#include "zelvory/settings.h"

#include <QCoroSignal>
#include <QScopeGuard>
#include <chrono>
#include <memory>
#include <utility>

namespace zv {
namespace {

// kVpnConfig, kDeviceId and kVpnIp make up one session. kDeviceName can outlive it; sessionKeys
// decides which keys are removed.
const QString kToken = QStringLiteral("token");
const QString kVpnConfig = QStringLiteral("vpn_config");
const QString kDeviceId = QStringLiteral("device_id");
const QString kVpnIp = QStringLiteral("vpn_ip");
const QString kDeviceName = QStringLiteral("device_name");

// A task's failure as a value, for a caller that decides what a failure means there.
QCoro::Task<tasks::Outcome<void>> outcomeOf(QCoro::Task<> task)
{
    tasks::Outcome<void> outcome;
    // Catches everything, so awaiting the result never throws. An empty failure means the task
    // completed.
    try {
        co_await std::move(task);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

QCoro::Task<std::optional<TransferCounters>> readTunnelCounters(QPointer<WireGuardTunnel> tunnel)
{
    // The speed panel may call this after the tunnel is gone. The QPointer then yields nullopt
    // instead of a dangling call.
    if (!tunnel)
        co_return std::nullopt;
    co_return co_await tunnel->transferCounters();
}

QCoro::Task<> removeKeys(PreferenceStore *store, QStringList keys)
{
    // Removes the keys in order. If a remove throws, the keys after it stay stored.
    for (const QString &key : keys)
        co_await store->remove(key);
}

// Counts a background task for as long as it runs.
struct TaskCount
{
    explicit TaskCount(QObject *owner, int &count) : _owner(owner), _count(count) { ++_count; }
    ~TaskCount()
    {
        // _count refers to a member of the owner, so it is decremented only while the owner still
        // exists.
        if (_owner)
            --_count;
    }
    QPointer<QObject> _owner;
    int &_count;
};

QStringList sessionKeys(bool withDeviceName)
{
    QStringList keys;
    keys << kVpnConfig << kDeviceId << kVpnIp;
    if (withDeviceName)
        keys << kDeviceName;
    return keys;
}

} // namespace

VpnProvider::VpnProvider(QObject *parent) : VpnProvider(Dependencies{}, parent) {}

// The heartbeat is built from _deviceService, which works only because _deviceService is declared
// before _heartbeat. The heartbeat's first lambda lets it beat only while connected; the second
// hands a kick to _onDeviceKicked.
VpnProvider::VpnProvider(Dependencies deps, QObject *parent)
    : QObject(parent)
    , _store(deps.store)
    , _speedTestService(deps.speedTest)
    , _deviceService(new DeviceService(deps.api, deps.store, this))
    , _tunnel(deps.tunnel ? deps.tunnel : createWireGuardTunnel(this))
    , _heartbeat(new DeviceHeartbeat(
          _deviceService, [this] { return _status == VpnStatus::connected; }, [this] { return _onDeviceKicked(); }, this))
{
    // The speed panel measures this tunnel.
    _speedTest()->setCounterSource([tunnel = QPointer<WireGuardTunnel>(_tunnel)] { return readTunnelCounters(tunnel); });
}

VpnProvider::VpnProvider(const AppContext &context, QObject *parent)
    : VpnProvider(Dependencies{.api = context.api, .store = context.store, .tunnel = context.tunnel}, parent)
{
}

VpnProvider::~VpnProvider() = default;

PreferenceStore *VpnProvider::_prefs() const { return AppContext{.store = _store}.prefs(); }

SpeedTestService *VpnProvider::_speedTest() const
{
    return _speedTestService ? _speedTestService : SpeedTestService::instance();
}

QString VpnProvider::statusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::disconnected: return QStringLiteral("disconnected");
    case VpnStatus::connecting: return QStringLiteral("connecting");
    case VpnStatus::connected: return QStringLiteral("connected");
    case VpnStatus::failed: return QStringLiteral("failed");
    }
    return {};
}

void VpnProvider::setWasKicked(bool kicked)
{
    _wasKicked = kicked;
    Q_EMIT changed();
}

// ---- tunnel ---------------------------------------------------------------------------------

QCoro::Task<> VpnProvider::initWireGuard()
{
    if (_wireGuardInitialized)
        co_return;
    co_await _initializeTunnel();
}

QCoro::Task<VpnProvider::TunnelInit> VpnProvider::_initializeTunnel()
{
    QPointer<VpnProvider> self(this);
    std::exception_ptr failure;
    try {
        co_await _tunnel->initialize(kInterfaceName, kDisplayName);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return TunnelInit{failure};
    if (failure) {
        consoleLine(QStringLiteral("❌ WireGuard 初始化失败: ") + errorText(failure));
        co_return TunnelInit{failure};
    }
    // Initialising again after success is allowed; std::exchange keeps the success line to the
    // first time. A failure leaves _wireGuardInitialized as it was.
    if (!std::exchange(_wireGuardInitialized, true))
        consoleLine(QStringLiteral("✅ WireGuard 初始化成功"));
    co_return TunnelInit{};
}

QCoro::Task<QString> VpnProvider::_queryStage()
{
    // awaitFor yields an empty optional when the stage does not arrive in time, 3000 ms by
    // default. That becomes an exception, so callers treat a timeout like any other failure.
    auto stage = co_await tasks::awaitFor(_tunnel->stage(), std::chrono::milliseconds(_stageQueryTimeoutMs));
    if (!stage)
        throw AppError(QStringLiteral("%1 毫秒内没有回答").arg(_stageQueryTimeoutMs));
    co_return *stage;
}

QCoro::Task<> VpnProvider::initializeVpn()
{
    QPointer<VpnProvider> self(this);
    try {
        co_await initWireGuard();
        if (!self)
            co_return;

        QString current;
        try {
            current = co_await _queryStage();
            if (!self)
                co_return;
            consoleLine(QStringLiteral("🔍 VPN stage: ") + current);
        } catch (...) {
            consoleLine(QStringLiteral("⏰ stage 超时或失败: ") + errorText(std::current_exception()));
            // A stage that cannot be read is treated as a tunnel that is down.
            current = stage::disconnected;
        }
        if (!self)
            co_return;

        if (current == stage::connected) {
            // The status is set before the awaits so the heartbeat's connected check holds. It is
            // tested again below because a call such as disconnect may change it meanwhile.
            _status = VpnStatus::connected;
            if (_authProvider) {
                co_await _authProvider->fetchUserInfo();
                if (!self)
                    co_return;
            }
            const auto name = co_await _prefs()->getString(kDeviceName);
            if (!self)
                co_return;
            _deviceName = name.value_or(QString());
            // Still up from an earlier run: follow the tunnel and keep its session alive.
            _subscribeToStages();
            // With no stored device name the heartbeat is not started.
            if (!_deviceName.isEmpty() && _status == VpnStatus::connected)
                startHeartbeat();
            Q_EMIT changed();
        } else {
            _status = VpnStatus::disconnected;
            Q_EMIT changed();
        }
    } catch (...) {
        // A failing user-info fetch or preference read ends here as disconnected, with no error
        // message.
        if (self) {
            _status = VpnStatus::disconnected;
            Q_EMIT changed();
        }
    }
}

void VpnProvider::_subscribeToStages()
{
    // One subscription for the whole run, however often we connect.
    if (_subscribed)
        return;
    _subscribed = true;
    QObject::connect(_tunnel, &WireGuardTunnel::stageChanged, this, &VpnProvider::_onStage);
}

void VpnProvider::_onStage(const QString &s)
{
    consoleLine(QStringLiteral("VPN 状态: ") + s);
    if (s == stage::connected) {
        _status = VpnStatus::connected;
        // The account refresh runs in the background; a failure is only logged.
        tasks::start(_onVpnConnected(), QStringLiteral("❌ 刷新账号信息失败: "), errorText);
        Q_EMIT changed();
    } else if (s == stage::disconnected) {
        // Computed before _status changes: the loss counts only from connected, with no
        // disconnect() running and the heartbeat not ending the session itself.
        const bool lost = _status == VpnStatus::connected && _disconnectsRunning == 0 && !_heartbeat->isEndingSession();
        // The tunnel was seen down, so leaving `failed` must go to disconnected.
        _tunnelLeftUp = false;
        _status = VpnStatus::disconnected;
        Q_EMIT changed();
        if (lost)
            Q_EMIT connectionLost();
    } else if (s == stage::connecting) {
        _status = VpnStatus::connecting;
        Q_EMIT changed();
    }
}

QCoro::Task<> VpnProvider::_onVpnConnected()
{
    // The refresh is counted in backgroundTasks while pending. The QPointer copy avoids using an
    // AuthProvider destroyed before the call.
    TaskCount running(this, _backgroundTasks);
    if (QPointer<AuthProvider> auth = _authProvider)
        co_await auth->fetchUserInfo();
}

QString VpnProvider::_extractServerAddress(const QString &config)
{
    static const QString marker = QStringLiteral("Endpoint = ");
    // Takes the first trimmed line that starts with the case-sensitive marker. For example, "
    // Endpoint = vpn-host:51820 " gives "vpn-host:51820". With no such line it falls back to the
    // fixed host on kWireGuardPort.
    for (const QString &raw : config.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(marker))
            return line.mid(marker.size()).trimmed();
    }
    return QString::fromUtf8(settings::fallbackWireGuardHost) + QLatin1Char(':') + QString::number(kWireGuardPort);
}

// ---- connect / disconnect -------------------------------------------------------------------

QCoro::Task<> VpnProvider::connect()
{
    QPointer<VpnProvider> self(this);
    // A tap while connected starts a disconnect in the background and returns at once.
    if (_status == VpnStatus::connected) {
        disconnectAsync();
        co_return;
    }
    // A disconnection still ending removes the session's keys: a new session must not come first.
    while (_disconnectsRunning > 0) {
        // This is a loop because another disconnect may have started before this wake-up.
        co_await qCoro(this, &VpnProvider::disconnectEnded);
        if (!self)
            co_return;
    }

    const auto token = co_await _prefs()->getString(kToken);
    if (!self)
        co_return;
    if (!token || token->isEmpty()) {
        // A missing or empty token touches neither the tunnel nor the server. It is stamped so
        // checkFailedTimeout returns it to disconnected.
        _setFailed({VpnFailure::notLoggedIn, failureText(VpnFailure::notLoggedIn), std::nullopt}, true);
        co_return;
    }

    _status = VpnStatus::connecting;
    _errorMessage.clear();
    Q_EMIT changed();

    // The tunnel must be able to come up (its service answers) before the server hands out a
    // session for it: a tunnel that cannot start leaves nothing behind on the server.
    const TunnelInit init = co_await _initializeTunnel();
    if (!self)
        co_return;
    if (init.failure) {
        // This failure is not stamped, so checkFailedTimeout leaves it failed until a reset.
        _setFailed(describeVpnFailure(VpnStep::initializingTunnel, init.failure), false);
        co_return;
    }

    DeviceRegisterResponse session;
    std::exception_ptr failure;
    try {
        const QString name = co_await _deviceService->getDeviceName();
        if (!self)
            co_return;
        // The name is kept even if the registration after it fails.
        _deviceName = name;
        session = co_await _deviceService->registerDevice(name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        _setFailed(describeVpnFailure(VpnStep::registering, failure), true);
        co_return;
    }

    // The session's id is stored before the tunnel starts (a disconnection needs it to end the
    // session); the keyring write of the configuration runs while the tunnel comes up.
    QCoro::Task<> saving = _saveConfig(session.config, session.deviceId, session.ipAddress);
    // The save task is awaited only after the tunnel start, so the two overlap. It must still be
    // awaited to learn whether the save failed.
    const bool up = co_await _connectVpn(session.config);
    std::exception_ptr saveFailure;
    try {
        co_await std::move(saving);
    } catch (...) {
        saveFailure = std::current_exception();
    }
    // When the save succeeds this ends here whatever the start returned; a failed start was
    // already shown by _connectVpn.
    if (!self || !saveFailure)
        co_return;
    // The session was not stored: this attempt fails as a failed registration does, and a tunnel
    // it brought up goes down again.
    stopHeartbeat();
    if (up) {
        try {
            co_await _tunnel->stop();
        } catch (...) {
            if (self) {
                // A stop that fails is shown as a failed stop, not as a registration failure,
                // because the tunnel is still up.
                _setStopFailed(std::current_exception());
                Q_EMIT changed();
            }
            co_return;
        }
        if (!self)
            co_return;
    }
    _setFailed(describeVpnFailure(VpnStep::registering, saveFailure), true);
}

void VpnProvider::_setFailed(const VpnFailureText &failure, bool stampFailedAt)
{
    _status = VpnStatus::failed;
    _errorMessage = failure.text;
    // A nullopt type keeps the previous kind.
    if (failure.type)
        _errorType = *failure.type;
    if (stampFailedAt)
        _failedAt = Clock::now();
    Q_EMIT changed();
}

QCoro::Task<> VpnProvider::_saveConfig(QString config, qint64 deviceId, QString ipAddress)
{
    // The plain keys are written at once; only the configuration waits for the keyring.
    PreferenceStore *store = _prefs();
    // The device id is written first because disconnect reads it to end the server session.
    co_await store->setInt(kDeviceId, deviceId);
    co_await store->setString(kVpnIp, ipAddress);
    co_await store->setString(kVpnConfig, config);
}

QCoro::Task<bool> VpnProvider::_connectVpn(QString config)
{
    QPointer<VpnProvider> self(this);
    co_await initWireGuard();
    if (!self)
        co_return false;
    _subscribeToStages();

    std::exception_ptr failure;
    try {
        co_await _tunnel->start(_extractServerAddress(config), config, QString::fromUtf8(settings::providerBundleId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    if (!failure) {
        // Status is set here on success, without waiting for the tunnel's stage signal.
        _status = VpnStatus::connected;
        _errorMessage.clear();
        startHeartbeat();
        Q_EMIT changed();
        co_return true;
    }
    // A refused permission ends the attempt too, so the user can read why and try again.
    _setFailed(describeVpnFailure(VpnStep::startingTunnel, failure), false);
    co_return false;
}

void VpnProvider::_setStopFailed(const std::exception_ptr &error)
{
    // Changed is not emitted here; each caller emits it.
    consoleLine(QStringLiteral("停止 VPN 失败: ") + errorText(error));
    // The interface and its routes are still there: never shown as disconnected. Once the
    // message has been read the status returns to connected, and the next tap tries again.
    _tunnelLeftUp = true;
    const VpnFailureText failure = describeVpnFailure(VpnStep::stoppingTunnel, error);
    _status = VpnStatus::failed;
    _errorMessage = failure.text;
    // The stoppingTunnel failure always carries general, so this resets the kind to general.
    _errorType = failure.type.value_or(_errorType);
    _failedAt = Clock::now();
}

void VpnProvider::_returnFromFailed()
{
    // Changed is not emitted here either; callers emit it.
    _errorMessage.clear();
    _failedAt.reset();
    if (!_tunnelLeftUp) {
        _status = VpnStatus::disconnected;
        return;
    }
    _status = VpnStatus::connected;
    // The session the heartbeat keeps alive is still ours (a kick stops the heartbeat for good).
    _heartbeat->resume();
}

QCoro::Task<> VpnProvider::disconnect()
{
    QPointer<VpnProvider> self(this);
    ++_disconnectsRunning;
    // The guard runs on every exit, including the rethrow and the early returns, so a connect
    // waiting on disconnectEnded is always woken.
    const auto ended = qScopeGuard([self] {
        if (!self)
            return;
        --self->_disconnectsRunning;
        Q_EMIT self->disconnectEnded();
    });
    // The tunnel is stopped before anything else, so a failed stop leaves the session and the keys
    // intact.
    const std::exception_ptr stopFailure = (co_await outcomeOf(_tunnel->stop())).failure;
    if (!self)
        co_return;
    if (stopFailure) {
        // The session on the server and the stored keys stay until the tunnel is really down.
        _setStopFailed(stopFailure);
        Q_EMIT changed();
        // Rethrown so the awaiting caller sees the failure; disconnectAsync logs it.
        std::rethrow_exception(stopFailure);
    }
    _tunnelLeftUp = false;

    // The heartbeat is stopped before the device is deleted, so no beat follows for a deleted
    // device.
    stopHeartbeat();
    _wasKicked = false;

    PreferenceStore *store = _prefs();
    const auto deviceId = co_await store->getInt(kDeviceId);
    if (!self)
        co_return;
    // With no stored id the server is not called. A failed delete is only logged, and the keys are
    // removed anyway.
    if (deviceId) {
        std::exception_ptr deleteFailure;
        try {
            co_await _deviceService->deleteDevice(*deviceId);
        } catch (...) {
            deleteFailure = std::current_exception();
        }
        if (!self)
            co_return;
        if (deleteFailure)
            consoleLine(QStringLiteral("❌ 删除设备失败: ") + errorText(deleteFailure));
        else
            consoleLine(QStringLiteral("✅ 设备已删除，IP 已释放"));
    }

    // "device_name" stays: the next connection registers under the same name.
    co_await removeKeys(store, sessionKeys(false));
    if (!self)
        co_return;
    _speedTest()->reset();
    _status = VpnStatus::disconnected;
    _errorMessage.clear();
    Q_EMIT changed();
}

QCoro::Task<> VpnProvider::clearCache()
{
    QPointer<VpnProvider> self(this);
    // All four keys go, the device name included. The tunnel and the server session are not
    // touched.
    co_await removeKeys(_prefs(), sessionKeys(true));
    if (!self)
        co_return;
    stopHeartbeat();
    _status = VpnStatus::disconnected;
    _errorMessage.clear();
    Q_EMIT changed();
}

void VpnProvider::resetToDisconnected()
{
    // When a failed stop left the tunnel up, this leads to connected rather than disconnected. It
    // also resets the kind, unlike checkFailedTimeout.
    _returnFromFailed();
    _errorType = VpnErrorType::general;
    Q_EMIT changed();
}

void VpnProvider::resetError()
{
    // Only the message and kind are cleared; the status stays as it is.
    _errorMessage.clear();
    _errorType = VpnErrorType::general;
    Q_EMIT changed();
}

void VpnProvider::checkFailedTimeout()
{
    // Unstamped failures (tunnel init or start) never time out here.
    if (_status != VpnStatus::failed || !_failedAt)
        return;
    // secsTo counts whole seconds, so a failure checked 29 s later stays and one checked 30 s
    // later leaves.
    if (_failedAt->secsTo(Clock::now()) < kFailedReturnSeconds)
        return;
    _returnFromFailed();
    Q_EMIT changed();
}

// ---- heartbeat and forced log-out -----------------------------------------------------------

void VpnProvider::startHeartbeat() { _heartbeat->start(_deviceName); }

void VpnProvider::stopHeartbeat() { _heartbeat->stop(); }

void VpnProvider::beatNow() { _heartbeat->beatNow(); }

QCoro::Task<> VpnProvider::refreshStage()
{
    // Before initialisation there is no tunnel to ask. A connect under way owns the status.
    if (!_wireGuardInitialized || _status == VpnStatus::connecting)
        co_return;
    QPointer<VpnProvider> self(this);
    QString current;
    try {
        current = co_await _queryStage();
    } catch (...) {
        if (self)
            consoleLine(QStringLiteral("⏰ stage 超时或失败: ") + errorText(std::current_exception()));
        co_return;
    }
    // A connect may have begun during the query.
    if (!self || _status == VpnStatus::connecting)
        co_return;
    const bool up = current == stage::connected;
    // Only connected and disconnected stages are followed, and only when they disagree. For
    // example, status connected with the stage disconnected goes through _onStage and may emit
    // connectionLost.
    if ((up || current == stage::disconnected) && up != (_status == VpnStatus::connected))
        _onStage(current);
}

QCoro::Task<> VpnProvider::_onDeviceKicked()
{
    QPointer<VpnProvider> self(this);
    const std::exception_ptr stopFailure = (co_await outcomeOf(_tunnel->stop())).failure;
    if (!self)
        co_return;
    // The server has dropped this device: its session and its key are gone whatever the tunnel
    // does, so the account's side ends here.
    co_await removeKeys(_prefs(), sessionKeys(true));
    if (!self)
        co_return;
    _wasKicked = true;
    if (stopFailure) {
        // The tunnel is still up and shown so; no session is left for a heartbeat to keep.
        stopHeartbeat();
        // _setStopFailed leaves `failed` for connected, but with the heartbeat stopped, no beat
        // resumes for the dropped session.
        _setStopFailed(stopFailure);
    } else {
        _status = VpnStatus::disconnected;
        // Disconnected rather than failed, and with no failedAt, so the kick message stays until
        // something clears it.
        _errorMessage = failureText(VpnFailure::kicked);
    }
    Q_EMIT changed();
}

// ---- QML entry points -----------------------------------------------------------------------

void VpnProvider::initializeVpnAsync() { tasks::start(initializeVpn(), QStringLiteral("❌ 恢复 VPN 状态失败: "), errorText); }
// These start the coroutine and return at once; a failure is only logged with its prefix.
void VpnProvider::connectAsync() { tasks::start(connect(), QStringLiteral("❌ 连接 VPN 失败: "), errorText); }
void VpnProvider::disconnectAsync() { tasks::start(disconnect(), QStringLiteral("❌ 断开 VPN 失败: "), errorText); }
void VpnProvider::clearCacheAsync() { tasks::start(clearCache(), QStringLiteral("❌ 清除 VPN 会话失败: "), errorText); }

} // namespace zv

