/*
 * Drives a WireGuard tunnel through a local service, exchanging line-framed JSON messages over a
 * QLocalSocket. Calls go through _ensureConnected, which shares one connection attempt and
 * performs a hello handshake. _exchange then tags each request with a fresh id and parks a
 * ServiceReply in _pending until _onMessage matches the reply's id, while unsolicited stage events
 * update the stage directly. When the connection drops, _dropSocket fails every waiter, and if the
 * tunnel was up a delayed _resync asks the service, or the interface itself, what is left. Tokens
 * from _life.watch() let each coroutine notice that the tunnel was destroyed while it was
 * suspended.
 */
#include "platform/service_tunnel.h"

#include "platform/console.h"
#include "platform/tasks.h"
#include "platform/wg_quick_tunnel.h"
#include "platform/wireguard_config.h"
#include "zelvory/settings.h"

#include <QCoroLocalSocket>
#include <QJsonValue>
#include <QLocalSocket>
#include <QTimer>
#include <chrono>

namespace zv {

namespace proto = tunnelproto;

// One awaited answer: a reply line, or the end of the connection it was waiting on. Waiters hold
// it, so it outlives the tunnel that fails it on the way out.
class ServiceReply : public tasks::Gate
{
public:
    // Opens the gate with a reply line; _await returns message when failure is empty.
    void finish(QJsonObject m)
    {
        message = std::move(m);
        open();
    }
    void fail(QString why)
    {
        failure = std::move(why);
        open();
    }
    QJsonObject message;
    QString failure; // set when the connection ended first
};

namespace {

// Serves both as user text and as a marker: _connect compares a failure's message with it to tell
// a dropped connection from a refusal.
const QString kLostText = QStringLiteral("与 VPN 服务的连接已断开");

// Built outside the coroutines: GCC 12 cannot keep a string literal's array across a suspension.
QJsonObject requestOf(const char *op, QJsonObject fields = {})
{
    // Inserted last, so it overrides any op already in fields.
    fields.insert(QStringLiteral("op"), QString::fromLatin1(op));
    return fields;
}

// Maps the service's error code onto a TunnelError reason; unknown codes stay CommandFailed, and a
// missing message becomes a generic text quoting the code.
TunnelError refusal(const QJsonObject &reply)
{
    const QString code = reply.value(QStringLiteral("error")).toString();
    QString message = reply.value(QStringLiteral("message")).toString();
    if (message.isEmpty())
        message = QStringLiteral("VPN 服务拒绝了请求 (%1)").arg(code);
    using R = TunnelError::Reason;
    R reason = R::CommandFailed;
    if (code == QLatin1String(proto::error::invalidConfig))
        reason = R::InvalidConfig;
    else if (code == QLatin1String(proto::error::unsafeConfig))
        reason = R::UnsafeConfig;
    else if (code == QLatin1String(proto::error::invalidInterface))
        reason = R::InvalidInterfaceName;
    else if (code == QLatin1String(proto::error::timeout))
        reason = R::Timeout;
    return TunnelError(reason, message);
}

} // namespace

ServiceTunnel::ServiceTunnel(QObject *parent) : ServiceTunnel(Options{}, parent) {}

ServiceTunnel::ServiceTunnel(Options options, QObject *parent) : WireGuardTunnel(parent), _options(std::move(options))
{
    // An empty path falls back to the configured socket path.
    if (_options.socketPath.isEmpty())
        _options.socketPath = defaultSocketPath();
}

ServiceTunnel::~ServiceTunnel()
{
    // Ended first, so waiters that _failPending resumes see the tunnel as gone and throw Cancelled
    // instead of touching members.
    _life.end();
    _failPending(kLostText);
    if (_socket) {
        // Signals are cut before abort, so a disconnected signal cannot reach _onClosed during
        // destruction.
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
    }
}

QString ServiceTunnel::defaultSocketPath() { return QString::fromUtf8(settings::tunnelSocket); }

bool ServiceTunnel::isConnectedToService() const
{
    // A connected socket is not enough; the hello must have succeeded too.
    return _socket && _socket->state() == QLocalSocket::ConnectedState && _helloDone;
}

void ServiceTunnel::_setStage(const QString &s)
{
    // stageChanged fires only on an actual change.
    if (_stage == s)
        return;
    _stage = s;
    Q_EMIT stageChanged(s);
}

QString ServiceTunnel::_stageFrom(const QJsonObject &message) const
{
    const QString s = message.value(QStringLiteral("stage")).toString();
    const QString iface = message.value(QStringLiteral("interface")).toString();
    // A tunnel is ours only when the service names our interface to us; it leaves the name out
    // when the tunnel belongs to another user.
    if (s != stage::disconnected && iface != _interface)
        return stage::disconnected;
    return s.isEmpty() ? stage::disconnected : s;
}

// ---- the connection -------------------------------------------------------------------------

QCoro::Task<> ServiceTunnel::_ensureConnected()
{
    const auto alive = _life.watch();
    if (isConnectedToService())
        co_return;
    // Copied out of the member, so the attempt stays alive even if _connecting is reset while this
    // call waits.
    if (std::shared_ptr<ServiceReply> attempt = _connecting) {
        // Another call is connecting: its outcome is ours.
        co_await tasks::wait(attempt);
        if (!alive)
            throw TunnelError(TunnelError::Reason::Cancelled, kLostText);
        // A failed shared attempt is reported as ToolMissing with that attempt's text, whatever
        // reason the original error carried.
        if (!attempt->failure.isEmpty())
            throw TunnelError(TunnelError::Reason::ToolMissing, attempt->failure);
        co_return;
    }
    auto attempt = std::make_shared<ServiceReply>();
    _connecting = attempt;
    try {
        co_await _connect();
    } catch (const TunnelError &e) {
        // After destruction the member must not be touched; alive guards it.
        if (alive)
            _connecting.reset();
        // Waiters learn the outcome before the error is rethrown here.
        attempt->fail(e.message);
        throw;
    }
    if (alive)
        _connecting.reset();
    attempt->finish({});
}

QCoro::Task<> ServiceTunnel::_connect()
{
    const auto alive = _life.watch();
    // Any earlier socket and its waiters are dropped before a new socket is made.
    _dropSocket();
    auto *socket = new QLocalSocket(this);
    _socket = socket;
    _reader = proto::LineReader();
    _helloDone = false;
    // The lambdas capture this socket, so the handlers' checks ignore signals from a socket that
    // has since been replaced.
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
    QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket] { _onClosed(socket); });

    socket->connectToServer(_options.socketPath);
    bool connected = socket->state() == QLocalSocket::ConnectedState;
    // connectToServer may already have succeeded or failed; only a still-pending state needs the
    // bounded wait.
    if (!connected && socket->state() != QLocalSocket::UnconnectedState) {
        connected = co_await qCoro(socket).waitForConnected(std::chrono::milliseconds(_options.connectTimeoutMs));
        if (!alive)
            throw TunnelError(TunnelError::Reason::Cancelled, kLostText);
    }
    if (!connected) {
        const auto error = socket->error();
        consoleLine(QStringLiteral("❌ 无法连接 VPN 服务 %1: %2").arg(_options.socketPath, socket->errorString()));
        // Drops the socket only if no newer attempt replaced it during the wait.
        if (_socket == socket)
            _dropSocket();
        // Denied access gets its own installation text; any other failure means the service is not
        // running.
        if (error == QLocalSocket::SocketAccessError)
            throw TunnelError(TunnelError::Reason::CommandFailed,
                              QStringLiteral("无权连接 VPN 服务，请确认 zelvory-tunneld 已按说明安装"));
        throw TunnelError(TunnelError::Reason::ToolMissing, kNotRunningText);
    }

    // The hello reply carries no id; _onMessage routes it by op to _hello.
    auto hello = std::make_shared<ServiceReply>();
    _hello = hello;
    socket->write(proto::encode(requestOf(proto::op::hello, {{QStringLiteral("version"), proto::kVersion}})));
    QJsonObject answer;
    try {
        answer = co_await _await(hello, _options.connectTimeoutMs, QStringLiteral("hello"));
    } catch (const TunnelError &e) {
        if (alive && _socket == socket)
            _dropSocket();
        // A hello that times out, or whose connection closed, means no working service, so both
        // become the not-running error.
        if (e.reason == TunnelError::Reason::Timeout || e.message == kLostText)
            throw TunnelError(TunnelError::Reason::ToolMissing, kNotRunningText);
        throw;
    }
    if (!alive)
        throw TunnelError(TunnelError::Reason::Cancelled, kLostText);
    // A hello answered with ok false is reported as a version mismatch, and the connection is
    // dropped.
    if (!answer.value(QStringLiteral("ok")).toBool()) {
        if (_socket == socket)
            _dropSocket();
        throw TunnelError(TunnelError::Reason::CommandFailed,
                          QStringLiteral("VPN 服务版本不兼容，请更新 zelvory-tunneld (%1)")
                              .arg(answer.value(QStringLiteral("message")).toString()));
    }
    _helloDone = true;
}

void ServiceTunnel::_dropSocket()
{
    // _socket is cleared before waiters are failed, so a waiter resuming now sees no connection;
    // deleteLater because this can run inside the socket's own signal handler.
    QLocalSocket *socket = _socket;
    _socket = nullptr;
    _helloDone = false;
    _failPending(kLostText);
    if (socket) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
}

void ServiceTunnel::_failPending(const QString &why)
{
    // Waiters resume from here; take them out first so that none sees a half-changed map.
    const auto pending = std::exchange(_pending, {});
    for (const auto &reply : pending)
        reply->fail(why);
    if (auto hello = std::exchange(_hello, nullptr))
        hello->fail(why);
}

void ServiceTunnel::_onReadyRead(QLocalSocket *socket)
{
    // Signals from a socket that has since been replaced are ignored.
    if (socket != _socket)
        return;
    const auto alive = _life.watch();
    _reader.append(socket->readAll());
    while (const auto line = _reader.next()) {
        const auto message = proto::decode(*line);
        // A line that is not valid JSON is skipped without ending the connection.
        if (!message) {
            consoleLine(QStringLiteral("⚠️ VPN 服务发来无法解析的消息，已忽略"));
            continue;
        }
        _onMessage(*message);
        // Handling a message can resume waiters that drop or replace the socket or destroy the
        // tunnel, so reading stops then.
        if (!alive || socket != _socket)
            return;
    }
    // An overlong line ends the connection as a close from the service would, including a resync
    // if the tunnel was up.
    if (_reader.overflowed()) {
        consoleLine(QStringLiteral("⚠️ VPN 服务发来超长的消息，断开连接"));
        _onClosed(socket);
    }
}

void ServiceTunnel::_onMessage(const QJsonObject &message)
{
    // Events carry no id; only stage events are acted on.
    if (message.contains(QStringLiteral("event"))) {
        if (message.value(QStringLiteral("event")).toString() == QLatin1String("stage"))
            _setStage(_stageFrom(message));
        return;
    }
    if (message.value(QStringLiteral("op")).toString() == QLatin1String(proto::op::hello)) {
        if (auto hello = std::exchange(_hello, nullptr))
            hello->finish(message);
        return;
    }
    // A reply with no id, or with an id no longer pending because it timed out or already failed,
    // is dropped.
    const qint64 id = message.value(QStringLiteral("id")).toInteger(-1);
    if (auto reply = _pending.take(id))
        reply->finish(message);
}

void ServiceTunnel::_onClosed(QLocalSocket *socket)
{
    if (socket != _socket)
        return;
    // Read before _dropSocket, which does not change the stage.
    const bool wasUp = _stage == stage::connected;
    _dropSocket();
    consoleLine(QStringLiteral("⚠️ 与 VPN 服务的连接已断开"));
    // The service restarted or went away with our tunnel up: look at what is left.
    if (wasUp && !_resyncScheduled) {
        _resyncScheduled = true;
        // The timer's context is this, so it does not fire after destruction.
        QTimer::singleShot(_options.resyncDelayMs, this, [this] {
            _resyncScheduled = false;
            tasks::startIgnoringFailure(_resync());
        });
    }
}

QCoro::Task<> ServiceTunnel::_resync()
{
    const auto alive = _life.watch();
    QString now;
    try {
        const QJsonObject status = co_await _request(requestOf(proto::op::status),
                                                     _options.queryTimeoutMs);
        if (!alive)
            co_return;
        now = _stageFrom(status);
    } catch (const TunnelError &) {
        if (!alive)
            co_return;
        // No service to ask: the interface itself says whether a tunnel is still there.
        now = WgQuickTunnel::interfaceExists(_interface) ? _stage : stage::disconnected;
    }
    _setStage(now);
}

QCoro::Task<QJsonObject> ServiceTunnel::_await(std::shared_ptr<ServiceReply> reply, int timeoutMs, QString what)
{
    const auto alive = _life.watch();
    // A reply already opened, for example failed before this wait, skips the wait.
    if (!reply->isOpen()) {
        const bool answered = co_await tasks::wait(reply, std::chrono::milliseconds(timeoutMs));
        if (!alive)
            throw TunnelError(TunnelError::Reason::Cancelled, kLostText);
        if (!answered)
            throw TunnelError(TunnelError::Reason::Timeout,
                              QStringLiteral("VPN 服务 %1 秒内没有回答 (%2)").arg((timeoutMs + 999) / 1000).arg(what));
    }
    // A failure text means the connection ended before the answer; it becomes CommandFailed.
    if (!reply->failure.isEmpty())
        throw TunnelError(TunnelError::Reason::CommandFailed, reply->failure);
    co_return reply->message;
}

QCoro::Task<QJsonObject> ServiceTunnel::_request(QJsonObject request, int timeoutMs)
{
    const QJsonObject answer = co_await _exchange(std::move(request), timeoutMs);
    // _request adds this ok check; _exchange leaves ok false to the caller, as stage() handles it.
    if (!answer.value(QStringLiteral("ok")).toBool())
        throw refusal(answer);
    co_return answer;
}

QCoro::Task<QJsonObject> ServiceTunnel::_exchange(QJsonObject request, int timeoutMs)
{
    const auto alive = _life.watch();
    co_await _ensureConnected();
    // Checked again after resuming, because the socket can be dropped between the connection and
    // this point.
    if (!alive || !_socket)
        throw TunnelError(TunnelError::Reason::CommandFailed, kLostText);
    const qint64 id = ++_nextId;
    const QString what = request.value(QStringLiteral("op")).toString();
    request.insert(QStringLiteral("id"), id);
    auto reply = std::make_shared<ServiceReply>();
    // Registered before writing, so an answer arriving in the next read is matched.
    _pending.insert(id, reply);
    _socket->write(proto::encode(request));
    QJsonObject answer;
    try {
        answer = co_await _await(reply, timeoutMs, what);
    } catch (...) {
        // A timed-out or failed request removes its entry, so a late answer finds nothing.
        if (alive)
            _pending.remove(id);
        throw;
    }
    co_return answer;
}

// ---- the tunnel -----------------------------------------------------------------------------

QCoro::Task<> ServiceTunnel::initialize(QString interfaceName, QString displayName)
{
    Q_UNUSED(displayName);
    // The name is checked locally before any contact with the service.
    if (!WgQuickTunnel::isValidInterfaceName(interfaceName))
        throw TunnelError(TunnelError::Reason::InvalidInterfaceName,
                          QStringLiteral("无效的接口名称（只允许 1 到 15 个字母、数字或 _=+.-）"));
    _interface = interfaceName;
    // Ready means the service answers; a missing service is told now, before anything else.
    co_await _ensureConnected();
}

QCoro::Task<> ServiceTunnel::start(QString serverAddress, QString config, QString providerBundleId)
{
    Q_UNUSED(serverAddress);
    Q_UNUSED(providerBundleId);
    if (_interface.isEmpty())
        throw TunnelError(TunnelError::Reason::NotInitialized, QStringLiteral("隧道尚未初始化"));
    // The service checks again; checking here gives the same texts as the other backends.
    checkTunnelConfig(config);
    const auto alive = _life.watch();
    _setStage(stage::connecting);
    const QJsonObject up =
        requestOf(proto::op::up, {{QStringLiteral("interface"), _interface}, {QStringLiteral("config"), config}});
    QJsonObject answer;
    try {
        answer = co_await _request(up, _options.requestTimeoutMs);
    } catch (const TunnelError &e) {
        // After destruction nothing is updated; the error passes through unchanged.
        if (!alive)
            throw;
        _setStage(stage::disconnected);
        if (e.reason == TunnelError::Reason::Timeout && isConnectedToService()) {
            // The service may still finish the start: a tunnel the app reports as failed must not
            // come up behind its back.
            tasks::startIgnoringFailure(_request(requestOf(proto::op::down), _options.requestTimeoutMs));
        }
        throw;
    }
    // After destruction the stage is left alone.
    if (!alive)
        co_return;
    _setStage(stage::connected);
}

QCoro::Task<> ServiceTunnel::stop()
{
    if (_interface.isEmpty())
        throw TunnelError(TunnelError::Reason::NotInitialized, QStringLiteral("隧道尚未初始化"));
    const auto alive = _life.watch();
    try {
        co_await _ensureConnected();
    } catch (const TunnelError &) {
        if (!alive)
            throw;
        // Nothing to ask, and nothing of ours up: that is down.
        if (!WgQuickTunnel::interfaceExists(_interface)) {
            _setStage(stage::disconnected);
            co_return;
        }
        throw;
    }
    // Kept to restore if the down request fails while the interface is already gone.
    const QString before = _stage;
    _setStage(stage::disconnecting);
    try {
        co_await _request(requestOf(proto::op::down), _options.requestTimeoutMs);
    } catch (const TunnelError &) {
        if (!alive)
            throw;
        // Still up: the app keeps showing it so, and the next stop tries again.
        _setStage(WgQuickTunnel::interfaceExists(_interface) ? stage::connected : before);
        throw;
    }
    if (!alive)
        co_return;
    _setStage(stage::disconnected);
}

QCoro::Task<QString> ServiceTunnel::stage()
{
    if (_interface.isEmpty())
        throw TunnelError(TunnelError::Reason::NotInitialized, QStringLiteral("隧道尚未初始化"));
    const auto alive = _life.watch();
    const QJsonObject status = co_await _exchange(requestOf(proto::op::status), _options.queryTimeoutMs);
    if (!alive)
        co_return stage::disconnected;
    if (!status.value(QStringLiteral("ok")).toBool()) {
        // Another user's tunnel is up: none of ours.
        if (status.value(QStringLiteral("error")).toString() != QLatin1String(proto::error::notOwner))
            throw refusal(status);
        // Assigned directly, so no stageChanged is emitted for a stage learned by this query.
        _stage = stage::disconnected;
        co_return stage::disconnected;
    }
    // A copy: GCC 12 moves from a member named in co_return.
    const QString now = _stageFrom(status);
    _stage = now;
    co_return now;
}

QCoro::Task<std::optional<TransferCounters>> ServiceTunnel::transferCounters()
{
    // Counters are offered only while connected; other stages give nullopt without any I/O.
    if (_stage != stage::connected)
        co_return std::nullopt;
    // The kernel's counters need no privileges and no round trip to the service.
    const std::optional<TransferCounters> local = readInterfaceCounters(_interface);
    if (local.has_value())
        co_return TransferCounters{local->received, local->sent};
    const auto alive = _life.watch();
    const QJsonObject status =
        co_await _request(requestOf(proto::op::status), _options.queryTimeoutMs);
    // Falls back to the service's status, giving nullopt if the tunnel is no longer ours and
    // connected, or the reply lacks rxBytes.
    if (!alive || _stageFrom(status) != stage::connected || !status.contains(QStringLiteral("rxBytes")))
        co_return std::nullopt;
    co_return TransferCounters{quint64(status.value(QStringLiteral("rxBytes")).toInteger()),
                               quint64(status.value(QStringLiteral("txBytes")).toInteger())};
}

} // namespace zv

