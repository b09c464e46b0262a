/*
 * Runs a privileged service that keeps at most one WireGuard tunnel for local clients that talk
 * newline-delimited JSON over a local socket. start prepares an owner-only state directory,
 * handles tunnels left by an earlier run, then listens. Each accepted socket becomes a
 * TunnelConnection: _pump cuts its bytes into lines, _handleLine checks them, and the _serve
 * coroutine dispatches to _up, _down or _status. The optional _tunnel records the interface, owner
 * uid, start time and stage, while _operating lets only one up or down run at a time. Peer uids
 * decide ownership, uid 0 may act on any tunnel, and two timers take the tunnel down once its
 * owner has gone or forget it once its link has vanished.
 */
#include "tunneld/tunnel_service.h"
#include "platform/tool_output.h"

#include "platform/interface_counters.h"
#include "platform/wireguard_config.h"

#include <QCoroProcess>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

namespace proto = tunnelproto;

namespace {

// Replies queued for a client that does not read: past this we stop reading its requests.
constexpr qint64 kMaxPendingWriteBytes = 256 * 1024;
// The only environment wg-quick and wg see: no $PATH or locale of whoever started us.
const QString kToolPath = QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin");

namespace stageName {
// Stage names used in replies and pushed events; _statusFields maps each Stage value to one of
// these.
const QString connected = QStringLiteral("connected");
const QString connecting = QStringLiteral("connecting");
const QString disconnecting = QStringLiteral("disconnecting");
const QString disconnected = QStringLiteral("disconnected");
} // namespace stageName

// Builds the common error reply: ok false, a machine-readable code and a human-readable message.
// The request id is added later by withId in _handleLine or by _serve.
QJsonObject failure(const char *code, const QString &message)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), QString::fromLatin1(code)},
                       {QStringLiteral("message"), message}};
}

// Shared by the notOwner replies of _down and _status.
QString notOwnerText() { return QStringLiteral("VPN 隧道属于另一位用户，无权操作"); }


// Milliseconds since the epoch, stored in Tunnel::since and in the owner record that _recover
// reads back.
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Creates the missing directories above a path readable by everyone (our umask is 077): other
// users must reach the socket, and the state directory's own mode is set separately.
void makeParents(const QString &path)
{
    // The recursion stops at the root or at the first ancestor that exists. For example, if only
    // /run exists, /run/a/b/sock creates /run/a first and then /run/a/b. The chmod reapplies 0755
    // because the umask strips bits from mkdir's mode. Failures are ignored here; a later listen
    // or lstat reports them.
    const QString parent = QFileInfo(path).absolutePath();
    if (parent == QLatin1String("/") || QFileInfo::exists(parent))
        return;
    makeParents(parent);
    const QByteArray p = QFile::encodeName(parent);
    if (::mkdir(p.constData(), 0755) == 0)
        ::chmod(p.constData(), 0755);
}

} // namespace

// One client connection: its peer's credentials, its line buffer and whether it is being served.
class TunnelConnection : public QObject
{
public:
    // Reparents the socket so that deleting the connection also deletes its socket. lineTimer is
    // single-shot and is only started and stopped by _pump.
    TunnelConnection(QLocalSocket *socket, uid_t uid, pid_t pid, QObject *parent)
        : QObject(parent), socket(socket), uid(uid), pid(pid)
    {
        socket->setParent(this);
        lineTimer.setSingleShot(true);
    }

    // Drops the message silently unless the socket is connected. Written bytes queue in the
    // socket, and _pump stops reading while more than kMaxPendingWriteBytes are queued.
    void send(const QJsonObject &message)
    {
        if (socket->state() == QLocalSocket::ConnectedState)
            socket->write(proto::encode(message));
    }
    // Sets closing before disconnecting, so that _pump stops reading and _setStage and
    // _ownerConnected already ignore this connection.
    void sendAndClose(const QJsonObject &message)
    {
        send(message);
        closing = true;
        socket->disconnectFromServer();
    }

    QLocalSocket *socket;
    uid_t uid;
    pid_t pid;
    // Holds the bytes of a line that is still incomplete; _pump never lets it grow past
    // proto::kMaxLineBytes through its reads.
    proto::LineReader reader;
    // Set only after a hello with a matching version; every other op is refused until then.
    bool hello = false;
    // True while a request's coroutine runs, so each connection has at most one request in flight
    // and _pump reads nothing more meanwhile.
    bool working = false;
    // Marks a connection being torn down: it is no longer read and no longer counts as its owner
    // being present.
    bool closing = false;
    // Fires when the hello or a started line takes longer than lineTimeoutMs.
    QTimer lineTimer;
};

// The grace timer is single-shot and restarted by _checkOrphan. The watch timer repeats every
// watchMs but is only started while a tunnel is up.
TunnelService::TunnelService(Options options, QObject *parent) : QObject(parent), _options(std::move(options))
{
    _grace.setSingleShot(true);
    connect(&_grace, &QTimer::timeout, this, &TunnelService::_onGraceExpired);
    _watch.setInterval(_options.watchMs);
    connect(&_watch, &QTimer::timeout, this, &TunnelService::_onWatch);
    connect(&_server, &QLocalServer::newConnection, this, &TunnelService::_onNewConnection);
}

// Ending the lifetime makes every watch taken by a coroutine report false, so coroutines that
// resume after destruction leave the members alone.
TunnelService::~TunnelService() { _life.end(); }

bool TunnelService::isValidInterfaceName(const QString &name)
{
    // What wg-quick accepts as a configuration file's base name; it also becomes our file name.
    static const QRegularExpression valid(QStringLiteral("^[a-zA-Z0-9_=+.-]{1,15}$"));
    // The 15-character limit matches the kernel's interface name size (16 bytes including the
    // terminator). The character class would also accept "." and "..", so these two are refused
    // separately.
    return valid.match(name).hasMatch() && name != QLatin1String(".") && name != QLatin1String("..");
}

bool TunnelService::interfaceExists(const QString &name)
{
    // if_nametoindex returns 0 when no interface has that name; an empty name is refused before
    // the call.
    return !name.isEmpty() && if_nametoindex(name.toLocal8Bit().constData()) != 0;
}

// Writes one UTF-8 line per call to stderr.
void TunnelService::_log(const QString &line) const
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

QString TunnelService::_configPath(const QString &interface) const
{
    // Configuration and owner record are both named after the interface, for example
    // stateDir/wg0.conf and stateDir/wg0.owner, which lets _recover pair them.
    return _options.stateDir + QLatin1Char('/') + interface + QStringLiteral(".conf");
}

QString TunnelService::_recordPath(const QString &interface) const
{
    return _options.stateDir + QLatin1Char('/') + interface + QStringLiteral(".owner");
}

bool TunnelService::_prepareStateDir(QString *error) const
{
    const QFileInfo info(_options.stateDir);
    // A relative path would depend on the working directory, so it is refused.
    if (!info.isAbsolute()) {
        *error = QStringLiteral("状态目录必须是绝对路径: %1").arg(_options.stateDir);
        return false;
    }
    makeParents(_options.stateDir);
    const QByteArray path = QFile::encodeName(_options.stateDir);
    // EEXIST is accepted here, but an existing entry must still pass the lstat check below.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("无法创建状态目录 %1: %2").arg(_options.stateDir, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st{};
    // lstat does not follow links, so a symlink in place of the directory fails S_ISDIR. The
    // directory must also belong to the effective uid.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        *error = QStringLiteral("状态目录不安全（不是本进程所有的目录）: %1").arg(_options.stateDir);
        return false;
    }
    // The mask keeps the setuid, setgid and sticky bits in the comparison, and chmod runs only
    // when the mode is not exactly 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0) {
        *error = QStringLiteral("无法设置状态目录的权限: %1").arg(_options.stateDir);
        return false;
    }
    return true;
}

bool TunnelService::_writePrivateFile(const QString &path, const QByteArray &data) const
{
    // Any existing file is unlinked first, so that O_EXCL can create a fresh one in its place.
    const QByteArray p = QFile::encodeName(path);
    ::unlink(p.constData());
    // Created here with owner-only permissions, never through a planted link.
    const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        // A write interrupted by a signal is retried. A zero-byte write counts as failure so the
        // loop cannot spin, and a partial file is removed.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(p.constData());
            return false;
        }
        done += n;
    }
    // Success requires every byte to be written and close to succeed.
    return ::close(fd) == 0;
}

// Returns an empty string on success or the error text otherwise. Recovery runs before listening,
// so no client can send a request while leftovers are being handled.
QCoro::Task<QString> TunnelService::start()
{
    QString error;
    if (!_prepareStateDir(&error))
        co_return error;
    co_await _recover();

    // A non-negative listenFd means systemd socket activation, so no socket path is created.
    if (_options.listenFd >= 0) {
        // Children (wg-quick) must not inherit the listening socket systemd handed us.
        ::fcntl(_options.listenFd, F_SETFD, FD_CLOEXEC);
        if (!_server.listen(qintptr(_options.listenFd)))
            co_return QStringLiteral("无法使用 systemd 传入的套接字: %1").arg(_server.errorString());
        _log(QStringLiteral("🚀 zelvory-tunneld 已启动（systemd 套接字）"));
        co_return QString();
    }
    makeParents(_options.socketPath);
    // Removes a socket file left by an earlier run; listen would fail on the existing path
    // otherwise.
    QLocalServer::removeServer(_options.socketPath);
    // Any local user may connect; each request is authorised by the peer's uid. Qt makes the
    // socket reachable before it appears under its name, so no one is refused in between.
    _server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!_server.listen(_options.socketPath))
        co_return QStringLiteral("无法监听 %1: %2").arg(_options.socketPath, _server.errorString());
    ::chmod(QFile::encodeName(_options.socketPath).constData(), 0666);
    _log(QStringLiteral("🚀 zelvory-tunneld 已启动，监听 %1").arg(_options.socketPath));
    co_return QString();
}

// What an earlier run left in the state directory: a tunnel that is still up with a valid owner
// record is adopted (and gets the grace period for its owner to come back); anything else is
// taken down and its files removed.
QCoro::Task<> TunnelService::_recover()
{
    const QDir dir(_options.stateDir);
    const QStringList confs = dir.entryList(QStringList(QStringLiteral("*.conf")), QDir::Files | QDir::Hidden);
    for (const QString &file : confs) {
        // Strips ".conf"; for example "wg0.conf" gives "wg0".
        const QString interface = file.chopped(5);
        // A name wg-quick would not accept cannot be taken down through it, so only the file is
        // removed.
        if (!isValidInterfaceName(interface)) {
            QFile::remove(dir.filePath(file));
            continue;
        }
        std::optional<Tunnel> record;
        QFile f(_recordPath(interface));
        if (f.open(QIODevice::ReadOnly)) {
            // At most 4096 bytes are read. Without numeric uid and since fields, the record counts
            // as absent and the tunnel is taken down.
            const auto o = proto::decode(f.read(4096));
            if (o && o->value(QStringLiteral("uid")).isDouble() && o->value(QStringLiteral("since")).isDouble())
                record = Tunnel{interface, uid_t(o->value(QStringLiteral("uid")).toInteger()),
                                o->value(QStringLiteral("since")).toInteger(), Stage::Connected};
        }
        // Only the first live tunnel with a record is adopted, because _tunnel holds one. With no
        // clients connected yet, _checkOrphan starts the grace period right away.
        if (interfaceExists(interface) && record && !_tunnel) {
            _tunnel = record;
            _log(QStringLiteral("♻️ 接管上次运行留下的隧道 %1 (uid=%2)，等待其用户重新连接").arg(interface).arg(record->owner));
            _watch.start();
            _checkOrphan();
            continue;
        }
        // A live tunnel without a record, or one found after another was adopted, is taken down
        // using its saved configuration.
        if (interfaceExists(interface)) {
            _log(QStringLiteral("🧹 关闭上次运行留下的隧道 %1").arg(interface));
            const RunResult r = co_await _run(_options.wgQuick, QStringList(QStringLiteral("down")) << _configPath(interface),
                                              _options.toolTimeoutMs);
            if (r.exitCode != 0)
                _log(QStringLiteral("⚠️ 关闭隧道 %1 失败: %2").arg(interface, summarizeToolErrors(r.stderrText)));
        }
        // The files are removed even when wg-quick down failed, and that failure is only logged.
        QFile::remove(_configPath(interface));
        QFile::remove(_recordPath(interface));
    }
    // Owner records without a configuration belong to nothing.
    for (const QString &file : dir.entryList(QStringList(QStringLiteral("*.owner")), QDir::Files | QDir::Hidden))
        if (!QFile::exists(_configPath(file.chopped(6))))
            QFile::remove(dir.filePath(file));
}

void TunnelService::_onNewConnection()
{
    // Drains every pending connection. SO_PEERCRED gives the uid and pid of the peer at connect
    // time, and all later authorisation uses that uid.
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        struct ucred cred{};
        socklen_t len = sizeof(cred);
        const bool known = ::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
                        && len == sizeof(cred);
        // A peer is refused when its credentials cannot be read or maxConnections is reached. A
        // busy reply is sent only to a peer whose uid is known, and the refused socket deletes
        // itself once disconnected.
        if (!known || int(_connections.size()) >= _options.maxConnections) {
            if (known)
                socket->write(proto::encode(failure(proto::error::busy, QStringLiteral("连接过多，请稍后再试"))));
            _log(QStringLiteral("⚠️ 拒绝连接 (uid=%1): %2")
                     .arg(known ? QString::number(cred.uid) : QStringLiteral("?"),
                          known ? QStringLiteral("连接过多") : QStringLiteral("无法读取对端身份")));
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            continue;
        }
        auto *c = new TunnelConnection(socket, cred.uid, cred.pid, this);
        _connections.append(c);
        // Caps how much Qt buffers ahead of _pump's reads at one line's worth.
        socket->setReadBufferSize(proto::kMaxLineBytes);
        c->lineTimer.setInterval(_options.lineTimeoutMs);
        // The timeout aborts the socket and cleans up directly. If disconnected also fires,
        // _onConnectionClosed ignores the second call.
        connect(&c->lineTimer, &QTimer::timeout, c, [this, c] {
            _log(QStringLiteral("⏱️ uid=%1 的请求迟迟未完成，关闭连接").arg(c->uid));
            c->closing = true;
            c->socket->abort();
            _onConnectionClosed(c);
        });
        connect(socket, &QLocalSocket::readyRead, c, [this, c] { _pump(c); });
        // Re-pumps when queued replies drain, so reading resumes once bytesToWrite falls back
        // under kMaxPendingWriteBytes.
        connect(socket, &QLocalSocket::bytesWritten, c, [this, c] { _pump(c); });
        connect(socket, &QLocalSocket::disconnected, this, [this, c] { _onConnectionClosed(c); });
        c->lineTimer.start(); // until the hello
        _checkOrphan();       // the owner is back: the tunnel is theirs again
        // Handles bytes that arrived before the signals were connected.
        _pump(c);
    }
}

void TunnelService::_onConnectionClosed(TunnelConnection *c)
{
    // removeOne fails on a repeated call (timeout and disconnected can both arrive), which makes
    // cleanup happen once. deleteLater is used because this may run inside one of the socket's own
    // signals.
    if (!_connections.removeOne(c))
        return;
    _log(QStringLiteral("👋 uid=%1 pid=%2 断开连接").arg(c->uid).arg(c->pid));
    c->closing = true;
    c->lineTimer.stop();
    c->deleteLater();
    _checkOrphan();
}

// Reads and serves complete lines until the connection waits for one of its requests, has no
// complete line, or has too many unread replies.
void TunnelService::_pump(TunnelConnection *c)
{
    while (!c->working && !c->closing && c->socket->state() == QLocalSocket::ConnectedState) {
        // Back-pressure: a client that does not read its replies gets no more requests served
        // until the queue drains.
        if (c->socket->bytesToWrite() > kMaxPendingWriteBytes)
            break;
        if (auto line = c->reader.next()) {
            // Blank lines are skipped without a reply.
            if (line->trimmed().isEmpty())
                continue;
            _handleLine(c, *line);
            continue;
        }
        if (c->reader.overflowed()) {
            _log(QStringLiteral("⚠️ uid=%1 的请求过长，关闭连接").arg(c->uid));
            c->sendAndClose(failure(proto::error::lineTooLong, QStringLiteral("请求过长")));
            break;
        }
        // Reads no more than the room left in one line. qMax keeps the size at least 1, so a full
        // buffer still reads and reaches the overflow check instead of ending the loop with
        // read(0).
        const qint64 room = proto::kMaxLineBytes - c->reader.pending();
        const QByteArray chunk = c->socket->read(qMax<qint64>(room, 1));
        if (chunk.isEmpty())
            break;
        c->reader.append(chunk);
    }
    if (c->closing)
        return;
    // A started line (or a missing hello) may not hold the slot forever; a served request may.
    const bool waitingForClient = !c->working && (!c->hello || c->reader.pending() > 0);
    if (!waitingForClient)
        c->lineTimer.stop();
    else if (!c->lineTimer.isActive())
        c->lineTimer.start();
}

void TunnelService::_handleLine(TunnelConnection *c, const QByteArray &line)
{
    const auto request = proto::decode(line);
    // An unknown op is logged as "?", so arbitrary client text never reaches the log.
    const QString op = request ? request->value(QStringLiteral("op")).toString() : QString();
    const bool knownOp = op == QLatin1String(proto::op::hello) || op == QLatin1String(proto::op::up)
                      || op == QLatin1String(proto::op::down) || op == QLatin1String(proto::op::status);
    // Who asked for what; never the configuration.
    _log(QStringLiteral("📨 uid=%1 pid=%2 op=%3").arg(c->uid).arg(c->pid).arg(knownOp ? op : QStringLiteral("?")));

    const QJsonValue id = request ? request->value(QStringLiteral("id")) : QJsonValue();
    // Echoes the request's id, when it has one, so the client can match the reply to its request.
    auto withId = [&id](QJsonObject o) {
        if (!id.isUndefined())
            o.insert(QStringLiteral("id"), id);
        return o;
    };
    if (!request || !knownOp) {
        c->send(withId(failure(proto::error::badRequest, QStringLiteral("无法识别的请求"))));
        return;
    }
    if (op == QLatin1String(proto::op::hello)) {
        const QJsonValue version = request->value(QStringLiteral("version"));
        // A version mismatch gets a reply naming the service's version, and the connection is then
        // closed.
        if (!version.isDouble() || version.toInteger() != proto::kVersion) {
            QJsonObject o = failure(proto::error::unsupportedVersion,
                                    QStringLiteral("VPN 服务的协议版本不匹配，请更新应用或服务"));
            o.insert(QStringLiteral("op"), QString::fromLatin1(proto::op::hello));
            o.insert(QStringLiteral("version"), proto::kVersion);
            c->sendAndClose(o);
            return;
        }
        c->hello = true;
        c->send(QJsonObject{{QStringLiteral("op"), QString::fromLatin1(proto::op::hello)},
                            {QStringLiteral("ok"), true},
                            {QStringLiteral("version"), proto::kVersion},
                            {QStringLiteral("service"), QStringLiteral("zelvory-tunneld")},
                            {QStringLiteral("uid"), qint64(c->uid)}});
        return;
    }
    if (!c->hello) {
        c->send(withId(failure(proto::error::helloFirst, QStringLiteral("请先发送 hello"))));
        return;
    }
    const bool changes = op == QLatin1String(proto::op::up) || op == QLatin1String(proto::op::down);
    // Only one up or down runs at a time across all connections, including grace-period teardown;
    // status is still served while one runs.
    if (changes && _operating) {
        c->send(withId(failure(proto::error::busy, QStringLiteral("VPN 服务正在建立或断开隧道，请稍候"))));
        return;
    }
    // up's field types are checked before the coroutine starts, so _up can read them as strings.
    if (op == QLatin1String(proto::op::up)
        && (!request->value(QStringLiteral("interface")).isString() || !request->value(QStringLiteral("config")).isString())) {
        c->send(withId(failure(proto::error::badRequest, QStringLiteral("请求缺少 interface 或 config"))));
        return;
    }
    // Set before the task starts, so _pump reads nothing more from this connection until _serve
    // clears it.
    c->working = true;
    // The handler only logs exceptions that escape _serve, and only while the service is still
    // alive.
    tasks::start(_serve(QPointer<TunnelConnection>(c), *request), [this, alive = _life.watch()](std::exception_ptr e) {
        if (alive)
            _log(QStringLiteral("❌ 处理请求时出错: %1").arg(tasks::whatText(e)));
    });
}

QCoro::Task<> TunnelService::_serve(QPointer<TunnelConnection> c, QJsonObject request)
{
    const auto alive = _life.watch();
    // The uid is copied before any co_await, because the QPointer becomes null if the connection
    // is deleted meanwhile.
    const uid_t uid = c->uid;
    const QString op = request.value(QStringLiteral("op")).toString();
    QJsonObject reply;
    try {
        if (op == QLatin1String(proto::op::status)) {
            reply = co_await _status(uid);
        } else {
            _operating = true;
            // The destructor clears _operating on every exit from this block, including
            // exceptions, but never after the service is destroyed.
            struct Reset
            {
                tasks::Lifetime::Watch alive;
                bool &flag;
                ~Reset()
                {
                    if (alive)
                        flag = false;
                }
            } reset{alive, _operating};
            if (op == QLatin1String(proto::op::up))
                reply = co_await _up(uid, request.value(QStringLiteral("interface")).toString(),
                                     request.value(QStringLiteral("config")).toString());
            else
                reply = co_await _down(uid);
        }
    } catch (const std::exception &e) {
        // Any exception from the operation becomes a generic internal error; the details go only
        // to the log.
        reply = failure(proto::error::internal, QStringLiteral("VPN 服务内部错误"));
        if (alive)
            _log(QStringLiteral("❌ %1 出错: %2").arg(op, QString::fromUtf8(e.what())));
    }
    if (!alive)
        co_return;
    if (const QJsonValue id = request.value(QStringLiteral("id")); !id.isUndefined())
        reply.insert(QStringLiteral("id"), id);
    // When the connection closed during the operation, the reply is dropped.
    if (c) {
        c->send(reply);
        c->working = false;
        // On the next event-loop turn, resumes reading lines that arrived while working was set.
        // The call is skipped if c is deleted before then.
        QTimer::singleShot(0, c, [this, conn = c.data()] { _pump(conn); });
    }
    // The owner may have left while this ran.
    _checkOrphan();
}

// Checks run cheapest first: name, configuration content, ownership, replacing the running tunnel,
// link collision, and only then files and wg-quick.
QCoro::Task<QJsonObject> TunnelService::_up(uid_t uid, QString interface, QString config)
{
    const auto alive = _life.watch();
    if (!isValidInterfaceName(interface))
        co_return failure(proto::error::invalidInterface, QStringLiteral("无效的接口名称（只允许 1 到 15 个字母、数字或 _=+.-）"));
    try {
        // wg-quick runs as root what the file says: nothing from a client gets there unchecked.
        WireGuardConfig::parseSafe(config);
    } catch (const WireGuardConfigError &e) {
        // Script hooks and SaveConfig are reported as unsafeConfig; every other parse failure is
        // invalidConfig.
        const bool unsafe = e.reason == WireGuardConfigError::Reason::ScriptHook
                         || e.reason == WireGuardConfigError::Reason::SaveConfig;
        _log(QStringLiteral("🚫 uid=%1 的配置被拒绝: %2").arg(uid).arg(e.text()));
        co_return failure(unsafe ? proto::error::unsafeConfig : proto::error::invalidConfig, e.text());
    }
    if (_tunnel) {
        // The owner or uid 0 may replace a running tunnel; anyone else is refused.
        if (_tunnel->owner != uid && uid != 0)
            co_return failure(proto::error::notOwner, QStringLiteral("VPN 隧道正被另一位用户使用，无法建立新的隧道"));
        // The owner's new configuration replaces the running one.
        const QJsonObject error = co_await _takeDown();
        if (!alive)
            co_return QJsonObject();
        // If the old tunnel is still up, its error is returned and no new one is started.
        if (!error.isEmpty())
            co_return error;
    }
    // An existing link of that name is not ours to manage, so up is refused.
    if (interfaceExists(interface))
        co_return failure(proto::error::toolFailed, QStringLiteral("网络接口 %1 已存在，可能被其他程序占用").arg(interface));
    QString dirError;
    // Checked again because the directory may have changed since start.
    if (!_prepareStateDir(&dirError))
        co_return failure(proto::error::internal, dirError);
    const QString path = _configPath(interface);
    if (!_writePrivateFile(path, config.toUtf8()))
        co_return failure(proto::error::internal, QStringLiteral("无法写入隧道配置"));

    // Starts as Disconnected so that _setStage(Connecting) really changes the stage and sends its
    // event. With since at 0, _statusFields omits since until up succeeds.
    _tunnel = Tunnel{interface, uid, 0, Stage::Disconnected};
    _grace.stop();
    _setStage(Stage::Connecting);
    _log(QStringLiteral("🔐 wg-quick up %1 (uid=%2)").arg(interface).arg(uid));
    const RunResult r = co_await _run(_options.wgQuick, QStringList(QStringLiteral("up")) << path, _options.toolTimeoutMs);
    if (!alive)
        co_return QJsonObject();
    if (r.exitCode != 0) {
        // wg-quick removes what it added when it fails; a killed run may have left the link.
        if (interfaceExists(interface)) {
            co_await _run(_options.wgQuick, QStringList(QStringLiteral("down")) << path, _options.toolTimeoutMs);
            if (!alive)
                co_return QJsonObject();
        }
        // Also deletes the configuration file just written.
        _forget();
        const QString summary = summarizeToolErrors(r.stderrText);
        _log(QStringLiteral("❌ wg-quick up %1 失败: %2").arg(interface, summary));
        // Timeout is reported first, then a tool that never started, then the exit code with the
        // summarised stderr.
        if (r.timedOut)
            co_return failure(proto::error::timeout, QStringLiteral("wg-quick up 超时未完成"));
        if (!r.started)
            co_return failure(proto::error::toolFailed, QStringLiteral("无法运行 wg-quick，请确认已安装 wireguard-tools"));
        co_return failure(proto::error::toolFailed,
                          QStringLiteral("wg-quick up 失败 (退出码 %1)%2")
                              .arg(r.exitCode)
                              .arg(summary.isEmpty() ? QString() : QStringLiteral(": ") + summary));
    }
    _tunnel->since = nowMs();
    const QByteArray record = QJsonDocument(QJsonObject{{QStringLiteral("uid"), qint64(uid)},
                                                        {QStringLiteral("since"), _tunnel->since}})
                                  .toJson(QJsonDocument::Compact);
    // Without the record, _recover takes this tunnel down after a restart instead of adopting it.
    if (!_writePrivateFile(_recordPath(interface), record))
        _log(QStringLiteral("⚠️ 无法写入隧道 %1 的所有者记录；服务重启后将关闭该隧道").arg(interface));
    _setStage(Stage::Connected);
    _watch.start();
    _log(QStringLiteral("✅ 隧道 %1 已建立 (uid=%2)").arg(interface).arg(uid));
    QJsonObject reply = _statusFields();
    reply.insert(QStringLiteral("ok"), true);
    co_return reply;
}

QCoro::Task<QJsonObject> TunnelService::_down(uid_t uid)
{
    // With no tunnel, down still succeeds, so repeating it is harmless.
    if (!_tunnel)
        co_return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stage"), stageName::disconnected}};
    if (_tunnel->owner != uid && uid != 0)
        co_return failure(proto::error::notOwner, notOwnerText());
    const QJsonObject error = co_await _takeDown();
    if (!error.isEmpty())
        co_return error;
    co_return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stage"), stageName::disconnected}};
}

// Takes the current tunnel down from our own copy of its configuration. An empty object on
// success; the error reply when the interface is still up afterwards (the files then stay, so
// that a later attempt can take it down).
QCoro::Task<QJsonObject> TunnelService::_takeDown()
{
    const auto alive = _life.watch();
    const QString interface = _tunnel->interface;
    _watch.stop();
    _setStage(Stage::Disconnecting);
    _log(QStringLiteral("🔐 wg-quick down %1").arg(interface));
    const RunResult r = co_await _run(_options.wgQuick, QStringList(QStringLiteral("down")) << _configPath(interface),
                                      _options.toolTimeoutMs);
    if (!alive)
        co_return QJsonObject();
    // Success means exit code 0 or the link being gone. For example, a down that fails because the
    // link was already removed still forgets the tunnel.
    if (r.exitCode != 0 && interfaceExists(interface)) {
        _setStage(Stage::Connected);
        _watch.start();
        const QString summary = summarizeToolErrors(r.stderrText);
        _log(QStringLiteral("❌ wg-quick down %1 失败: %2").arg(interface, summary));
        if (r.timedOut)
            co_return failure(proto::error::timeout, QStringLiteral("wg-quick down 超时未完成，隧道仍在运行"));
        co_return failure(proto::error::toolFailed,
                          QStringLiteral("断开 VPN 失败 (退出码 %1)%2")
                              .arg(r.exitCode)
                              .arg(summary.isEmpty() ? QString() : QStringLiteral(": ") + summary));
    }
    _forget();
    _log(QStringLiteral("✅ 隧道 %1 已断开").arg(interface));
    co_return QJsonObject();
}

QCoro::Task<QJsonObject> TunnelService::_status(uid_t uid)
{
    const auto alive = _life.watch();
    if (!_tunnel)
        co_return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stage"), stageName::disconnected}};
    // uid 0 sees full status; other users see only the stage.
    if (_tunnel->owner != uid && uid != 0) {
        // Others learn that the tunnel is taken, nothing about it.
        QJsonObject o = failure(proto::error::notOwner, notOwnerText());
        o.insert(QStringLiteral("stage"), _statusFields().value(QStringLiteral("stage")));
        co_return o;
    }
    qint64 handshake = 0;
    const QString interface = _tunnel->interface;
    if (_tunnel->stage == Stage::Connected) {
        // latest-handshakes prints one line per peer with its key and a Unix time in seconds.
        // simplified turns the tab into a space, the largest time wins, and 0 means no handshake
        // yet.
        const RunResult r = co_await _run(_options.wg, QStringList(QStringLiteral("show")) << interface << QStringLiteral("latest-handshakes"),
                                          _options.queryTimeoutMs);
        if (!alive)
            co_return QJsonObject();
        if (r.exitCode == 0) {
            for (const QByteArray &line : r.stdoutBytes.split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() == 2)
                    handshake = qMax(handshake, fields[1].toLongLong());
            }
        }
    }
    // The tunnel may have been forgotten or replaced while wg ran.
    if (!_tunnel) // gone while we asked
        co_return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stage"), stageName::disconnected}};
    QJsonObject reply = _statusFields();
    // A handshake from a replaced tunnel is dropped, leaving the 0 from _statusFields.
    if (_tunnel->interface == interface)
        reply.insert(QStringLiteral("lastHandshake"), handshake);
    reply.insert(QStringLiteral("ok"), true);
    co_return reply;
}

// Traffic counters fall back to 0 when they cannot be read, and since appears only once the tunnel
// has come up.
QJsonObject TunnelService::_statusFields() const
{
    if (!_tunnel)
        return QJsonObject{{QStringLiteral("stage"), stageName::disconnected}};
    QString stage;
    switch (_tunnel->stage) {
    case Stage::Disconnected: stage = stageName::disconnected; break;
    case Stage::Connecting: stage = stageName::connecting; break;
    case Stage::Connected: stage = stageName::connected; break;
    case Stage::Disconnecting: stage = stageName::disconnecting; break;
    }
    QJsonObject o{{QStringLiteral("stage"), stage},
                  {QStringLiteral("interface"), _tunnel->interface},
                  {QStringLiteral("owner"), qint64(_tunnel->owner)},
                  {QStringLiteral("lastHandshake"), 0}};
    if (_tunnel->since > 0)
        o.insert(QStringLiteral("since"), _tunnel->since);
    const auto counters = readInterfaceCounters(_tunnel->interface);
    o.insert(QStringLiteral("rxBytes"), counters ? qint64(counters->received) : 0);
    o.insert(QStringLiteral("txBytes"), counters ? qint64(counters->sent) : 0);
    return o;
}

void TunnelService::_setStage(Stage stage)
{
    // Does nothing without a tunnel or without a change of stage, so no duplicate events are sent.
    if (!_tunnel || _tunnel->stage == stage)
        return;
    _tunnel->stage = stage;
    const QJsonObject fields = _statusFields();
    const QJsonObject event{{QStringLiteral("event"), QStringLiteral("stage")},
                            {QStringLiteral("stage"), fields.value(QStringLiteral("stage"))},
                            {QStringLiteral("interface"), _tunnel->interface}};
    // Events go only to the owner's connections that have completed hello and are not closing.
    for (TunnelConnection *c : std::as_const(_connections))
        if (c->uid == _tunnel->owner && c->hello && !c->closing)
            c->send(event);
}

// The stage changes before the reset so the Disconnected event can still name the interface.
void TunnelService::_forget()
{
    if (!_tunnel)
        return;
    _watch.stop();
    _grace.stop();
    QFile::remove(_configPath(_tunnel->interface)); // it holds the private key
    QFile::remove(_recordPath(_tunnel->interface));
    _setStage(Stage::Disconnected);
    _tunnel.reset();
}

// Any live connection from the owner's uid counts, whether or not it has sent hello.
bool TunnelService::_ownerConnected() const
{
    if (!_tunnel)
        return false;
    for (const TunnelConnection *c : _connections)
        if (c->uid == _tunnel->owner && !c->closing)
            return true;
    return false;
}

// Runs after every connection change and every served request. The grace timer starts only if it
// is not already running, so repeated calls do not push the deadline back.
void TunnelService::_checkOrphan()
{
    if (!_tunnel) {
        _grace.stop();
        return;
    }
    if (_ownerConnected()) {
        if (_grace.isActive()) {
            _grace.stop();
            _log(QStringLiteral("🔁 uid=%1 重新连接，隧道 %2 继续运行").arg(_tunnel->owner).arg(_tunnel->interface));
        }
        return;
    }
    if (!_grace.isActive()) {
        _log(QStringLiteral("⏳ uid=%1 的连接已全部关闭，隧道 %2 将在 %3 ms 后关闭")
                 .arg(_tunnel->owner)
                 .arg(_tunnel->interface)
                 .arg(_options.graceMs));
        _grace.start(_options.graceMs);
    }
}

void TunnelService::_onGraceExpired()
{
    // The owner may have come back just as the timer fired.
    if (!_tunnel || _ownerConnected())
        return;
    if (_operating) {
        // Checked again as soon as the running operation ends (it calls _checkOrphan).
        _grace.start(std::min(_options.graceMs, 1000));
        return;
    }
    _log(QStringLiteral("⌛ 宽限期已过，关闭无人使用的隧道 %1").arg(_tunnel->interface));
    // Taking _operating here blocks clients' up and down while this teardown runs.
    _operating = true;
    tasks::startThen(_takeDown(), this, [this, alive = _life.watch()](tasks::Outcome<QJsonObject> taken) {
        if (!alive)
            return;
        // An exception counts as an error, so an exception is retried like a failed down.
        const QJsonObject error = taken.failure ? failure(proto::error::internal, QString()) : *taken.value;
        _operating = false;
        // Still up: try again after another period rather than leave it for good.
        if (!error.isEmpty() && _tunnel && !_ownerConnected())
            _grace.start(_options.graceMs);
    });
}

void TunnelService::_onWatch()
{
    // Only an idle Connected tunnel is checked; a link missing during up or down is expected.
    if (_operating || !_tunnel || _tunnel->stage != Stage::Connected)
        return;
    if (interfaceExists(_tunnel->interface))
        return;
    _log(QStringLiteral("⚠️ 网络接口 %1 已被外部移除").arg(_tunnel->interface));
    _forget();
}

// Runs a tool with only PATH and LC_ALL set, working directory "/" and stdin at the null device.
// stdout and stderr are each kept up to 64 KiB.
QCoro::Task<TunnelService::RunResult> TunnelService::_run(QString program, QStringList args, int timeoutMs)
{
    auto proc = std::make_unique<QProcess>();
    QProcessEnvironment env; // empty: nothing inherited
    env.insert(QStringLiteral("PATH"), kToolPath);
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    proc->setProcessEnvironment(env);
    proc->setWorkingDirectory(QStringLiteral("/"));
    proc->setStandardInputFile(QProcess::nullDevice());
    RunResult result;
    const bool started = co_await qCoro(proc.get()).start(program, args);
    if (!started) {
        result.started = false;
        result.stderrText = proc->errorString();
        co_return result;
    }
    const bool finished = co_await qCoro(proc.get()).waitForFinished(std::chrono::milliseconds(timeoutMs));
    if (!finished) {
        // After a kill, waits up to 2 s synchronously; a timed-out result carries no output.
        proc->kill();
        proc->waitForFinished(2000);
        result.timedOut = true;
        co_return result;
    }
    // A crash is reported as exit code -1, which callers treat as failure.
    result.exitCode = proc->exitStatus() == QProcess::NormalExit ? proc->exitCode() : -1;
    result.stderrText = QString::fromLocal8Bit(proc->readAllStandardError().left(64 * 1024));
    result.stdoutBytes = proc->readAllStandardOutput().left(64 * 1024);
    co_return result;
}

} // namespace zv
