// The VPN state with the real wg-quick tunnel, inside the client namespace that wg_tunnel.sh
// prepares (the stand-in and its WireGuard peer run in the other namespace). Run directly it
// skips: the script is the test.
#include "await_task.h"
#include "platform/wg_quick_tunnel.h"
#include "providers/vpn_provider.h"
#include "services/api_service.h"
#include "services/speed_test_service.h"
#include "test_prefs.h"
#include "tunnel_peer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <algorithm>

#include <sys/stat.h>

using namespace zv;

namespace {
// Exercises VpnProvider with a real WgQuickTunnel, an ApiService and a SpeedTestService, which
// initTestCase wires together once for every later slot. The slots rely on their order: connect,
// then a kick from the admin tool that must drop the tunnel, then an interface deleted from
// outside, then a clean disconnect, then timing samples. Server state is read and changed through
// the ZV_E2E_ADMIN command, whose JSON output is parsed. The client side is checked through the
// wg0 interface, the config file and fetches through the tunnel. kBeatMs shortens the heartbeat so
// a kick is noticed within seconds.
constexpr int kBeatMs = 1000;

// Returns the permission bits of path, or -1 when stat fails, for example because the path is
// missing. A file readable and writable only by its owner gives 0600.
int modeOf(const QString &path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}
} // namespace

class TestWgTunnel : public QObject
{
    Q_OBJECT

    QString _email = QStringLiteral("tunnel@e2e.test");
    std::unique_ptr<test::TestPrefs> _prefs;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<WgQuickTunnel> _tunnel;
    std::unique_ptr<SpeedTestService> _speed;
    // _vpn holds raw pointers to the three objects above. Being declared last, it is destroyed
    // first.
    std::unique_ptr<VpnProvider> _vpn;

    static QString env(const char *name) { return qEnvironmentVariable(name); }

    // devserver/admin in the server's namespace (admin routes answer only there, on loopback).
    static QJsonObject admin(const QStringList &args)
    {
        // The ZV_E2E_ADMIN prefix followed by args forms the command. A failure or a 15 s timeout
        // only warns, and the unparsable output then yields an empty object.
        QStringList command = QProcess::splitCommand(env("ZV_E2E_ADMIN")) + args;
        QProcess p;
        p.start(command.takeFirst(), command);
        if (!p.waitForFinished(15000) || p.exitCode() != 0)
            qWarning("admin %s failed: %s", qPrintable(args.join(' ')), p.readAllStandardError().constData());
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

    bool serverHasSession()
    {
        // True when any session listed by the status command has this test's email.
        const QJsonArray sessions = admin({QStringLiteral("status")}).value(QStringLiteral("sessions")).toArray();
        return std::any_of(sessions.begin(), sessions.end(), [&](const QJsonValue &s) {
            return s.toObject().value(QStringLiteral("email")).toString() == _email;
        });
    }

    static bool wg0Exists() { return WgQuickTunnel::interfaceExists(QStringLiteral("wg0")); }

private Q_SLOTS:
    void initTestCase()
    {
        if (env("ZV_E2E_API_URL").isEmpty())
            QSKIP("runs inside the network namespaces that tests/e2e/wg_tunnel.sh prepares");
        // wg0 must be absent at the start; otherwise the later checks that it appears and
        // disappears would prove nothing.
        QVERIFY(!wg0Exists());
        _prefs = std::make_unique<test::TestPrefs>();
        _api = std::make_unique<ApiService>();
        _api->setPreferenceStore(_prefs->store());
        _api->init(QUrl(env("ZV_E2E_API_URL")));

        const QJsonObject created = admin({QStringLiteral("create-user"), _email, QStringLiteral("secret123"),
                                           QStringLiteral("--paid-days"), QStringLiteral("30")});
        QVERIFY2(created.value(QStringLiteral("ok")).toBool(), "create-user failed");
        QVariantMap login;
        login.insert(QStringLiteral("email"), _email);
        login.insert(QStringLiteral("password"), QStringLiteral("secret123"));
        const HttpResponse r = test::await(_api->httpClient()->post(QStringLiteral("/api/user/login"), login));
        const QString token = r.data.toMap().value(QStringLiteral("access_token")).toString();
        QVERIFY(!token.isEmpty());
        // The token is given both to ApiService and to the store under "token".
        test::await(_api->setToken(token));
        test::await(_prefs->store()->setString(QStringLiteral("token"), token));

        _tunnel = std::make_unique<WgQuickTunnel>(); // production options: root, runtime dir, PATH
        _speed = std::make_unique<SpeedTestService>();
        _vpn = std::make_unique<VpnProvider>(
            VpnProvider::Dependencies{_api.get(), _prefs->store(), _tunnel.get(), _speed.get()});
        // A 1 s heartbeat means the kick test has to wait only a few beats.
        _vpn->setHeartbeatIntervalMs(kBeatMs);
    }

    void cleanupTestCase()
    {
        // Disconnects only while wg0 still exists, so a failed slot does not leave the interface
        // behind. _vpn is reset before the objects it points to.
        if (_vpn && wg0Exists())
            test::await(_vpn->disconnect());
        _vpn.reset();
    }

    void noRouteBeforeConnecting()
    {
        // With a timeout of 0 and no tunnel, the fetch must fail, and the helper reports failure
        // as text starting with "<failed".
        QVERIFY(test::fetchThroughTunnel(0).startsWith(QStringLiteral("<failed")));
    }

    void connectBringsTheTunnelUpAndTrafficPassesThroughIt()
    {
        // initializeVpn runs before the first connect and leaves the status disconnected.
        test::await(_vpn->initializeVpn());
        QCOMPARE(_vpn->status(), VpnStatus::disconnected);

        QElapsedTimer t;
        t.start();
        test::await(_vpn->connect());
        const qint64 toConnected = t.elapsed();
        QCOMPARE(_vpn->status(), VpnStatus::connected);
        QVERIFY(wg0Exists());
        // The config file must be 0600 and its directory 0700.
        QCOMPARE(modeOf(_tunnel->configPath()), 0600);
        QCOMPARE(modeOf(QFileInfo(_tunnel->configPath()).path()), 0700);
        QCOMPARE(test::await(_tunnel->stage()), QStringLiteral("connected"));

        // Waits up to 10 s for the first reply. The body must equal the peer's text, which shows
        // it came through the tunnel.
        const QString body = test::fetchThroughTunnel(10000);
        const qint64 toFirstReply = t.elapsed();
        QCOMPARE(body, env("ZV_E2E_PEER_TEXT"));
        qInfo("real tunnel: connect -> connected %lld ms; first reply through the tunnel after %lld ms",
              toConnected, toFirstReply);
    }

    void aKickTakesTheTunnelDownOnTheNextBeat()
    {
        QVERIFY(wg0Exists());
        admin({QStringLiteral("kick"), _email});
        QElapsedTimer t;
        t.start();
        // Allows three beats plus 5 s for the kick to be noticed.
        QTRY_VERIFY_WITH_TIMEOUT(_vpn->wasKicked(), 3 * kBeatMs + 5000);
        qInfo("kick noticed after %lld ms (beat %d ms)", t.elapsed(), kBeatMs);
        QCOMPARE(_vpn->status(), VpnStatus::disconnected);
        QCOMPARE(_vpn->errorMessage(), QStringLiteral("您的账号已在其他设备登录"));
        QVERIFY(!wg0Exists());
        QVERIFY(!QFile::exists(_tunnel->configPath()));
        QVERIFY(test::fetchThroughTunnel(0).startsWith(QStringLiteral("<failed")));
        // The flag is cleared so the next slot's check that nothing was kicked starts from false.
        _vpn->setWasKicked(false);
    }

    void anInterfaceRemovedFromOutsideIsNoticed()
    {
        test::await(_vpn->connect());
        QCOMPARE(_vpn->status(), VpnStatus::connected);
        QCOMPARE(test::fetchThroughTunnel(10000), env("ZV_E2E_PEER_TEXT"));
        QProcess ip;
        ip.start(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("dev"), QStringLiteral("wg0")});
        QVERIFY(ip.waitForFinished(5000) && ip.exitCode() == 0);
        // The tunnel's watch interval plus 3 s bounds how long noticing the deletion may take. The
        // deletion must not be taken as a kick.
        QTRY_COMPARE_WITH_TIMEOUT(_vpn->status(), VpnStatus::disconnected, WgQuickTunnel::kDefaultWatchIntervalMs + 3000);
        QVERIFY(!QFile::exists(_tunnel->configPath()));
        QVERIFY(!_vpn->wasKicked());
    }

    void disconnectRemovesTheInterfaceAndTheServerSession()
    {
        test::await(_vpn->connect());
        QCOMPARE(_vpn->status(), VpnStatus::connected);
        QVERIFY(serverHasSession());
        test::await(_vpn->disconnect());
        QCOMPARE(_vpn->status(), VpnStatus::disconnected);
        QVERIFY(!wg0Exists());
        QVERIFY(!QFile::exists(_tunnel->configPath()));
        QVERIFY(!serverHasSession());
        // Disconnect must also remove the stored device_id.
        QCOMPARE(test::await(_prefs->store()->getInt(QStringLiteral("device_id"))), std::nullopt);
    }

    // Not a pass/fail check: the figure goes into the notes.
    void timeFromConnectToConnected()
    {
        QList<qint64> samples;
        // Five connect and disconnect cycles, so after sorting samples[2] is the median.
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            test::await(_vpn->connect());
            samples << t.elapsed();
            QCOMPARE(_vpn->status(), VpnStatus::connected);
            test::await(_vpn->disconnect());
            QVERIFY(!wg0Exists());
        }
        std::sort(samples.begin(), samples.end());
        // The backend is named by whether /sys/module/wireguard exists.
        qInfo("real tunnel (wg-quick, %s): connect -> connected median %lld ms (min %lld, max %lld)",
              QFile::exists(QStringLiteral("/sys/module/wireguard")) ? "kernel module" : "wireguard-go",
              samples[2], samples.first(), samples.last());
    }
};

QTEST_GUILESS_MAIN(TestWgTunnel)
#include "tst_wg_tunnel.moc"
