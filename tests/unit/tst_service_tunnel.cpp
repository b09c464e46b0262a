// ServiceTunnel against a stand-in for zelvory-tunneld on a private socket: the hello, requests
// and their refusals, pushed stage events, bounds on a service that does not answer, and a new
// connection after the service went away. The real service is exercised in the e2e test.
#include "platform/service_tunnel.h"

#include "await_task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace zv;
using Reason = TunnelError::Reason;
// Registers Reason with the metatype system so it can be a QTest data column.
Q_DECLARE_METATYPE(Reason)

namespace {

// A complete interface-and-peer configuration. The "up" request must carry it to the service
// verbatim.
const QString kConfig = QStringLiteral("[Interface]\nPrivateKey = eE5YuouTfgyMuop0PDPs2pmrXfzDNub2MTId1FIHpmF=\n"
                                       "Address = 10.66.0.2/32\n\n[Peer]\n"
                                       "PublicKey = eE5YuouTfgyMuop0PDPs2pmrXfzDNub2MTId1FIHpmF=\n"
                                       "AllowedIPs = 10.66.0.0/24\nEndpoint = 203.0.113.5:51820\n");

// Answers like the service unless told otherwise; records every message it received.
class FakeService : public QObject
{
public:
    using Handler = std::function<std::optional<QJsonObject>(const QJsonObject &request)>;

    // Every accepted connection is counted and kept. Each complete line a client sends goes to
    // _onLine, while a partial line waits in the socket buffer until its newline arrives.
    explicit FakeService(QString path) : _path(std::move(path))
    {
        QObject::connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *s = _server.nextPendingConnection()) {
                ++connections;
                _clients << s;
                QObject::connect(s, &QLocalSocket::readyRead, this, [this, s] {
                    while (s->canReadLine())
                        _onLine(s, s->readLine());
                });
            }
        });
    }
    // Listening fails if a file already sits at the path, which is why init() removes it before
    // every test.
    bool listen() { return _server.listen(_path); }
    // Aborts every client and closes the listener, which the tunnel sees as the service going
    // away. QPointer entries whose socket is already deleted are skipped.
    void stop()
    {
        for (QLocalSocket *s : std::as_const(_clients))
            if (s)
                s->abort();
        _clients.clear();
        _server.close();
    }
    // Writes an unrequested event, carrying no id, to every connected client.
    void push(const QJsonObject &event)
    {
        for (QLocalSocket *s : std::as_const(_clients))
            if (s && s->state() == QLocalSocket::ConnectedState)
                s->write(tunnelproto::encode(event));
    }

    // When set, it replaces _standard for every request, hello included.
    Handler handler; // empty answer: no reply at all
    // Every decoded request in arrival order, including those left unanswered.
    QList<QJsonObject> received;
    int connections = 0;
    // The state that up, down and status share in _standard.
    QString stage = QStringLiteral("disconnected");
    QString iface;

private:
    void _onLine(QLocalSocket *s, const QByteArray &line)
    {
        // A line that does not decode is recorded as an empty object. With no handler set it gets
        // the bad_request answer, and since it has no id, that reply has none either.
        const QJsonObject request = tunnelproto::decode(line.trimmed()).value_or(QJsonObject());
        received << request;
        std::optional<QJsonObject> reply = handler ? handler(request) : _standard(request);
        if (!reply)
            return;
        // The reply echoes the request's id so the client can pair them. Hello carries no id, so
        // its answer has none.
        if (request.contains(QStringLiteral("id")))
            reply->insert(QStringLiteral("id"), request.value(QStringLiteral("id")));
        s->write(tunnelproto::encode(*reply));
    }

public:
    // Public so handlers can fall back to the normal answers.
    std::optional<QJsonObject> _standard(const QJsonObject &r)
    {
        const QString op = r.value(QStringLiteral("op")).toString();
        if (op == QLatin1String("hello"))
            return QJsonObject{{"op", "hello"}, {"ok", true}, {"version", 1}, {"service", "zelvory-tunneld"}};
        if (op == QLatin1String("up")) {
            stage = QStringLiteral("connected");
            iface = r.value(QStringLiteral("interface")).toString();
            return QJsonObject{{"ok", true}, {"stage", stage}, {"interface", iface}};
        }
        if (op == QLatin1String("down")) {
            stage = QStringLiteral("disconnected");
            return QJsonObject{{"ok", true}, {"stage", stage}};
        }
        if (op == QLatin1String("status")) {
            // Status for a disconnected stage has no interface or counters. Otherwise it reports
            // fixed rx 1234 and tx 5678, which the counter tests use to tell the service's figures
            // from the kernel's.
            if (stage == QLatin1String("disconnected"))
                return QJsonObject{{"ok", true}, {"stage", stage}};
            return QJsonObject{{"ok", true}, {"stage", stage}, {"interface", iface}, {"since", qint64(1765900000000)},
                               {"lastHandshake", 0}, {"rxBytes", 1234}, {"txBytes", 5678}};
        }
        // Any other op, including the empty op of an undecodable line, is refused as bad_request.
        return QJsonObject{{"ok", false}, {"error", "bad_request"}, {"message", "未知请求"}};
    }

private:
    QString _path;
    QLocalServer _server;
    QList<QPointer<QLocalSocket>> _clients;
};

} // namespace

class TestServiceTunnel : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    // The socket lives in a per-fixture temporary directory, so the path is private and removed
    // with it.
    QString path() const { return _tmp.filePath(QStringLiteral("tunnel.sock")); }

    // Short bounds keep the tests quick: by default 300 ms to connect and 300 ms per request and
    // status query. The 20 ms resync delay makes reconnection after a lost service fast.
    std::unique_ptr<ServiceTunnel> make(int connectMs = 300, int requestMs = 300)
    {
        return std::make_unique<ServiceTunnel>(ServiceTunnel::Options{.socketPath = path(),
                                                                      .connectTimeoutMs = connectMs,
                                                                      .requestTimeoutMs = requestMs,
                                                                      .queryTimeoutMs = requestMs,
                                                                      .resyncDelayMs = 20});
    }

    // Awaits the task and returns the TunnelError it throws. If the task completes instead, it
    // returns a Cancelled error with marker text, so any comparison on reason or message fails
    // visibly.
    template<typename T>
    static TunnelError failureOf(QCoro::Task<T> task)
    {
        try {
            test::await(std::move(task));
        } catch (const TunnelError &e) {
            return e;
        }
        return TunnelError(Reason::Cancelled, QStringLiteral("<no failure>"));
    }

private Q_SLOTS:
    void init() { QFile::remove(path()); }

    void withoutAServiceTheUserIsToldToStartIt_data()
    {
        QTest::addColumn<QString>("socket"); // "none", "stale" (a file nobody listens on), "mute"
        QTest::newRow("no socket") << "none";
        QTest::newRow("stale socket") << "stale";
        QTest::newRow("no hello") << "mute";
    }
    // Three ways the service can be unavailable: no file, a socket file nobody listens on, and a
    // listener that never answers hello. Each must give ToolMissing with kNotRunningText in under
    // 2 s.
    void withoutAServiceTheUserIsToldToStartIt()
    {
        QFETCH(QString, socket);
        FakeService service(path());
        if (socket == QLatin1String("stale")) {
            // A socket file left behind by a service that is gone.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            qstrncpy(addr.sun_path, QFile::encodeName(path()).constData(), sizeof addr.sun_path);
            QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
            ::close(fd);
        } else if (socket == QLatin1String("mute")) {
            // A handler that never answers, so hello goes unanswered until the tunnel gives up.
            service.handler = [](const QJsonObject &) { return std::nullopt; };
            QVERIFY(service.listen());
        }
        auto t = make();
        QElapsedTimer clock;
        clock.start();
        const TunnelError e = failureOf(t->initialize(QStringLiteral("zvt0"), QString()));
        QCOMPARE(e.message, ServiceTunnel::kNotRunningText);
        QCOMPARE(e.reason, Reason::ToolMissing);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!t->isConnectedToService());
        // Nothing of ours is up: a stop is not a failure.
        test::await(t->stop());
    }

    void helloFirstThenRequestsCarryWhatTheServiceNeeds()
    {
        FakeService service(path());
        QVERIFY(service.listen());
        auto t = make();
        QSignalSpy stages(t.get(), &WireGuardTunnel::stageChanged);
        test::await(t->initialize(QStringLiteral("zvt0"), QString()));
        test::await(t->start(QStringLiteral("203.0.113.5:51820"), kConfig, QStringLiteral("bundle")));
        QCOMPARE(test::await(t->stage()), QStringLiteral("connected"));
        test::await(t->stop());

        // One connection carries everything. Hello has no id, and the later requests are numbered
        // 1, 2, 3 in order; the status request comes from the stage() call.
        QCOMPARE(service.connections, 1);
        QCOMPARE(service.received.size(), 4);
        QCOMPARE(service.received[0], (QJsonObject{{"op", "hello"}, {"version", 1}}));
        QCOMPARE(service.received[1].value("op").toString(), QStringLiteral("up"));
        QCOMPARE(service.received[1].value("interface").toString(), QStringLiteral("zvt0"));
        QCOMPARE(service.received[1].value("config").toString(), kConfig);
        QCOMPARE(service.received[2].value("op").toString(), QStringLiteral("status"));
        QCOMPARE(service.received[3].value("op").toString(), QStringLiteral("down"));
        QStringList ids;
        for (const auto &r : service.received.mid(1))
            ids << QString::number(r.value("id").toInteger());
        QCOMPARE(ids, (QStringList{"1", "2", "3"}));
        QStringList seen;
        for (const auto &args : stages)
            seen << args.at(0).toString();
        // Start and stop each emit their intermediate and final stage, in this order.
        QCOMPARE(seen, (QStringList{"connecting", "connected", "disconnecting", "disconnected"}));
    }

    void refusalsCarryTheServicesText_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<Reason>("reason");
        QTest::newRow("another user's tunnel") << "not_owner" << Reason::CommandFailed;
        QTest::newRow("busy") << "busy" << Reason::CommandFailed;
        QTest::newRow("invalid config") << "invalid_config" << Reason::InvalidConfig;
        QTest::newRow("unsafe config") << "unsafe_config" << Reason::UnsafeConfig;
        QTest::newRow("wg-quick failed") << "tool_failed" << Reason::CommandFailed;
        QTest::newRow("service's time-out") << "timeout" << Reason::Timeout;
    }
    void refusalsCarryTheServicesText()
    {
        QFETCH(QString, code);
        QFETCH(Reason, reason);
        FakeService service(path());
        const QString text = QStringLiteral("服务说明：") + code;
        // Hello is answered normally so initialize succeeds. Every other request is refused with
        // the row's code and a message naming it.
        service.handler = [&](const QJsonObject &r) -> std::optional<QJsonObject> {
            if (r.value("op").toString() == QLatin1String("hello"))
                return service._standard(r);
            return QJsonObject{{"ok", false}, {"error", code}, {"message", text}};
        };
        QVERIFY(service.listen());
        auto t = make();
        QSignalSpy stages(t.get(), &WireGuardTunnel::stageChanged);
        test::await(t->initialize(QStringLiteral("zvt0"), QString()));
        const TunnelError up = failureOf(t->start(QString(), kConfig, QString()));
        // Each error code maps to a Reason, and the service's message passes through unchanged.
        QCOMPARE(up.reason, reason);
        QCOMPARE(up.message, text);
        // After a refused up, the last stage emitted is back at disconnected.
        QCOMPARE(stages.last().at(0).toString(), QStringLiteral("disconnected"));
        // A refused down while the interface is not ours to see: the refusal is the answer.
        const TunnelError down = failureOf(t->stop());
        QCOMPARE(down.message, text);
    }

    void aServiceThatDoesNotAnswerIsBounded()
    {
        FakeService service(path());
        bool answerDown = false;
        // Only hello and, while answerDown is set, down get answers; up and status meet silence.
        service.handler = [&](const QJsonObject &r) -> std::optional<QJsonObject> {
            const QString op = r.value("op").toString();
            if (op == QLatin1String("hello") || (op == QLatin1String("down") && answerDown))
                return service._standard(r);
            return std::nullopt;
        };
        QVERIFY(service.listen());
        auto t = make(300, 300);
        test::await(t->initialize(QStringLiteral("zvt0"), QString()));
        QElapsedTimer clock;
        clock.start();
        // Set before start, so the down the tunnel sends after the up times out is answered.
        answerDown = true;
        const TunnelError e = failureOf(t->start(QString(), kConfig, QString()));
        QCOMPARE(e.reason, Reason::Timeout);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        // A start the service may still finish is taken back.
        QTRY_VERIFY(std::any_of(service.received.begin(), service.received.end(),
                                [](const QJsonObject &r) { return r.value("op").toString() == QLatin1String("down"); }));
        // Now down goes unanswered too, and a stage() query must also end in Timeout.
        answerDown = false;
        const TunnelError s = failureOf(t->stage());
        QCOMPARE(s.reason, Reason::Timeout);
    }

    void pushedStagesAndALostServiceAreFollowed()
    {
        // Held by pointer so it can be destroyed and replaced on the same path partway through.
        auto service = std::make_unique<FakeService>(path());
        QVERIFY(service->listen());
        auto t = make();
        QSignalSpy stages(t.get(), &WireGuardTunnel::stageChanged);
        test::await(t->initialize(QStringLiteral("zvt0"), QString()));
        test::await(t->start(QString(), kConfig, QString()));
        // The interface vanished from outside: the service tells.
        service->push({{"event", "stage"}, {"stage", "disconnected"}, {"interface", "zvt0"}});
        QTRY_COMPARE(stages.last().at(0).toString(), QStringLiteral("disconnected"));
        // Once the pushed stage is disconnected, there are no counters to report.
        QCOMPARE(test::await(t->transferCounters()), std::nullopt);

        test::await(t->start(QString(), kConfig, QString()));
        QCOMPARE(stages.last().at(0).toString(), QStringLiteral("connected"));
        // The counters: the kernel has no such interface here, so the service's figures.
        const auto counters = test::await(t->transferCounters());
        QVERIFY(counters.has_value());
        QCOMPARE(counters->received, quint64(1234));
        QCOMPARE(counters->sent, quint64(5678));

        // The service restarts and finds no tunnel: the connection is made again and the stage follows.
        service->stop();
        service = std::make_unique<FakeService>(path());
        QVERIFY(service->listen());
        QTRY_COMPARE(stages.last().at(0).toString(), QStringLiteral("disconnected"));
        QCOMPARE(service->connections, 1);
        test::await(t->start(QString(), kConfig, QString()));
        QCOMPARE(test::await(t->stage()), QStringLiteral("connected"));
        QCOMPARE(service->connections, 1);
        QCOMPARE(service->received.first().value("op").toString(), QStringLiteral("hello"));
    }

    void countersComeFromTheKernelWhenItHasTheInterface()
    {
        // Loopback stands in for the tunnel interface: its counters are real and readable.
        FakeService service(path());
        QVERIFY(service.listen());
        auto t = make();
        // The interface name "lo", so the kernel has an interface by that name.
        test::await(t->initialize(QStringLiteral("lo"), QString()));
        test::await(t->start(QString(), kConfig, QString()));
        // Asked twice: the answer is kept, not handed away.
        QCOMPARE(test::await(t->stage()), QStringLiteral("connected"));
        QCOMPARE(test::await(t->stage()), QStringLiteral("connected"));
        const auto counters = test::await(t->transferCounters());
        QVERIFY(counters.has_value());
        const auto kernel = readInterfaceCounters(QStringLiteral("lo"));
        QVERIFY(kernel.has_value());
        // The figures are positive and at most the later kernel reading, and they are not the
        // service's 1234, so they came from the kernel.
        QVERIFY(counters->received <= kernel->received && counters->received > 0);
        QVERIFY(counters->received != 1234);
        QCOMPARE(service.received.size(), 4); // hello, up, two status: no round trip for the figures
    }

    // Two status answers that still claim connected: a not_owner refusal carrying a stage, and an
    // ok answer with no interface.
    void anotherUsersTunnelIsNotOurs_data()
    {
        QTest::addColumn<QJsonObject>("status");
        QTest::newRow("refused, with the stage") << QJsonObject{{"ok", false}, {"error", "not_owner"},
                                                                {"message", "隧道属于其他用户"}, {"stage", "connected"}};
        QTest::newRow("details left out") << QJsonObject{{"ok", true}, {"stage", "connected"}};
    }
    void anotherUsersTunnelIsNotOurs()
    {
        QFETCH(QJsonObject, status);
        FakeService service(path());
        service.handler = [&](const QJsonObject &r) -> std::optional<QJsonObject> {
            if (r.value("op").toString() == QLatin1String("status"))
                return status;
            return service._standard(r);
        };
        QVERIFY(service.listen());
        auto t = make();
        test::await(t->initialize(QStringLiteral("zvt0"), QString()));
        // In both rows stage() reports disconnected, so a tunnel the service reports without
        // ownership or an interface is not taken as this client's.
        QCOMPARE(test::await(t->stage()), QStringLiteral("disconnected"));
    }

    void anIncompatibleServiceIsNamed()
    {
        FakeService service(path());
        // Every request, hello included, is refused as unsupported_version. The error must carry
        // both the version-mismatch text and the service's own message.
        service.handler = [](const QJsonObject &) -> std::optional<QJsonObject> {
            return QJsonObject{{"op", "hello"}, {"ok", false}, {"error", "unsupported_version"}, {"message", "只支持版本 2"}};
        };
        QVERIFY(service.listen());
        auto t = make();
        const TunnelError e = failureOf(t->initialize(QStringLiteral("zvt0"), QString()));
        QVERIFY2(e.message.contains(QStringLiteral("版本不兼容")) && e.message.contains(QStringLiteral("只支持版本 2")),
                 qPrintable(e.message));
    }
};

QTEST_GUILESS_MAIN(TestServiceTunnel)
#include "tst_service_tunnel.moc"
