#pragma once

#include "platform/tasks.h"
#include "platform/wireguard_tunnel.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace zv {

// The Linux tunnel: wg-quick on a configuration file in a private directory, run directly when
// the app is root and through pkexec otherwise.
class WgQuickTunnel : public WireGuardTunnel
{
    Q_OBJECT
public:
    // Bounds a wg-quick run; long enough for a person to answer the pkexec password prompt.
    static constexpr int kDefaultCommandTimeoutMs = 120000;
    // `wg show` is local and quick.
    static constexpr int kDefaultQueryTimeoutMs = 5000;
    // While up, how often we look whether the interface still exists (one ioctl, no process).
    static constexpr int kDefaultWatchIntervalMs = 2000;

    struct Options
    {
        QString configDir;  // empty: <runtime dir>/zelvory-vpn
        QString wgQuick;    // empty: found on PATH
        QString wg;         // empty: found on PATH
        QString pkexec;     // empty: found on PATH
        std::optional<bool> runAsRoot; // empty: whether the process is root
        int commandTimeoutMs = kDefaultCommandTimeoutMs;
        int queryTimeoutMs = kDefaultQueryTimeoutMs;
        int watchIntervalMs = kDefaultWatchIntervalMs;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    };

    explicit WgQuickTunnel(QObject *parent = nullptr);
    explicit WgQuickTunnel(Options options, QObject *parent = nullptr);
    ~WgQuickTunnel() override;

    QCoro::Task<> initialize(QString interfaceName, QString displayName) override;
    QCoro::Task<> start(QString serverAddress, QString config, QString providerBundleId) override;
    QCoro::Task<> stop() override;
    QCoro::Task<QString> stage() override;
    QCoro::Task<std::optional<TransferCounters>> transferCounters() override;

    static bool isValidInterfaceName(const QString &name);
    static bool interfaceExists(const QString &name);

    QString interfaceName() const { return _interface; }
    QString configPath() const;
    bool isWatching() const { return _watch.isActive(); }

private:
    struct RunResult
    {
        int exitCode = -1;
        QString stderrText;
    };
    // Runs a privileged tool (directly as root, else through pkexec).
    QCoro::Task<RunResult> _runPrivileged(QString program, QStringList args, int timeoutMs);
    QCoro::Task<RunResult> _run(QString program, QStringList args, int timeoutMs);
    [[noreturn]] void _throwFailure(const QString &what, const RunResult &r) const;
    void _prepareDir() const;
    void _writeConfig(const QString &config) const;
    void _removeConfig() const;
    void _setStage(const QString &s);
    void _startWatch();
    void _onWatch();
    QString _tool(const QString &configured, const QString &name) const;
    bool _asRoot() const;

    Options _options;
    QString _interface;
    QString _dir;
    QString _stage = stage::disconnected;
    bool _busy = false;
    QTimer _watch;
    tasks::Lifetime _life;
};

} // namespace zv
