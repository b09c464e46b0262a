#include "providers/vpn_provider.h"

#include "services/app_context.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/wireguard_tunnel.h"
#include "providers/auth_provider.h"
#include "services/device_service.h"
#include "services/http_client.h"
#include "services/speed_test_service.h"
#include "zelvory/settings.h"

#include <QCoroSignal>
#include <QScopeGuard>
#include <QTimer>
#include <chrono>
#include <memory>
#include <utility>

namespace zv {
namespace {

const QString kToken = QStringLiteral("token");
const QString kVpnConfig = QStringLiteral("vpn_config");
const QString kDeviceId = QStringLiteral("device_id");
const QString kVpnIp = QStringLiteral("vpn_ip");
const QString kDeviceName = QStringLiteral("device_name");
const QString kGeneral = QStringLiteral("general");
const QString kPaidExpired = QStringLiteral("paid_expired");
const QString kKickedText = QStringLiteral("您的账号已在其他设备登录");
const QString kPermissionText = QStringLiteral("VPN 权限被拒绝，请在系统设置中授予权限");
const QString kStopFailedText = QStringLiteral("断开 VPN 失败，请重试");

QString kindName(HttpErrorKind kind)
{
    switch (kind) {
    case HttpErrorKind::ConnectionTimeout: return QStringLiteral("connectionTimeout");
    case HttpErrorKind::SendTimeout: return QStringLiteral("sendTimeout");
    case HttpErrorKind::ReceiveTimeout: return QStringLiteral("receiveTimeout");
    case HttpErrorKind::BadCertificate: return QStringLiteral("badCertificate");
    case HttpErrorKind::BadResponse: return QStringLiteral("badResponse");
    case HttpErrorKind::Cancelled: return QStringLiteral("cancel");
    case HttpErrorKind::ConnectionError: return QStringLiteral("connectionError");
    case HttpErrorKind::Unknown: return QStringLiteral("unknown");
    }
    return {};
}

// Starts a task nobody waits for; its failure becomes one console line.
void detach(QCoro::Task<> task, QString failureLine)
{
    [](QCoro::Task<> t, QString line) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            consoleLine(line + errorText(std::current_exception()));
        }
    }(std::move(task), std::move(failureLine));
}

QCoro::Task<std::optional<TransferCounters>> readTunnelCounters(QPointer<WireGuardTunnel> tunnel)
{
    if (!tunnel)
        co_return std::nullopt;
    co_return co_await tunnel->transferCounters();
}

QCoro::Task<> removeKeys(PreferenceStore *store, QStringList keys)
{
    for (const QString &key : keys)
        co_await store->remove(key);
}

// Counts a background task for as long as it runs.
struct TaskCount
{
    explicit TaskCount(QObject *owner, int &count) : _owner(owner), _count(count) { ++_count; }
    ~TaskCount()
    {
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

// Lets a wait on a task end after a time-out while the task itself runs on.
class TaskLatch : public QObject
{
    Q_OBJECT
public:
    void release()
    {
        done = true;
        Q_EMIT released();
    }
    bool done = false;
    QString value;
    std::exception_ptr error;

Q_SIGNALS:
    void released();
};

VpnProvider::VpnProvider(QObject *parent) : VpnProvider(Dependencies{}, parent) {}

VpnProvider::VpnProvider(Dependencies deps, QObject *parent)
    : QObject(parent)
    , _store(deps.store)
    , _speedTestService(deps.speedTest)
    , _deviceService(new DeviceService(deps.api, deps.store, this))
    , _tunnel(deps.tunnel ? deps.tunnel : createWireGuardTunnel(this))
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

QCoro::Task<QString> VpnProvider::_initializeTunnel()
{
    QPointer<VpnProvider> self(this);
    std::exception_ptr failure;
    try {
        co_await _tunnel->initialize(kInterfaceName, kDisplayName);
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = failure ? errorText(failure) : QString();
    if (!self)
        co_return text;
    if (failure) {
        consoleLine(QStringLiteral("❌ WireGuard 初始化失败: ") + text);
        co_return text;
    }
    if (!std::exchange(_wireGuardInitialized, true))
        consoleLine(QStringLiteral("✅ WireGuard 初始化成功"));
    co_return QString();
}

QCoro::Task<QString> VpnProvider::_queryStage()
{
    auto latch = std::make_shared<TaskLatch>();
    [](QCoro::Task<QString> task, std::shared_ptr<TaskLatch> l) -> QCoro::Task<> {
        try {
            l->value = co_await std::move(task);
        } catch (...) {
            l->error = std::current_exception();
        }
        l->release();
    }(_tunnel->stage(), latch);
    if (!latch->done) {
        const auto released = co_await qCoro(latch.get(), &TaskLatch::released,
                                             std::chrono::milliseconds(_stageQueryTimeoutMs));
        if (!released)
            throw AppError(QStringLiteral("%1 毫秒内没有回答").arg(_stageQueryTimeoutMs));
    }
    if (latch->error)
        std::rethrow_exception(latch->error);
    co_return latch->value;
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
            current = stage::disconnected;
        }
        if (!self)
            co_return;

        if (current == stage::connected) {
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
            if (!_deviceName.isEmpty() && _status == VpnStatus::connected)
                startHeartbeat();
            Q_EMIT changed();
        } else {
            _status = VpnStatus::disconnected;
            Q_EMIT changed();
        }
    } catch (...) {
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
        detach(_onVpnConnected(), QStringLiteral("❌ 刷新账号信息失败: "));
        Q_EMIT changed();
    } else if (s == stage::disconnected) {
        const bool lost = _status == VpnStatus::connected && _disconnectsRunning == 0 && !_endingSession;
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
    TaskCount running(this, _backgroundTasks);
    if (QPointer<AuthProvider> auth = _authProvider)
        co_await auth->fetchUserInfo();
}

QString VpnProvider::_extractServerAddress(const QString &config)
{
    static const QString marker = QStringLiteral("Endpoint = ");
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
    if (_status == VpnStatus::connected) {
        disconnectAsync();
        co_return;
    }

    const auto token = co_await _prefs()->getString(kToken);
    if (!self)
        co_return;
    if (!token || token->isEmpty()) {
        _status = VpnStatus::failed;
        _errorMessage = QStringLiteral("请先登录");
        _failedAt = Clock::now();
        Q_EMIT changed();
        co_return;
    }

    _status = VpnStatus::connecting;
    _errorMessage.clear();
    Q_EMIT changed();

    // The tunnel must be able to come up (its service answers) before the server hands out a
    // session for it: a tunnel that cannot start leaves nothing behind on the server.
    const QString notReady = co_await _initializeTunnel();
    if (!self)
        co_return;
    if (!notReady.isEmpty()) {
        _setFailedFromTunnel(notReady, QString());
        co_return;
    }

    QString config;
    std::exception_ptr failure;
    try {
        const QString name = co_await _deviceService->getDeviceName();
        if (!self)
            co_return;
        _deviceName = name;
        const DeviceRegisterResponse session = co_await _deviceService->registerDevice(name);
        if (!self)
            co_return;
        co_await _saveConfig(session.config, session.deviceId, session.ipAddress);
        config = session.config;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        _setFailedFromConnect(failure);
        co_return;
    }
    co_await _connectVpn(config);
}

void VpnProvider::_setFailedFromConnect(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HttpError &e) {
        const int status = e.response ? e.response->statusCode : 0;
        const QString detail = e.response ? e.response->detail() : QString();
        _errorType = kGeneral;
        if (status == 403) {
            if (detail.contains(QStringLiteral("付费到期")) || detail.contains(QStringLiteral("会员已到期"))) {
                _errorMessage = QStringLiteral("连接失败，请稍后再试");
                _errorType = kPaidExpired;
            } else {
                _errorMessage = detail;
            }
        } else if (status == 401) {
            _errorMessage = QStringLiteral("登录已过期，请重新登录");
        } else if (status == 400) {
            _errorMessage = detail.isEmpty() ? QStringLiteral("请求参数错误") : detail;
        } else {
            _errorMessage = e.message.isEmpty() ? QStringLiteral("网络连接失败，请检查网络") : e.message;
        }
    } catch (const std::exception &e) {
        _errorMessage = errorText(e); // errorType stays as it was
    } catch (...) {
        _errorMessage = QStringLiteral("未知错误");
    }
    _status = VpnStatus::failed;
    _failedAt = Clock::now();
    Q_EMIT changed();
}

QCoro::Task<> VpnProvider::_saveConfig(QString config, qint64 deviceId, QString ipAddress)
{
    PreferenceStore *store = _prefs();
    co_await store->setString(kVpnConfig, config);
    co_await store->setInt(kDeviceId, deviceId);
    co_await store->setString(kVpnIp, ipAddress);
}

QCoro::Task<> VpnProvider::_connectVpn(QString config)
{
    QPointer<VpnProvider> self(this);
    co_await initWireGuard();
    if (!self)
        co_return;
    _subscribeToStages();

    std::exception_ptr failure;
    try {
        co_await _tunnel->start(_extractServerAddress(config), config, QString::fromUtf8(settings::providerBundleId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        _status = VpnStatus::connected;
        _errorMessage.clear();
        startHeartbeat();
        Q_EMIT changed();
        co_return;
    }
    _setFailedFromTunnel(errorText(failure), QStringLiteral("VPN 连接失败: "));
}

void VpnProvider::_setFailedFromTunnel(const QString &text, const QString &prefix)
{
    // A refused permission ends the attempt too, so the user can read why and try again.
    _status = VpnStatus::failed;
    if (text.contains(QLatin1String("permission")) || text.contains(QLatin1String("PERMISSION")))
        _errorMessage = kPermissionText;
    else
        _errorMessage = prefix + text;
    Q_EMIT changed();
}

void VpnProvider::_setStopFailed(const std::exception_ptr &error)
{
    consoleLine(QStringLiteral("停止 VPN 失败: ") + errorText(error));
    // The interface and its routes are still there: never shown as disconnected. Once the
    // message has been read the status returns to connected, and the next tap tries again.
    _tunnelLeftUp = true;
    _status = VpnStatus::failed;
    _errorMessage = kStopFailedText;
    _errorType = kGeneral;
    _failedAt = Clock::now();
}

void VpnProvider::_returnFromFailed()
{
    _errorMessage.clear();
    _failedAt.reset();
    if (!_tunnelLeftUp) {
        _status = VpnStatus::disconnected;
        return;
    }
    _status = VpnStatus::connected;
    // The session the heartbeat keeps alive is still ours (a kick stops the heartbeat for good).
    if (_heartbeatTimer && !_heartbeatTimer->isActive())
        _heartbeatTimer->start();
}

QCoro::Task<> VpnProvider::disconnect()
{
    QPointer<VpnProvider> self(this);
    TaskCount running(this, _disconnectsRunning);
    std::exception_ptr stopFailure;
    try {
        co_await _tunnel->stop();
    } catch (...) {
        stopFailure = std::current_exception();
    }
    if (!self)
        co_return;
    if (stopFailure) {
        // The session on the server and the stored keys stay until the tunnel is really down.
        _setStopFailed(stopFailure);
        Q_EMIT changed();
        std::rethrow_exception(stopFailure);
    }
    _tunnelLeftUp = false;

    stopHeartbeat();
    _wasKicked = false;

    PreferenceStore *store = _prefs();
    const auto deviceId = co_await store->getInt(kDeviceId);
    if (!self)
        co_return;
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
    _returnFromFailed();
    _errorType = kGeneral;
    Q_EMIT changed();
}

void VpnProvider::resetError()
{
    _errorMessage.clear();
    _errorType = kGeneral;
    Q_EMIT changed();
}

void VpnProvider::checkFailedTimeout()
{
    if (_status != VpnStatus::failed || !_failedAt)
        return;
    if (_failedAt->secsTo(Clock::now()) < kFailedReturnSeconds)
        return;
    _returnFromFailed();
    Q_EMIT changed();
}

// ---- heartbeat and forced log-out -----------------------------------------------------------

void VpnProvider::startHeartbeat()
{
    if (_heartbeatTimer) {
        _heartbeatTimer->stop();
        _heartbeatTimer->deleteLater();
    }
    ++_heartbeatGeneration;
    auto *timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("heartbeatTimer"));
    timer->setInterval(_heartbeatIntervalMs);
    QObject::connect(timer, &QTimer::timeout, this, [this, t = QPointer<QTimer>(timer)] {
        detach(_beat(t, _heartbeatGeneration), QStringLiteral("❌ 心跳异常: "));
    });
    timer->start();
    _heartbeatTimer = timer;
}

void VpnProvider::stopHeartbeat()
{
    ++_heartbeatGeneration;
    if (!_heartbeatTimer)
        return;
    _heartbeatTimer->stop();
    _heartbeatTimer->deleteLater();
    _heartbeatTimer = nullptr;
}

void VpnProvider::beatNow()
{
    if (!isHeartbeatRunning() || _status != VpnStatus::connected)
        return;
    _heartbeatTimer->start();
    detach(_beat(QPointer<QTimer>(_heartbeatTimer), _heartbeatGeneration), QStringLiteral("❌ 心跳异常: "));
}

QCoro::Task<> VpnProvider::refreshStage()
{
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
    if (!self || _status == VpnStatus::connecting)
        co_return;
    const bool up = current == stage::connected;
    if ((up || current == stage::disconnected) && up != (_status == VpnStatus::connected))
        _onStage(current);
}

bool VpnProvider::isHeartbeatRunning() const { return _heartbeatTimer && _heartbeatTimer->isActive(); }

QCoro::Task<> VpnProvider::_beat(QPointer<QTimer> timer, quint64 generation)
{
    if (_status != VpnStatus::connected) {
        if (timer)
            timer->stop();
        co_return;
    }
    TaskCount running(this, _backgroundTasks);
    QPointer<VpnProvider> self(this);
    std::exception_ptr failure;
    try {
        co_await _deviceService->renewDevice(_deviceName);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != _heartbeatGeneration || _endingSession || _status != VpnStatus::connected) {
        // The user disconnected meanwhile, or another beat's answer already ended the session:
        // this answer no longer speaks for a live session.
        consoleLine(QStringLiteral("⚠️ 心跳已停止，忽略本次刷新结果"));
        co_return;
    }
    if (!failure) {
        consoleLine(QStringLiteral("✅ 心跳正常"));
        co_return;
    }

    bool kicked = false;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError &e) {
        consoleLine(QStringLiteral("❌ 心跳失败: type=%1, statusCode=%2")
                        .arg(kindName(e.kind), e.response ? QString::number(e.response->statusCode)
                                                          : QStringLiteral("null")));
        const int status = e.response ? e.response->statusCode : 0;
        if (status == 404 || status == 403) {
            consoleLine(QStringLiteral("❌ 设备已被删除，执行断开"));
            kicked = true;
        } else if (e.kind == HttpErrorKind::ConnectionTimeout || e.kind == HttpErrorKind::ReceiveTimeout) {
            consoleLine(QStringLiteral("⏰ 超时，忽略，等待下次心跳"));
        } else {
            consoleLine(QStringLiteral("❌ 心跳错误: ") + errorText(e));
        }
    } catch (...) {
        consoleLine(QStringLiteral("⚠️ 未知异常: ") + errorText(std::current_exception()));
        kicked = true;
    }
    if (kicked)
        co_await _onDeviceKicked();
}

QCoro::Task<> VpnProvider::_onDeviceKicked()
{
    QPointer<VpnProvider> self(this);
    _endingSession = true;
    const auto ended = qScopeGuard([self] {
        if (self)
            self->_endingSession = false;
    });
    std::exception_ptr stopFailure;
    try {
        co_await _tunnel->stop();
    } catch (...) {
        stopFailure = std::current_exception();
    }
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
        _setStopFailed(stopFailure);
    } else {
        _status = VpnStatus::disconnected;
        _errorMessage = kKickedText;
    }
    Q_EMIT changed();
}

// ---- QML entry points -----------------------------------------------------------------------

void VpnProvider::initializeVpnAsync() { detach(initializeVpn(), QStringLiteral("❌ 恢复 VPN 状态失败: ")); }
void VpnProvider::connectAsync() { detach(connect(), QStringLiteral("❌ 连接 VPN 失败: ")); }
void VpnProvider::disconnectAsync() { detach(disconnect(), QStringLiteral("❌ 断开 VPN 失败: ")); }
void VpnProvider::clearCacheAsync() { detach(clearCache(), QStringLiteral("❌ 清除 VPN 会话失败: ")); }

} // namespace zv

#include "vpn_provider.moc"
