#pragma once

#include "platform/tasks.h"
#include "platform/tunnel_protocol.h"
#include "platform/wireguard_tunnel.h"

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <memory>

class QLocalSocket;

namespace zv {

class ServiceReply;

// The Linux tunnel through zelvory-tunneld: the privileged service owns wg-quick and the
// configuration file; the app only speaks the line protocol over the service's Unix socket. The
// connection is made at the first call and made again at the next call after the service went
// away (restarted, crashed). The service pushes stage changes, including the interface vanishing.
class ServiceTunnel : public WireGuardTunnel
{
    Q_OBJECT
public:
    // Connecting and the hello; the service is local, so this is only reached when it is stuck.
    static constexpr int kDefaultConnectTimeoutMs = 3000;
    // `up` and `down`; longer than the service's own bound on wg-quick, so its answer wins.
    static constexpr int kDefaultRequestTimeoutMs = 60000;
    static constexpr int kDefaultQueryTimeoutMs = 3000;
    // After the connection to the service was lost with the tunnel up: when to look again.
    static constexpr int kDefaultResyncDelayMs = 500;

    struct Options
    {
        QString socketPath; // empty: the deployment's socket (ZV_TUNNEL_SOCKET)
        int connectTimeoutMs = kDefaultConnectTimeoutMs;
        int requestTimeoutMs = kDefaultRequestTimeoutMs;
        int queryTimeoutMs = kDefaultQueryTimeoutMs;
        int resyncDelayMs = kDefaultResyncDelayMs;
    };

    // What the user reads when nothing answers on the socket.
    static inline const QString kNotRunningText = QStringLiteral("VPN 服务未运行，请先启动 zelvory-tunneld");

    explicit ServiceTunnel(QObject *parent = nullptr);
    explicit ServiceTunnel(Options options, QObject *parent = nullptr);
    ~ServiceTunnel() override;

    static QString defaultSocketPath();

    QCoro::Task<> initialize(QString interfaceName, QString displayName) override;
    QCoro::Task<> start(QString serverAddress, QString config, QString providerBundleId) override;
    QCoro::Task<> stop() override;
    QCoro::Task<QString> stage() override;
    QCoro::Task<std::optional<TransferCounters>> transferCounters() override;

    QString socketPath() const { return _options.socketPath; }
    QString interfaceName() const { return _interface; }
    bool isConnectedToService() const;

private:
    QCoro::Task<> _ensureConnected();
    QCoro::Task<> _connect();
    // Sends a request and waits for its reply; a refusal becomes a TunnelError.
    QCoro::Task<QJsonObject> _request(QJsonObject request, int timeoutMs);
    // The same, with the reply as it came, refusals included.
    QCoro::Task<QJsonObject> _exchange(QJsonObject request, int timeoutMs);
    QCoro::Task<QJsonObject> _await(std::shared_ptr<ServiceReply> reply, int timeoutMs, QString what);
    QCoro::Task<> _resync();
    void _onReadyRead(QLocalSocket *socket);
    void _onClosed(QLocalSocket *socket);
    void _onMessage(const QJsonObject &message);
    void _failPending(const QString &why);
    void _dropSocket();
    void _setStage(const QString &s);
    // The stage a reply or an event names, as far as it concerns our interface.
    QString _stageFrom(const QJsonObject &message) const;

    Options _options;
    QString _interface;
    QString _stage = stage::disconnected;
    QPointer<QLocalSocket> _socket;
    tunnelproto::LineReader _reader;
    bool _helloDone = false;
    // Set while a connection is being made; later callers wait for it.
    std::shared_ptr<ServiceReply> _connecting;
    std::shared_ptr<ServiceReply> _hello;
    QHash<qint64, std::shared_ptr<ServiceReply>> _pending;
    qint64 _nextId = 0;
    bool _resyncScheduled = false;
    tasks::Lifetime _life;
};

} // namespace zv
