#pragma once

#include "platform/tasks.h"
#include "platform/wireguard_tunnel.h"

#include <memory>

namespace zv {

// A tunnel that checks the configuration as the real one does and reports the same stages,
// without touching the host. The demo build runs on it; tests steer it.
class SimulatedTunnel : public WireGuardTunnel
{
    Q_OBJECT
public:
    enum class Behaviour { Succeed, Fail, RefusePermission, Hang };

    // How long a start takes by default, so the connecting state is visible in the demo.
    static constexpr int kDefaultStartDelayMs = 300;
    static constexpr int kDefaultStopDelayMs = 100;

    explicit SimulatedTunnel(QObject *parent = nullptr);
    ~SimulatedTunnel() override;

    QCoro::Task<> initialize(QString interfaceName, QString displayName) override;
    QCoro::Task<> start(QString serverAddress, QString config, QString providerBundleId) override;
    QCoro::Task<> stop() override;
    QCoro::Task<QString> stage() override;
    QCoro::Task<std::optional<TransferCounters>> transferCounters() override;

    // Steering.
    void setInitializeBehaviour(Behaviour b) { _initBehaviour = b; }
    void setStartBehaviour(Behaviour b) { _startBehaviour = b; }
    void setStopBehaviour(Behaviour b) { _stopBehaviour = b; }
    void setStageBehaviour(Behaviour b) { _stageBehaviour = b; }
    void setStartDelayMs(int ms) { _startDelayMs = ms; }
    void setStopDelayMs(int ms) { _stopDelayMs = ms; }
    // Pretend the tunnel is already up (as after a restart of the app).
    void setUp(bool up) { _stage = up ? stage::connected : stage::disconnected; }
    // The interface went away without us (another program, a crash of the daemon).
    void dropFromOutside();
    // The counters the tunnel reports while up (they reset when it comes up).
    void setTransferCounters(quint64 received, quint64 sent) { _counters = {received, sent}; }
    // Ends every hung operation with a "cancelled" failure.
    void releaseHung();

    // What the last calls received.
    int initializeCalls() const { return _initializeCalls; }
    int startCalls() const { return _startCalls; }
    int stopCalls() const { return _stopCalls; }
    QString interfaceName() const { return _interface; }
    QString lastServerAddress() const { return _serverAddress; }
    QString lastConfig() const { return _config; }
    QString lastProviderBundleId() const { return _bundleId; }
    QString currentStage() const { return _stage; }

private:
    QCoro::Task<> _behave(Behaviour b, QString what);
    void _setStage(const QString &s);

    Behaviour _initBehaviour = Behaviour::Succeed;
    Behaviour _startBehaviour = Behaviour::Succeed;
    Behaviour _stopBehaviour = Behaviour::Succeed;
    Behaviour _stageBehaviour = Behaviour::Succeed;
    int _startDelayMs = kDefaultStartDelayMs;
    int _stopDelayMs = kDefaultStopDelayMs;
    int _initializeCalls = 0;
    int _startCalls = 0;
    int _stopCalls = 0;
    QString _interface;
    QString _serverAddress;
    QString _config;
    QString _bundleId;
    QString _stage = stage::disconnected;
    TransferCounters _counters;
    tasks::Lifetime _life;
    // Hung calls wait on the current gate; they hold it, so it outlives this object.
    std::shared_ptr<tasks::Gate> _gate;
};

} // namespace zv
