/*
 * Drives a Linux WireGuard tunnel by writing its configuration into a private directory and
 * running wg-quick up or down on that file, directly when root and through pkexec otherwise. The
 * configuration file marks a tunnel as this app's own, and the kernel link (looked up with
 * if_nametoindex) tells whether it is up; a link without the file is never taken down. initialize
 * must succeed before start, stop or stage, because those need the interface name and directory it
 * sets. Start and stop hold a busy flag so they never overlap, and after each await they check a
 * lifetime watch and return quietly if the tunnel object has been destroyed. While connected, a
 * timer polls for the link and resets the stage when it disappears.
 */
#include "platform/wg_quick_tunnel.h"
#include "platform/tool_output.h"

#include "platform/console.h"
#include "platform/wireguard_config.h"

#include <QCoroProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <chrono>
#include <memory>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {
namespace {


// Matches refusal wording from wg-quick, wg or pkexec case-insensitively; this catches a refusal
// whatever exit code the tool returned.
bool mentionsPermission(const QString &text)
{
    return text.contains(QLatin1String("Operation not permitted"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("Permission denied"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("Not authorized"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("Request dismissed"), Qt::CaseInsensitive);
}

// Raises the tunnel's busy flag for the length of a start or stop coroutine and lowers it when
// that coroutine ends, however it ends.
struct BusyGuard
{
    explicit BusyGuard(bool &flag, tasks::Lifetime::Watch alive) : _flag(flag), _alive(std::move(alive)) { _flag = true; }
    ~BusyGuard()
    {
        // The flag lives in the tunnel, so it is written only while the watch says the tunnel's
        // lifetime has not ended; a coroutine that outlives its tunnel must not touch it.
        if (_alive)
            _flag = false;
    }
    bool &_flag;
    tasks::Lifetime::Watch _alive;
};

} // namespace

WgQuickTunnel::WgQuickTunnel(QObject *parent) : WgQuickTunnel(Options{}, parent) {}

WgQuickTunnel::WgQuickTunnel(Options options, QObject *parent)
    : WireGuardTunnel(parent), _options(std::move(options))
{
    // The interval is fixed at construction; a value of 0 or less never starts the timer (see
    // _startWatch).
    _watch.setInterval(_options.watchIntervalMs);
    QObject::connect(&_watch, &QTimer::timeout, this, &WgQuickTunnel::_onWatch);
}

// Ends the lifetime first, so any coroutine still suspended in a process run sees its watch as
// dead when it resumes and returns without touching members.
WgQuickTunnel::~WgQuickTunnel() { _life.end(); }

bool WgQuickTunnel::isValidInterfaceName(const QString &name)
{
    // 15 characters is the Linux interface name limit, and since '/' is excluded the name is also
    // safe as a file name in configPath.
    static const QRegularExpression valid(QStringLiteral("^[a-zA-Z0-9_=+.-]{1,15}$"));
    return valid.match(name).hasMatch();
}

bool WgQuickTunnel::interfaceExists(const QString &name)
{
    // if_nametoindex returns 0 when no interface has that name; an empty name is answered without
    // the call.
    return !name.isEmpty() && if_nametoindex(name.toLocal8Bit().constData()) != 0;
}

QString WgQuickTunnel::configPath() const
{
    // Empty until initialize has set both parts, and callers treat an empty path as "no tunnel of
    // ours".
    if (_dir.isEmpty() || _interface.isEmpty())
        return {};
    return _dir + QLatin1Char('/') + _interface + QStringLiteral(".conf");
}

bool WgQuickTunnel::_asRoot() const { return _options.runAsRoot.value_or(::geteuid() == 0); }

QString WgQuickTunnel::_tool(const QString &configured, const QString &name) const
{
    if (!configured.isEmpty())
        return configured;
    QString found = QStandardPaths::findExecutable(name);
    // Some PATHs leave out the sbin directories where wg-quick is often installed, so the usual
    // system directories are searched as well. An empty result is turned into ToolMissing by _run
    // and _runPrivileged.
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name,
                                               {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"),
                                                QStringLiteral("/bin"), QStringLiteral("/sbin")});
    return found;
}

void WgQuickTunnel::_setStage(const QString &s)
{
    if (_stage == s)
        return;
    _stage = s;
    Q_EMIT stageChanged(s);
}

void WgQuickTunnel::_prepareDir() const
{
    const QByteArray path = QFile::encodeName(_dir);
    // An existing directory is accepted here and checked below like a new one.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        throw TunnelError(TunnelError::Reason::CommandFailed,
                          QStringLiteral("无法创建隧道配置目录: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    struct stat st{};
    // lstat does not follow links, so a symlink or a directory owned by someone else in its place
    // is refused instead of used.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw TunnelError(TunnelError::Reason::CommandFailed, QStringLiteral("隧道配置目录不安全: %1").arg(_dir));
    // Tightens the mode only when it differs from 0700, e.g. a directory left at 0755.
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        throw TunnelError(TunnelError::Reason::CommandFailed, QStringLiteral("无法设置隧道配置目录的权限"));
}

void WgQuickTunnel::_writeConfig(const QString &config) const
{
    const QString path = configPath();
    // Removes a leftover file first, because NewOnly would otherwise fail on it.
    QFile::remove(path);
    QFile file(path);
    // NewOnly: created here, with owner-only permissions, never through a planted link.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw TunnelError(TunnelError::Reason::CommandFailed,
                          QStringLiteral("无法写入隧道配置: %1").arg(file.errorString()));
    const QByteArray data = config.toUtf8();
    // A short write or failed flush leaves no partial file that wg-quick could later read.
    if (file.write(data) != data.size() || !file.flush()) {
        file.close();
        QFile::remove(path);
        throw TunnelError(TunnelError::Reason::CommandFailed, QStringLiteral("无法写入隧道配置"));
    }
}

void WgQuickTunnel::_removeConfig() const
{
    const QString path = configPath();
    // Before initialize the path is empty; nothing is removed then.
    if (!path.isEmpty())
        QFile::remove(path);
}

QCoro::Task<WgQuickTunnel::RunResult> WgQuickTunnel::_run(QString program, QStringList args, int timeoutMs)
{
    if (program.isEmpty())
        throw TunnelError(TunnelError::Reason::ToolMissing, QStringLiteral("未找到 wireguard-tools（wg-quick / wg），请先安装"));
    auto proc = std::make_unique<QProcess>();
    proc->setProcessEnvironment(_options.environment);
    // Only stderr is kept; it feeds the error summary and the permission check.
    proc->setStandardOutputFile(QProcess::nullDevice());
    proc->setStandardInputFile(QProcess::nullDevice());
    const bool started = co_await qCoro(proc.get()).start(program, args);
    if (!started)
        throw TunnelError(TunnelError::Reason::ToolMissing,
                          QStringLiteral("无法运行 %1: %2").arg(QFileInfo(program).fileName(), proc->errorString()));
    const bool finished = co_await qCoro(proc.get()).waitForFinished(std::chrono::milliseconds(timeoutMs));
    if (!finished) {
        // Kills the run and waits up to 2 s so the process is reaped before the error is thrown.
        proc->kill();
        proc->waitForFinished(2000);
        throw TunnelError(TunnelError::Reason::Timeout,
                          QStringLiteral("%1 超时未完成").arg(QFileInfo(program).fileName()));
    }
    RunResult r;
    // A crash or a kill reports -1, which never equals 0 and so always counts as failure.
    r.exitCode = proc->exitStatus() == QProcess::NormalExit ? proc->exitCode() : -1;
    r.stderrText = QString::fromLocal8Bit(proc->readAllStandardError());
    co_return r;
}

QCoro::Task<WgQuickTunnel::RunResult> WgQuickTunnel::_runPrivileged(QString program, QStringList args, int timeoutMs)
{
    if (program.isEmpty())
        throw TunnelError(TunnelError::Reason::ToolMissing, QStringLiteral("未找到 wireguard-tools（wg-quick），请先安装"));
    if (_asRoot()) {
        RunResult direct = co_await _run(program, args, timeoutMs);
        co_return direct;
    }
    const QString pkexec = _tool(_options.pkexec, QStringLiteral("pkexec"));
    if (pkexec.isEmpty())
        throw TunnelError(TunnelError::Reason::PermissionDenied,
                          QStringLiteral("permission denied: 需要管理员权限才能建立隧道，但未找到 pkexec"));
    QStringList pkexecArgs = args;
    // pkexec takes the tool and its arguments as its own, e.g. pkexec /usr/bin/wg-quick up
    // <dir>/wg0.conf.
    pkexecArgs.prepend(program);
    RunResult elevated = co_await _run(pkexec, pkexecArgs, timeoutMs);
    co_return elevated;
}

void WgQuickTunnel::_throwFailure(const QString &what, const RunResult &r) const
{
    const QString summary = summarizeToolErrors(r.stderrText);
    // pkexec answers 126 when the prompt was dismissed and 127 when not authorised.
    const bool refused = (!_asRoot() && (r.exitCode == 126 || r.exitCode == 127)) || mentionsPermission(r.stderrText);
    if (refused)
        throw TunnelError(TunnelError::Reason::PermissionDenied,
                          QStringLiteral("permission denied: 没有建立隧道的权限%1")
                              .arg(summary.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(summary)),
                          r.exitCode);
    throw TunnelError(TunnelError::Reason::CommandFailed,
                      QStringLiteral("%1 失败 (退出码 %2)%3")
                          .arg(what)
                          .arg(r.exitCode)
                          .arg(summary.isEmpty() ? QString() : QStringLiteral(": ") + summary),
                      r.exitCode);
}

QCoro::Task<> WgQuickTunnel::initialize(QString interfaceName, QString displayName)
{
    Q_UNUSED(displayName);
    // The interface is only stored after every check and _prepareDir succeed, so a failed
    // initialize leaves the tunnel uninitialized and later calls throw NotInitialized.
    if (!isValidInterfaceName(interfaceName))
        throw TunnelError(TunnelError::Reason::InvalidInterfaceName,
                          QStringLiteral("无效的接口名称（只允许 1 到 15 个字母、数字或 _=+.-）"));
    if (_tool(_options.wgQuick, QStringLiteral("wg-quick")).isEmpty())
        throw TunnelError(TunnelError::Reason::ToolMissing, QStringLiteral("未找到 wg-quick，请先安装 wireguard-tools"));
    _dir = _options.configDir.isEmpty()
             ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/zelvory-vpn")
             : _options.configDir;
    _prepareDir();
    _interface = interfaceName;
    co_return;
}

QCoro::Task<> WgQuickTunnel::start(QString serverAddress, QString config, QString providerBundleId)
{
    // wg-quick reads the endpoint from the configuration itself; the bundle id is for other platforms.
    Q_UNUSED(serverAddress);
    Q_UNUSED(providerBundleId);
    if (_interface.isEmpty())
        throw TunnelError(TunnelError::Reason::NotInitialized, QStringLiteral("隧道尚未初始化"));
    // Refuses a second start or stop while one is still awaiting a process, since both write the
    // same file and link.
    if (_busy)
        throw TunnelError(TunnelError::Reason::CommandFailed, QStringLiteral("隧道正在启动或停止，请稍候"));
    // wg-quick runs hook lines through a root shell; a configuration from outside never gets that far.
    checkTunnelConfig(config);

    const auto alive = _life.watch();
    BusyGuard busy(_busy, alive);
    const QString wgQuick = _tool(_options.wgQuick, QStringLiteral("wg-quick"));
    _prepareDir();

    if (interfaceExists(_interface)) {
        // An existing link with no config file of ours belongs to something else and is left
        // alone.
        if (!QFile::exists(configPath()))
            throw TunnelError(TunnelError::Reason::CommandFailed,
                              QStringLiteral("网络接口 %1 已存在，可能被其他程序占用").arg(_interface));
        // Our own tunnel from an earlier run: take it down before bringing the new one up.
        _watch.stop();
        co_await _runPrivileged(wgQuick, QStringList(QStringLiteral("down")) << configPath(), _options.commandTimeoutMs);
        // Every await is followed by this check: once the tunnel is destroyed no member may be
        // read.
        if (!alive)
            co_return;
    }

    _setStage(stage::connecting);
    _writeConfig(config);
    consoleLine(QStringLiteral("🔐 wg-quick up %1").arg(_interface));
    RunResult r;
    std::exception_ptr failure;
    // The failure is held instead of thrown at once so cleanup below can await first; co_await is
    // not allowed inside a catch handler.
    try {
        r = co_await _runPrivileged(wgQuick, QStringList(QStringLiteral("up")) << configPath(), _options.commandTimeoutMs);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure || r.exitCode != 0) {
        // wg-quick removes what it added when it fails; a killed run may have left the link.
        if (interfaceExists(_interface)) {
            try {
                co_await _runPrivileged(wgQuick, QStringList(QStringLiteral("down")) << configPath(), _options.commandTimeoutMs);
            } catch (...) {
            }
            if (!alive)
                co_return;
        }
        // The file holds the private key, so it goes after any failed start.
        _removeConfig();
        bool permission = false;
        try {
            if (failure)
                std::rethrow_exception(failure);
            _throwFailure(QStringLiteral("wg-quick up"), r);
        } catch (const TunnelError &e) {
            permission = e.reason == TunnelError::Reason::PermissionDenied;
            // Listeners get denied as a signal, while the stored stage becomes disconnected so
            // that stage() and later calls see a stopped tunnel.
            _setStage(permission ? stage::denied : stage::disconnected);
            if (permission)
                _stage = stage::disconnected;
            throw;
        }
    }
    _setStage(stage::connected);
    _startWatch();
}

QCoro::Task<> WgQuickTunnel::stop()
{
    if (_interface.isEmpty())
        throw TunnelError(TunnelError::Reason::NotInitialized, QStringLiteral("隧道尚未初始化"));
    if (_busy)
        throw TunnelError(TunnelError::Reason::CommandFailed, QStringLiteral("隧道正在启动或停止，请稍候"));
    const auto alive = _life.watch();
    _watch.stop();
    // No file means nothing of ours to take down; the busy flag is not raised for this quick exit.
    if (!QFile::exists(configPath())) {
        // Nothing of ours is up (an interface of this name without our file is not ours to remove).
        _setStage(stage::disconnected);
        co_return;
    }
    BusyGuard busy(_busy, alive);
    _setStage(stage::disconnecting);
    consoleLine(QStringLiteral("🔐 wg-quick down %1").arg(_interface));
    RunResult r;
    std::exception_ptr failure;
    try {
        r = co_await _runPrivileged(_tool(_options.wgQuick, QStringLiteral("wg-quick")), QStringList(QStringLiteral("down")) << configPath(),
                                    _options.commandTimeoutMs);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // A failed down with the link already gone still counts as stopped and falls through to
    // cleanup without an error.
    if ((failure || r.exitCode != 0) && interfaceExists(_interface)) {
        // Still up: keep the file so that a later stop can take it down.
        _setStage(stage::connected);
        _startWatch();
        if (failure)
            std::rethrow_exception(failure);
        _throwFailure(QStringLiteral("wg-quick down"), r);
    }
    _removeConfig();
    _setStage(stage::disconnected);
}

QCoro::Task<std::optional<TransferCounters>> WgQuickTunnel::transferCounters()
{
    // Counters are reported only for a tunnel this app brought up.
    if (_interface.isEmpty() || !QFile::exists(configPath()))
        co_return std::nullopt;
    co_return readInterfaceCounters(_interface);
}

QCoro::Task<QString> WgQuickTunnel::stage()
{
    if (_interface.isEmpty())
        throw TunnelError(TunnelError::Reason::NotInitialized, QStringLiteral("隧道尚未初始化"));
    // During start or stop the cached stage is answered without running anything.
    if (_busy)
        co_return QString(_stage); // a copy: GCC 12 moves from a member named in co_return
    const auto alive = _life.watch();
    const bool ours = QFile::exists(configPath());
    if (!ours || !interfaceExists(_interface)) {
        if (ours)
            _removeConfig(); // the tunnel is gone; its key need not stay on disk
        _stage = stage::disconnected;
        co_return QString(_stage); // a copy: GCC 12 moves from a member named in co_return
    }
    const RunResult r = co_await _run(_tool(_options.wg, QStringLiteral("wg")), QStringList(QStringLiteral("show")) << _interface,
                                      _options.queryTimeoutMs);
    if (!alive)
        co_return stage::disconnected;
    // Without root `wg show` may not read the device; the link we created is still there.
    const bool up = r.exitCode == 0 || (mentionsPermission(r.stderrText) && interfaceExists(_interface));
    // A successful query also restarts the watch, e.g. for a tunnel found up after the app
    // restarted.
    _stage = up ? stage::connected : stage::disconnected;
    if (up)
        _startWatch();
    co_return QString(_stage); // a copy: GCC 12 moves from a member named in co_return
}

void WgQuickTunnel::_startWatch()
{
    if (_options.watchIntervalMs > 0)
        _watch.start();
}

void WgQuickTunnel::_onWatch()
{
    // A start or stop in progress removes and adds the link itself, so its gaps are not taken as a
    // lost tunnel.
    if (_busy || interfaceExists(_interface))
        return;
    // The link vanished outside this app: stop polling, remove the key file and report
    // disconnected.
    _watch.stop();
    _removeConfig();
    _setStage(stage::disconnected);
}

} // namespace zv
