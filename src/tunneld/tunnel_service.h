#pragma once

// zelvory-tunneld: the root-owned half of the Linux tunnel. It serves the line protocol of
// platform/tunnel_protocol.h on a Unix socket and is the only process that runs wg-quick.
//
// Rules it keeps:
// - One tunnel at a time. Any local user may bring it up when none is up; it then belongs to that
//   uid. Only the owner or root may take it down or read its details.
// - Up and down run one at a time; a second one from any other connection is answered "busy"
//   at once (a client's own requests are served in order, so they never collide).
// - When the owner's last connection closes, the tunnel stays up for the grace period; a new
//   connection of the owner within it takes it over, otherwise it is taken down.
// - What it needs to take a tunnel down again (the configuration copy and a small record of the
//   owner) lives in the state directory, so a restarted service adopts a tunnel that is still up
//   with the same grace period, and forgets one that is gone.

#include "platform/tasks.h"
#include "platform/tunnel_protocol.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace zv {

class TunnelConnection;

class TunnelService : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultGraceMs = 30000;
    // wg-quick with a DNS line and a userspace fallback can take seconds; never forever.
    static constexpr int kDefaultToolTimeoutMs = 60000;
    static constexpr int kDefaultQueryTimeoutMs = 5000;
    // While a tunnel is up: how often we look whether its interface still exists (one ioctl).
    static constexpr int kDefaultWatchMs = 2000;
    // A started line or a missing hello may not hold a connection slot for longer than this.
    static constexpr int kDefaultLineTimeoutMs = 10000;
    static constexpr int kDefaultMaxConnections = 64;

    struct Options
    {
        QString socketPath;
        QString stateDir;
        QString wgQuick = QStringLiteral("/usr/bin/wg-quick");
        QString wg = QStringLiteral("/usr/bin/wg");
        int graceMs = kDefaultGraceMs;
        int toolTimeoutMs = kDefaultToolTimeoutMs;
        int queryTimeoutMs = kDefaultQueryTimeoutMs;
        int watchMs = kDefaultWatchMs;
        int lineTimeoutMs = kDefaultLineTimeoutMs;
        int maxConnections = kDefaultMaxConnections;
        int listenFd = -1; // a socket handed over by systemd; -1: bind socketPath ourselves
    };

    explicit TunnelService(Options options, QObject *parent = nullptr);
    ~TunnelService() override;

    // Prepares the state directory, looks at what an earlier run left, and starts listening.
    // Returns an error text, empty on success.
    QCoro::Task<QString> start();

    static bool isValidInterfaceName(const QString &name);
    static bool interfaceExists(const QString &name);

private:
    enum class Stage { Disconnected, Connecting, Connected, Disconnecting };
    struct Tunnel
    {
        QString interface;
        uid_t owner = 0;
        qint64 since = 0; // ms since the epoch
        Stage stage = Stage::Disconnected;
    };
    struct RunResult
    {
        int exitCode = -1;
        bool timedOut = false;
        bool started = true;
        QString stderrText;
        QByteArray stdoutBytes;
    };
    friend class TunnelConnection;

    void _onNewConnection();
    void _onConnectionClosed(TunnelConnection *connection);
    void _pump(TunnelConnection *connection);
    void _handleLine(TunnelConnection *connection, const QByteArray &line);
    QCoro::Task<> _serve(QPointer<TunnelConnection> connection, QJsonObject request);
    QCoro::Task<QJsonObject> _up(uid_t uid, QString interface, QString config);
    QCoro::Task<QJsonObject> _down(uid_t uid);
    QCoro::Task<QJsonObject> _status(uid_t uid);
    QCoro::Task<QJsonObject> _takeDown(); // the current tunnel; an error reply when it stays up
    QCoro::Task<RunResult> _run(QString program, QStringList args, int timeoutMs);
    QCoro::Task<> _recover();

    QJsonObject _statusFields() const;
    void _setStage(Stage stage);
    void _forget(); // the tunnel is gone: files, watch, grace
    void _checkOrphan();
    void _onGraceExpired();
    void _onWatch();
    bool _ownerConnected() const;
    bool _prepareStateDir(QString *error) const;
    QString _configPath(const QString &interface) const;
    QString _recordPath(const QString &interface) const;
    bool _writePrivateFile(const QString &path, const QByteArray &data) const;
    void _log(const QString &line) const;

    Options _options;
    QLocalServer _server;
    QList<TunnelConnection *> _connections;
    std::optional<Tunnel> _tunnel;
    bool _operating = false;
    QTimer _grace;
    QTimer _watch;
    tasks::Lifetime _life;
};

} // namespace zv
