// zelvory-tunneld spoken to in raw protocol lines, as root and as other local users (the test
// connects with a borrowed effective uid; the service reads it with SO_PEERCRED). The service runs
// in a private network namespace with stand-ins for wg-quick and wg that make a bridge link in
// place of a WireGuard one and record what they saw. Needs root: skips without it, fails in CI.
#include "platform/tunnel_protocol.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace zv;
namespace proto = zv::tunnelproto;

namespace {

// Two distinct non-root uids: kOwner brings tunnels up and kOther tries to reach them. Neither
// needs an account, because connectAs only switches the effective uid of this root process while
// connecting.
constexpr uid_t kOwner = 64001;
constexpr uid_t kOther = 64002;
// Default interface of every up request; cleanup deletes this link in the namespace after each
// test, whatever the test left behind.
const QString kIf = QStringLiteral("zvt0");
// Grace period the service gets unless a test passes its own. At 60 s, no owner-less tunnel is
// taken down within one test; the grace tests pass 1500 ms instead.
constexpr int kLongGraceMs = 60000;

// Compact JSON of a reply, used as the failure text of QVERIFY2 so that a failed check prints the
// whole reply.
QByteArray dump(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Reads a configuration from the test data. A missing file ends the whole run through qFatal
// rather than failing a single test, since every test that uses it would fail the same way.
QString fixture(const QString &name)
{
    QFile f(QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(f.readAll());
}

// The id is echoed in the reply; tests such as the burst one use it to match replies to requests
// in order.
QJsonObject upRequest(int id, const QString &config, const QString &interface = kIf)
{
    return {{"op", "up"}, {"id", id}, {"interface", interface}, {"config", config}};
}

// One connection to the service, read line by line; pushed events are kept aside.
class Client
{
public:
    // Switches the effective uid only around the connect, so the socket carries uid as its peer
    // while the process is root again right after. uid 0 skips both switches. Returns false when
    // seteuid fails or nothing connects within 3 s. Failing to switch back aborts, since every
    // later step would run unprivileged.
    bool connectAs(const QString &path, uid_t uid)
    {
        if (uid != 0 && ::seteuid(uid) != 0)
            return false;
        socket.connectToServer(path);
        const bool ok = socket.waitForConnected(3000);
        if (uid != 0 && ::seteuid(0) != 0)
            qFatal("cannot return to root");
        return ok;
    }
    // Writes the bytes exactly as given, with no framing, so tests can send broken or unfinished
    // lines. The flush pushes them out before the caller blocks on a reply.
    void sendRaw(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    void send(const QJsonObject &o) { sendRaw(proto::encode(o)); }

    // The next line as an object; empty when the connection closed or nothing came in time.
    std::optional<QJsonObject> next(int timeoutMs = 5000)
    {
        // One deadline for the whole call, so repeated partial reads still end within timeoutMs in
        // total.
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Complete lines already buffered are returned first. A line that does not decode
            // comes back as an object whose "unparsable" key holds its text, so the failure output
            // shows it instead of losing it.
            if (auto line = reader.next())
                return proto::decode(*line).value_or(QJsonObject{{"unparsable", QString::fromUtf8(*line)}});
            // Waits only when nothing is buffered. The result is empty when the wait brought no
            // data, whether it timed out or the peer closed.
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime())) && socket.bytesAvailable() == 0)
                return std::nullopt;
            // Partial lines stay in the reader until their newline arrives.
            reader.append(socket.readAll());
        }
    }
    // The next reply (not an event).
    QJsonObject reply(int timeoutMs = 5000)
    {
        // Anything with an "event" key is kept in events in arrival order, for eventStages to
        // inspect later; the first message without one is the reply.
        while (auto m = next(timeoutMs)) {
            if (m->contains("event"))
                events.append(*m);
            else
                return *m;
        }
        // A closed or silent connection yields {"closed": true}. It has neither "ok" nor "error",
        // so checks on those fail and print it instead of dereferencing an empty optional.
        return {{"closed", true}};
    }
    // Assumes the service answers requests one by one, in order; events that arrive in between are
    // set aside by reply.
    QJsonObject call(const QJsonObject &request)
    {
        send(request);
        return reply();
    }
    // Sends this build's protocol version. A different version is answered with
    // unsupported_version and a close (see malformedInput).
    QJsonObject hello() { return call({{"op", "hello"}, {"version", proto::kVersion}}); }
    // Reads and discards incoming data in 50 ms steps so the socket notices the peer's close. True
    // only if the socket is unconnected by the deadline.
    bool waitClosed(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired()) {
            socket.waitForReadyRead(50);
            socket.readAll();
        }
        return socket.state() == QLocalSocket::UnconnectedState;
    }
    // Stage of each recorded event, in order. An event without a stage gives an empty string.
    QStringList eventStages() const
    {
        QStringList out;
        for (const QJsonObject &e : events)
            out << e.value("stage").toString();
        return out;
    }

    QLocalSocket socket;
    proto::LineReader reader{1 << 20};
    // Events pushed by the service, filled by reply and by tests that read with next directly.
    // Tests clear it to look only at what comes later.
    QList<QJsonObject> events;
};

} // namespace

// Each test starts its own service with startService; cleanup stops it, deletes the zvt0 link and
// removes the run directory, so every test begins with no service, no link and no state. The
// namespace and the copied tools are made once in initTestCase and last for the whole run.
class TestTunnelService : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Empty until initTestCase creates the namespace; cleanupTestCase deletes it only when set.
    QString _ns;
    // Null between tests, which is what stopService checks.
    std::unique_ptr<QProcess> _service;

    // As in production: the service creates the directories itself.
    QString socketPath() const { return _dir.filePath("run/zelvory-vpn/tunnel.sock"); }
    // Where the service keeps its private copy of each configuration, named after the interface.
    // Tests check it is empty once a tunnel is down.
    QString stateDir() const { return _dir.filePath("run/zelvory-vpn/state"); }
    QString configFile() const { return stateDir() + "/" + kIf + ".conf"; }

    // Returns the exit code, or -1 when the program does not finish within 10 s or crashes, so a
    // hang or crash never reads as success (0). Merged output is discarded.
    static int run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForFinished(10000))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    // Runs the command inside the private namespace through ip netns exec; exit code as in run.
    int inNamespace(const QStringList &command) const
    {
        return run("ip", QStringList{"netns", "exec", _ns} + command);
    }
    // ip link show exits 0 only when the link exists in the namespace.
    bool linkExists(const QString &name) const { return inNamespace({"ip", "link", "show", name}) == 0; }

    // Truncates and rewrites the mode file in the test directory. Tests set "slow", "fail-up",
    // "hang" or "fail-down" before an operation to change how the tool scripts behave, and "" to
    // go back to normal; init removes the file.
    void setMode(const QString &mode)
    {
        QFile f(_dir.filePath("mode"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(mode.toUtf8());
    }
    // A missing file gives an empty string, so absent and empty look the same to callers.
    QString readFile(const QString &name) const
    {
        QFile f(_dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    void startService(int graceMs = kLongGraceMs)
    {
        _service = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A marker in the service's environment. ownerBringsUpReadsAndTakesDown checks that
        // wg-quick sees exactly five variable names, so this one must not reach it.
        env.insert("ZV_CANARY", "must-not-reach-wg-quick");
        // The service's own PATH starts with the test directory. wg-quick must still see the fixed
        // PATH checked later, so this value must not be passed on.
        env.insert("PATH", _dir.path() + ":" + env.value("PATH"));
        _service->setProcessEnvironment(env);
        _service->setStandardOutputFile(QProcess::nullDevice());
        // Appends, so a test that restarts the service (serviceRestartAdoptsWithGrace) keeps both
        // runs in one log; init removes it before each test.
        _service->setStandardErrorFile(_dir.filePath("service.log"), QIODevice::Append);
        // The service runs inside the namespace. --line-timeout-ms 1000 lets stalled clients be
        // dropped well within the 5 s waits; --tool-timeout-ms 2000 is the limit the "hang" mode
        // runs past.
        _service->start("ip", {"netns", "exec", _ns, ZV_TUNNELD_BIN, "--socket", socketPath(), "--state-dir", stateDir(),
                               "--wg-quick", _dir.filePath("wg-quick"), "--wg", _dir.filePath("wg"), "--grace-ms",
                               QString::number(graceMs), "--watch-ms", "100", "--line-timeout-ms", "1000",
                               "--tool-timeout-ms", "2000"});
        QVERIFY(_service->waitForStarted());
        // Polls until the socket accepts a connection, for up to 10 s. Each probe closes as it
        // goes out of scope. If the process dies first, the check fails and prints the service
        // log.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QLocalSocket probe;
            probe.connectToServer(socketPath());
            if (probe.waitForConnected(200))
                return;
            QVERIFY2(_service->state() == QProcess::Running, qPrintable(readFile("service.log")));
            QTest::qWait(50);
        }
        QFAIL("the service did not start listening");
    }
    // Terminate first so the service shuts down as it normally would; kill only after 5 s without
    // exit.
    void stopService()
    {
        if (!_service)
            return;
        _service->terminate();
        if (!_service->waitForFinished(5000)) {
            _service->kill();
            _service->waitForFinished(2000);
        }
        _service.reset();
    }

    // Brings the tunnel up for uid and leaves the client connected.
    void up(Client &c, uid_t uid)
    {
        QVERIFY(c.connectAs(socketPath(), uid));
        QCOMPARE(c.hello().value("ok").toBool(), true);
        const QJsonObject r = c.call(upRequest(1, fixture("valid.conf")));
        QVERIFY2(r.value("ok").toBool(), dump(r));
        QVERIFY(linkExists(kIf));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // In CI, a missing root or namespace is a failure and elsewhere a skip, so an unprivileged
        // CI runner cannot pass by skipping everything.
        const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");
        if (::geteuid() != 0) {
            if (ci)
                QFAIL("needs root (network namespace, other uids)");
            QSKIP("needs root (network namespace, other uids)");
        }
        QVERIFY(_dir.isValid());
        // Other uids must reach the socket.
        QVERIFY(::chmod(QFile::encodeName(_dir.path()).constData(), 0755) == 0);
        // Copies the tool scripts into the test directory and makes them executable for everyone.
        // The service gets their paths as arguments.
        for (const QString &tool : {QStringLiteral("wg-quick"), QStringLiteral("wg")}) {
            QVERIFY(QFile::copy(QStringLiteral(ZV_TEST_DATA_DIR "/tunneld/") + tool, _dir.filePath(tool)));
            QVERIFY(::chmod(QFile::encodeName(_dir.filePath(tool)).constData(), 0755) == 0);
        }
        // The pid in the name keeps namespaces of simultaneous runs on one machine apart.
        _ns = QStringLiteral("zvtd-%1").arg(::getpid());
        if (run("ip", {"netns", "add", _ns}) != 0) {
            if (ci)
                QFAIL("cannot create a network namespace");
            QSKIP("cannot create a network namespace");
        }
    }
    void cleanupTestCase()
    {
        stopService();
        if (!_ns.isEmpty())
            run("ip", {"netns", "del", _ns});
    }
    // Removes files left by the previous test, so log, env and service.log hold only what this
    // test causes.
    void init()
    {
        QFile::remove(_dir.filePath("mode"));
        QFile::remove(_dir.filePath("log"));
        QFile::remove(_dir.filePath("env"));
        QFile::remove(_dir.filePath("service.log"));
    }
    // Deleting the link may fail when the test already took it down; the exit code is ignored.
    void cleanup()
    {
        stopService();
        inNamespace({"ip", "link", "del", kIf});
        QDir(_dir.filePath("run")).removeRecursively();
    }

    void ownerBringsUpReadsAndTakesDown()
    {
        startService();
        Client c;
        QVERIFY(c.connectAs(socketPath(), kOwner));
        const QJsonObject h = c.hello();
        QCOMPARE(h.value("version").toInt(), proto::kVersion);
        // The uid in hello is the caller as the service saw it; kOwner here proves the borrowed
        // effective uid went through.
        QCOMPARE(h.value("uid").toInteger(), qint64(kOwner));

        const QJsonObject r = c.call(upRequest(1, fixture("valid.conf")));
        QVERIFY2(r.value("ok").toBool(), dump(r));
        QCOMPARE(r.value("id").toInt(), 1);
        QCOMPARE(r.value("stage").toString(), QStringLiteral("connected"));
        QVERIFY(r.value("since").toInteger() > 0);
        QVERIFY(linkExists(kIf));
        // Both progress events came before the reply, so reply() already set them aside.
        QCOMPARE(c.eventStages(), QStringList({"connecting", "connected"}));

        // wg-quick read root's own private copy, with nothing of the caller's environment.
        QVERIFY2(readFile("log").startsWith("up zvt0\nfile 600 0\ndir 700 0\n"), qPrintable(readFile("log")));
        // Variable names from the env file, one NAME=value per line; section keeps the text before
        // the first '='.
        QSet<QString> names;
        for (const QString &line : readFile("env").split('\n', Qt::SkipEmptyParts))
            names << line.section('=', 0, 0);
        QCOMPARE(names, QSet<QString>({"PATH", "LC_ALL", "PWD", "SHLVL", "_"})); // the last three are bash's own
        QVERIFY(readFile("env").contains("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
        QVERIFY(readFile("env").contains("LC_ALL=C\n"));

        const QJsonObject s = c.call({{"op", "status"}, {"id", 2}});
        QVERIFY2(s.value("ok").toBool(), dump(s));
        QCOMPARE(s.value("interface").toString(), kIf);
        // The same since as the up reply shows that status describes that same tunnel.
        QCOMPARE(s.value("since").toInteger(), r.value("since").toInteger());
        QCOMPARE(s.value("lastHandshake").toInteger(), 1765900003);
        QVERIFY(s.value("rxBytes").isDouble() && s.value("txBytes").isDouble());

        const QJsonObject d = c.call({{"op", "down"}, {"id", 3}});
        QVERIFY2(d.value("ok").toBool(), dump(d));
        QCOMPARE(d.value("stage").toString(), QStringLiteral("disconnected"));
        QVERIFY(!linkExists(kIf));
        QVERIFY(QDir(stateDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)); // the key is gone
        // mid(2) skips the two stages pushed during the up.
        QCOMPARE(c.eventStages().mid(2), QStringList({"disconnecting", "disconnected"}));

        // Each request logged with its uid, never with the configuration.
        const QString log = readFile("service.log");
        // Each request's log line names the caller's uid and the operation.
        QVERIFY2(log.contains(QStringLiteral("uid=%1 pid=").arg(kOwner)) && log.contains("op=up"), qPrintable(log));
        QVERIFY(!log.contains("eE8OokrVrlkFytr6RCNa7jhnQnoRXzz0DZRj4NKJplU="));
        QVERIFY(!log.contains("[Interface]"));
    }

    void otherUsersAreRefused()
    {
        startService();
        Client owner;
        up(owner, kOwner);

        Client other;
        QVERIFY(other.connectAs(socketPath(), kOther));
        other.hello();
        const QJsonObject s = other.call({{"op", "status"}, {"id", 1}});
        QCOMPARE(s.value("error").toString(), QStringLiteral("not_owner"));
        QVERIFY(!s.value("message").toString().isEmpty());
        // A refused caller still learns the stage, but no field that describes the tunnel or its
        // owner, as the loop below checks.
        QCOMPARE(s.value("stage").toString(), QStringLiteral("connected"));
        for (const char *hidden : {"interface", "since", "rxBytes", "txBytes", "lastHandshake", "owner"})
            QVERIFY2(!s.contains(hidden), dump(s));
        QCOMPARE(other.call({{"op", "down"}, {"id", 2}}).value("error").toString(), QStringLiteral("not_owner"));
        // Even an up on a different interface is refused while another user's tunnel exists.
        QCOMPARE(other.call(upRequest(3, fixture("valid.conf"), "zvt1")).value("error").toString(), QStringLiteral("not_owner"));
        QVERIFY(linkExists(kIf));
        QVERIFY(!linkExists("zvt1"));
        QVERIFY(other.events.isEmpty()); // nothing about another user's tunnel is pushed

        // Root may read and end anyone's tunnel.
        Client root;
        QVERIFY(root.connectAs(socketPath(), 0));
        root.hello();
        const QJsonObject rs = root.call({{"op", "status"}, {"id", 1}});
        QCOMPARE(rs.value("owner").toInteger(), qint64(kOwner));
        QCOMPARE(rs.value("interface").toString(), kIf);
        QVERIFY(root.call({{"op", "down"}, {"id", 2}}).value("ok").toBool());
        QVERIFY(!linkExists(kIf));
        // The owner hears of it.
        while (!owner.eventStages().contains("disconnected")) {
            const auto m = owner.next(3000);
            QVERIFY(m.has_value());
            owner.events.append(*m);
        }
    }

    void configurationsAreCheckedByTheService_data()
    {
        // Each row gives a fixture, an interface name and the error code expected for it.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("error");
        QTest::newRow("PostUp") << "post_up.conf" << "zvt0" << "unsafe_config";
        QTest::newRow("PostDown under [Peer]") << "post_down_in_peer.conf" << "zvt0" << "unsafe_config";
        QTest::newRow("SaveConfig") << "save_config.conf" << "zvt0" << "unsafe_config";
        QTest::newRow("DNS glob") << "dns_glob.conf" << "zvt0" << "invalid_config";
        QTest::newRow("DNS command") << "dns_command.conf" << "zvt0" << "invalid_config";
        QTest::newRow("odd Table") << "table_odd.conf" << "zvt0" << "invalid_config";
        QTest::newRow("odd FwMark") << "fwmark_odd.conf" << "zvt0" << "invalid_config";
        QTest::newRow("MTU too small") << "mtu_small.conf" << "zvt0" << "invalid_config";
        QTest::newRow("interface with a path") << "valid.conf" << "../zvt0" << "invalid_interface";
        QTest::newRow("interface with ';'") << "valid.conf" << "zv0;id" << "invalid_interface";
        // Sixteen characters, one more than a Linux interface name can hold.
        QTest::newRow("interface of 16 characters") << "valid.conf" << "zvabcdefghijklmn" << "invalid_interface";
        QTest::newRow("interface '..'") << "valid.conf" << ".." << "invalid_interface";
    }
    void configurationsAreCheckedByTheService()
    {
        QFETCH(QString, file);
        QFETCH(QString, interface);
        QFETCH(QString, error);
        startService();
        Client c;
        QVERIFY(c.connectAs(socketPath(), kOwner));
        c.hello();
        const QJsonObject r = c.call(upRequest(7, fixture(file), interface));
        QCOMPARE(r.value("error").toString(), error);
        QCOMPARE(r.value("id").toInt(), 7);
        QVERIFY(!r.value("message").toString().isEmpty());
        // The log file is written only by the tool script, so its absence shows the check came
        // before any tool ran.
        QVERIFY(!QFile::exists(_dir.filePath("log"))); // wg-quick never ran
        QVERIFY(QDir(stateDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        // The refused up left no state behind.
        QCOMPARE(c.call({{"op", "status"}, {"id", 8}}).value("stage").toString(), QStringLiteral("disconnected"));
    }

    void malformedInput_data()
    {
        QTest::addColumn<bool>("helloFirst");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        // Whether the service must drop the connection after the error: a version mismatch and
        // oversize input close it, while the other errors leave it usable.
        QTest::addColumn<bool>("closes");
        QTest::newRow("garbage") << true << QByteArray("this is not json\n") << "bad_request" << false;
        QTest::newRow("JSON array") << true << QByteArray("[1,2]\n") << "bad_request" << false;
        QTest::newRow("unknown op") << true << QByteArray("{\"op\":\"reboot\",\"id\":5}" "\n") << "bad_request" << false;
        QTest::newRow("up without config") << true << QByteArray("{\"op\":\"up\",\"id\":5,\"interface\":\"zvt0\"}" "\n") << "bad_request" << false;
        QTest::newRow("request before hello") << false << QByteArray("{\"op\":\"status\",\"id\":5}" "\n") << "hello_first" << false;
        QTest::newRow("other version") << false << QByteArray("{\"op\":\"hello\",\"version\":2}" "\n") << "unsupported_version" << true;
        // 70 * 1024 = 71680 bytes before the newline.
        QTest::newRow("oversize line") << true << QByteArray(70 * 1024, 'a') + '\n' << "line_too_long" << true;
        // Same length with no newline at all, so the service must refuse the line on length alone,
        // before it ends.
        QTest::newRow("oversize, no end") << true << QByteArray(70 * 1024, '{') << "line_too_long" << true;
    }
    void malformedInput()
    {
        QFETCH(bool, helloFirst);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        QFETCH(bool, closes);
        startService();
        Client c;
        QVERIFY(c.connectAs(socketPath(), kOwner));
        if (helloFirst)
            c.hello();
        c.sendRaw(bytes);
        const QJsonObject r = c.reply();
        QCOMPARE(r.value("error").toString(), error);
        QVERIFY(!r.value("message").toString().isEmpty());
        if (closes) {
            QVERIFY(c.waitClosed(3000));
        } else {
            // A row that skipped hello must send it now before the connection can be used again.
            if (!helloFirst)
                c.hello();
            QVERIFY(c.call({{"op", "status"}, {"id", 9}}).value("ok").toBool());
        }
        // Others are served all along.
        Client other;
        QVERIFY(other.connectAs(socketPath(), kOther));
        QVERIFY(other.hello().value("ok").toBool());
        QVERIFY(other.call({{"op", "status"}, {"id", 1}}).value("ok").toBool());
    }

    void stalledClientsDoNotBlockOthers()
    {
        startService();
        Client half, silent, unfinished;
        QVERIFY(half.connectAs(socketPath(), kOther));
        half.hello();
        // A started line after hello that never ends.
        half.sendRaw("{\"op\":\"sta");
        QVERIFY(silent.connectAs(socketPath(), kOther)); // says nothing at all
        QVERIFY(unfinished.connectAs(socketPath(), kOther));
        // A hello that never ends, so the connection is never past hello.
        unfinished.sendRaw("{\"op\":\"hello\",\"vers");

        Client owner;
        up(owner, kOwner);
        QVERIFY(owner.call({{"op", "status"}, {"id", 2}}).value("ok").toBool());
        // A line that never ends, or a hello that never comes, loses its slot.
        QVERIFY(half.waitClosed(5000));
        QVERIFY(silent.waitClosed(5000));
        QVERIFY(unfinished.waitClosed(5000));
        QVERIFY(owner.socket.state() == QLocalSocket::ConnectedState); // idle after its hello: kept
        QVERIFY(owner.call({{"op", "down"}, {"id", 3}}).value("ok").toBool());
    }

    void connectionsAreBounded()
    {
        startService();
        std::vector<std::unique_ptr<Client>> clients;
        // Fills 64 slots, each past its hello. The 65th connection below gets "busy" without
        // asking and is closed.
        for (int i = 0; i < 64; ++i) {
            clients.push_back(std::make_unique<Client>());
            QVERIFY(clients.back()->connectAs(socketPath(), kOther));
            QVERIFY(clients.back()->hello().value("ok").toBool());
        }
        Client extra;
        QVERIFY(extra.connectAs(socketPath(), kOther));
        QCOMPARE(extra.reply().value("error").toString(), QStringLiteral("busy"));
        QVERIFY(extra.waitClosed(3000));
        clients.pop_back(); // a slot is free again (once the service has seen the close)
        QJsonObject h;
        const QDeadlineTimer deadline(5000);
        // Retries with a fresh connection every 50 ms for up to 5 s, until the service has noticed
        // the freed slot.
        do {
            QTest::qWait(50);
            Client again;
            QVERIFY(again.connectAs(socketPath(), kOther));
            h = again.hello();
        } while (!h.value("ok").toBool() && !deadline.hasExpired());
        QVERIFY2(h.value("ok").toBool(), dump(h) + readFile("service.log").right(600).toUtf8());
    }

    void quickUpDownFromOneClientEndsConsistent()
    {
        startService();
        Client c;
        QVERIFY(c.connectAs(socketPath(), kOwner));
        c.hello();
        const QString config = fixture("valid.conf");
        QByteArray burst;
        // One write holding 100 up/down pairs: ups at even ids and downs at odd ones, e.g. pair 3
        // is up 6 and down 7. Replies must come back with ids 0 to 199 in exactly that order, and
        // all must succeed.
        for (int i = 0; i < 100; ++i) {
            burst += proto::encode(upRequest(2 * i, config));
            burst += proto::encode({{"op", "down"}, {"id", 2 * i + 1}});
        }
        c.sendRaw(burst);
        for (int id = 0; id < 200; ++id) {
            const QJsonObject r = c.reply(10000);
            QCOMPARE(r.value("id").toInt(-1), id);
            QVERIFY2(r.value("ok").toBool(), dump(r));
        }
        QCOMPARE(c.call({{"op", "status"}, {"id", 200}}).value("stage").toString(), QStringLiteral("disconnected"));
        QVERIFY(!linkExists(kIf));
        QVERIFY(QDir(stateDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        // Each operation ran its tool: 100 ups and 100 downs in the log.
        QCOMPARE(readFile("log").count("up zvt0"), 100);
        QCOMPARE(readFile("log").count("down zvt0"), 100);
    }

    void anotherOperationIsBusyWhileOneRuns()
    {
        startService();
        setMode("slow");
        Client owner;
        QVERIFY(owner.connectAs(socketPath(), kOwner));
        owner.hello();
        owner.send(upRequest(1, fixture("valid.conf")));
        // Waits until the slow up has reached its tool, so root's requests arrive while it is
        // still running.
        QTRY_VERIFY(readFile("log").contains("up zvt0"));
        Client root;
        QVERIFY(root.connectAs(socketPath(), 0));
        root.hello();
        QCOMPARE(root.call({{"op", "down"}, {"id", 1}}).value("error").toString(), QStringLiteral("busy"));
        // The status request still gets an answer during the operation and shows it in progress.
        QCOMPARE(root.call({{"op", "status"}, {"id", 2}}).value("stage").toString(), QStringLiteral("connecting"));
        // The owner's reply comes once the slow tool ends; only then does root's down succeed.
        QVERIFY(owner.reply().value("ok").toBool());
        QVERIFY(root.call({{"op", "down"}, {"id", 3}}).value("ok").toBool());
    }

    void toolFailures()
    {
        startService();
        Client c;
        QVERIFY(c.connectAs(socketPath(), kOwner));
        c.hello();

        setMode("fail-up");
        QJsonObject r = c.call(upRequest(1, fixture("valid.conf")));
        QCOMPARE(r.value("error").toString(), QStringLiteral("tool_failed"));
        // The reply carries the tool's error text.
        QVERIFY2(r.value("message").toString().contains("File exists"), dump(r));
        // A failed up leaves no private copy of the configuration behind.
        QVERIFY(!QFile::exists(configFile()));

        setMode("hang"); // past --tool-timeout-ms
        r = c.call(upRequest(2, fixture("valid.conf")));
        QCOMPARE(r.value("error").toString(), QStringLiteral("timeout"));
        QVERIFY(!QFile::exists(configFile()));
        // After the timeout, the service reports no tunnel.
        QCOMPARE(c.call({{"op", "status"}, {"id", 3}}).value("stage").toString(), QStringLiteral("disconnected"));

        // A down that fails leaves the tunnel up and says so; the next one succeeds.
        setMode("");
        QVERIFY(c.call(upRequest(4, fixture("valid.conf"))).value("ok").toBool());
        setMode("fail-down");
        r = c.call({{"op", "down"}, {"id", 5}});
        QCOMPARE(r.value("error").toString(), QStringLiteral("tool_failed"));
        QCOMPARE(c.call({{"op", "status"}, {"id", 6}}).value("stage").toString(), QStringLiteral("connected"));
        // The failed down kept the copy, matching the tunnel still up.
        QVERIFY(QFile::exists(configFile()));
        setMode("");
        QVERIFY(c.call({{"op", "down"}, {"id", 7}}).value("ok").toBool());
        QVERIFY(!linkExists(kIf));
    }

    void interfaceRemovedFromOutsideIsPushed()
    {
        startService();
        Client c;
        up(c, kOwner);
        // Drops the events from the up, so the next message must be the push caused by deleting
        // the link.
        c.events.clear();
        QCOMPARE(inNamespace({"ip", "link", "del", kIf}), 0);
        const auto event = c.next(3000);
        QVERIFY(event.has_value());
        QCOMPARE(event->value("event").toString(), QStringLiteral("stage"));
        QCOMPARE(event->value("stage").toString(), QStringLiteral("disconnected"));
        QVERIFY(!QFile::exists(configFile()));
        QCOMPARE(c.call({{"op", "status"}, {"id", 2}}).value("stage").toString(), QStringLiteral("disconnected"));
    }

    void ownerGoneTunnelEndsAfterGrace()
    {
        // A 1500 ms grace period, so the owner-less tunnel ends within the 5 s waits below.
        startService(1500);
        {
            Client c;
            up(c, kOwner);
        } // the app is gone
        // 500 ms after the owner left, still within the grace period: the tunnel must still be
        // there.
        QTest::qWait(500);
        QVERIFY(linkExists(kIf));
        Client root;
        QVERIFY(root.connectAs(socketPath(), 0));
        root.hello();
        QCOMPARE(root.call({{"op", "status"}, {"id", 1}}).value("stage").toString(), QStringLiteral("connected"));
        QTRY_VERIFY_WITH_TIMEOUT(!linkExists(kIf), 5000);
        // The link goes first; the copy once wg-quick down has finished.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(configFile()), 5000);
        QCOMPARE(root.call({{"op", "status"}, {"id", 2}}).value("stage").toString(), QStringLiteral("disconnected"));
    }

    void ownerBackWithinGraceAdopts()
    {
        startService(1500);
        qint64 since = 0;
        {
            Client c;
            up(c, kOwner);
            since = c.call({{"op", "status"}, {"id", 2}}).value("since").toInteger();
        }
        // Back after 300 ms, within the 1500 ms grace period. The unchanged since shows the same
        // tunnel was taken over rather than a new one made.
        QTest::qWait(300);
        Client again;
        QVERIFY(again.connectAs(socketPath(), kOwner));
        again.hello();
        const QJsonObject s = again.call({{"op", "status"}, {"id", 1}});
        QCOMPARE(s.value("stage").toString(), QStringLiteral("connected"));
        QCOMPARE(s.value("since").toInteger(), since);
        QTest::qWait(2000); // past the grace period
        QVERIFY(linkExists(kIf));
        QVERIFY(again.call({{"op", "down"}, {"id", 2}}).value("ok").toBool());
    }

    void serviceRestartAdoptsWithGrace()
    {
        startService(1500);
        Client c;
        up(c, kOwner);
        const qint64 since = c.call({{"op", "status"}, {"id", 2}}).value("since").toInteger();
        // Stopping the service closes the client's connection from the service side.
        stopService();
        QVERIFY(c.waitClosed(3000));
        QVERIFY(linkExists(kIf)); // a restart does not cut the user's traffic

        // Restarted, and the owner comes back: the same tunnel carries on.
        startService(1500);
        Client back;
        QVERIFY(back.connectAs(socketPath(), kOwner));
        back.hello();
        const QJsonObject s = back.call({{"op", "status"}, {"id", 1}});
        QCOMPARE(s.value("stage").toString(), QStringLiteral("connected"));
        // The same since shows the restarted service took over the existing tunnel.
        QCOMPARE(s.value("since").toInteger(), since);
        QTest::qWait(2000);
        QVERIFY(linkExists(kIf));
        // The owner leaves; the restart below finds no owner coming back.
        back.socket.disconnectFromServer();

        // Restarted, and the owner does not come back: taken down after the grace period.
        stopService();
        startService(1500);
        // 300 ms into the new grace period the link is still up; it must go within 5 s.
        QTest::qWait(300);
        QVERIFY(linkExists(kIf));
        QTRY_VERIFY_WITH_TIMEOUT(!linkExists(kIf), 5000);
        QTRY_VERIFY(QDir(stateDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void socketHandedOverBySystemd()
    {
        const QString activate = QStandardPaths::findExecutable("systemd-socket-activate");
        if (activate.isEmpty())
            QSKIP("systemd-socket-activate is not installed");
        const QString path = _dir.filePath("activated.sock");
        QProcess service;
        service.setStandardErrorFile(_dir.filePath("service.log"));
        // --socket names a file in a directory that must never appear, so the service can only be
        // listening on the socket handed over to it.
        service.start(activate, {"-l", path, ZV_TUNNELD_BIN, "--socket", _dir.filePath("unused/x.sock"), "--state-dir", stateDir()});
        QVERIFY(service.waitForStarted());
        // Waits until the listening socket exists.
        QTRY_VERIFY(QFile::exists(path));
        ::chmod(QFile::encodeName(path).constData(), 0666); // systemd's SocketMode= does this
        Client c;
        QVERIFY(c.connectAs(path, kOwner));
        const QJsonObject h = c.hello(); // the service is started by this first connection
        QVERIFY2(h.value("ok").toBool(), qPrintable(readFile("service.log")));
        QCOMPARE(h.value("uid").toInteger(), qint64(kOwner));
        QVERIFY(!QFile::exists(_dir.filePath("unused")));
        service.terminate();
        service.waitForFinished(5000);
    }

    void leftoversWithoutOwnerAreCleared()
    {
        // A configuration with its link but no owner record, and one whose link is gone.
        QVERIFY(QDir().mkpath(stateDir()));
        QVERIFY(::chmod(QFile::encodeName(stateDir()).constData(), 0700) == 0);
        QVERIFY(QFile::copy(QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/valid.conf"), configFile()));
        // This copy has no link, unlike the zvt0 one.
        QVERIFY(QFile::copy(QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/valid.conf"), stateDir() + "/zvt9.conf"));
        QCOMPARE(inNamespace({"ip", "link", "add", kIf, "type", "bridge"}), 0);
        startService();
        QVERIFY(!linkExists(kIf));
        // Only the leftover with a link is taken down through the tool; the zvt9 copy is removed
        // without a tool call, yet the state directory ends up empty.
        QVERIFY(readFile("log").contains("down zvt0"));
        QVERIFY(!readFile("log").contains("zvt9"));
        QVERIFY(QDir(stateDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
};

QTEST_GUILESS_MAIN(TestTunnelService)
#include "tst_tunnel_service.moc"
