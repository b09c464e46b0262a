/*
 * Simulates a WireGuard tunnel in memory. Each operation first runs its steered Behaviour through
 * _behave, then moves the stage through the same names the real tunnel emits, with optional sleeps
 * in between. A Lifetime watch taken at entry lets coroutines that resume after destruction return
 * without touching members. A shared Gate holds Hang calls until releaseHung opens it.
 */
#include "platform/simulated_tunnel.h"

#include "platform/console.h"
#include "platform/wireguard_config.h"

#include <QCoroTimer>
#include <QRegularExpression>
#include <chrono>

namespace zv {

SimulatedTunnel::SimulatedTunnel(QObject *parent) : WireGuardTunnel(parent), _gate(std::make_shared<tasks::Gate>()) {}

SimulatedTunnel::~SimulatedTunnel()
{
    // The lifetime ends first, so the hung calls released next find alive false and leave the
    // stage alone while they throw.
    _life.end();
    releaseHung();
}

void SimulatedTunnel::releaseHung()
{
    // Waiters resume from the event loop; each holds the old gate until then.
    _gate->open();
    // A fresh closed gate means calls that hang after this wait again instead of passing straight
    // through.
    _gate = std::make_shared<tasks::Gate>();
}

void SimulatedTunnel::_setStage(const QString &s)
{
    _stage = s;
    Q_EMIT stageChanged(s);
}

void SimulatedTunnel::dropFromOutside()
{
    if (_stage != stage::disconnected)
        _setStage(stage::disconnected);
}

QCoro::Task<> SimulatedTunnel::_behave(Behaviour b, QString what)
{
    switch (b) {
    case Behaviour::Succeed:
        co_return;
    case Behaviour::Fail:
        throw TunnelError(TunnelError::Reason::CommandFailed, QStringLiteral("模拟隧道%1失败").arg(what), 1);
    case Behaviour::RefusePermission:
        throw TunnelError(TunnelError::Reason::PermissionDenied,
                          QStringLiteral("permission denied: 用户拒绝了 VPN 授权（模拟）"), 126);
    // Waits until releaseHung or the destructor opens the gate, then fails as cancelled; a hung
    // call never succeeds.
    case Behaviour::Hang: {
        co_await tasks::wait(_gate);
        throw TunnelError(TunnelError::Reason::Cancelled, QStringLiteral("模拟隧道%1已取消").arg(what));
    }
    }
}

QCoro::Task<> SimulatedTunnel::initialize(QString interfaceName, QString displayName)
{
    Q_UNUSED(displayName);
    ++_initializeCalls;
    // Accepts 1 to 15 of these characters, so "wg0" passes and a 16-character name is refused
    // before the behaviour runs; the call is still counted.
    static const QRegularExpression valid(QStringLiteral("^[a-zA-Z0-9_=+.-]{1,15}$"));
    if (!valid.match(interfaceName).hasMatch())
        throw TunnelError(TunnelError::Reason::InvalidInterfaceName, QStringLiteral("无效的接口名称"));
    co_await _behave(_initBehaviour, QStringLiteral("初始化"));
    _interface = interfaceName;
}

QCoro::Task<> SimulatedTunnel::start(QString serverAddress, QString config, QString providerBundleId)
{
    ++_startCalls;
    const auto alive = _life.watch();
    if (_interface.isEmpty())
        throw TunnelError(TunnelError::Reason::NotInitialized, QStringLiteral("隧道尚未初始化"));
    // Recorded before the config check, so the last* getters show what a rejected start received.
    _serverAddress = serverAddress;
    _config = config;
    _bundleId = providerBundleId;
    checkTunnelConfig(config);

    _setStage(stage::connecting);
    if (_startDelayMs > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(_startDelayMs));
    if (!alive)
        co_return;
    try {
        co_await _behave(_startBehaviour, QStringLiteral("启动"));
    } catch (const TunnelError &e) {
        // A refusal is announced as denied, then the stage falls back to disconnected without a
        // second signal. Listeners therefore see denied while stage() reports disconnected.
        if (alive && e.reason == TunnelError::Reason::PermissionDenied) {
            _setStage(stage::denied);
            _stage = stage::disconnected;
        } else if (alive) {
            _setStage(stage::disconnected);
        }
        throw;
    }
    if (!alive)
        co_return;
    _setStage(stage::connected);
}

QCoro::Task<> SimulatedTunnel::stop()
{
    ++_stopCalls;
    const auto alive = _life.watch();
    // Stopping a tunnel that is already stopped succeeds without running the stop behaviour.
    if (_stage == stage::disconnected)
        co_return;
    // Runs before any stage change, so a failing or hung stop leaves the stage as it was.
    co_await _behave(_stopBehaviour, QStringLiteral("停止"));
    if (!alive)
        co_return;
    _setStage(stage::disconnecting);
    if (_stopDelayMs > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(_stopDelayMs));
    if (!alive)
        co_return;
    _setStage(stage::disconnected);
}

QCoro::Task<std::optional<TransferCounters>> SimulatedTunnel::transferCounters()
{
    if (_stage != stage::connected)
        co_return std::nullopt;
    co_return _counters;
}

QCoro::Task<QString> SimulatedTunnel::stage()
{
    // The query itself can be steered to fail or hang.
    co_await _behave(_stageBehaviour, QStringLiteral("状态查询"));
    co_return QString(_stage); // a copy: GCC 12 moves from a member named in co_return
}

} // namespace zv

