// The app's VPN flow through zelvory-tunneld, as an unprivileged user inside the client namespace
// that tunnel_service.sh prepares (the service runs there as root; the stand-in, handing out
// full-tunnel configurations with DNS, and its WireGuard peer run in the other namespace). The
// script runs this program in phases (ZV_E2E_PHASE) and checks what only root may see between
// them. Run directly it skips: the script is the test.
#include "await_task.h"
#include "platform/preference_store.h"
#include "platform/service_tunnel.h"
#include "providers/vpn_provider.h"
#include "services/api_service.h"
#include "services/speed_test_service.h"
#include "tunnel_peer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <unistd.h>

using namespace zv;

class TestTunnelService : public QObject
{
    Q_OBJECT

    std::unique_ptr<PreferenceStore> _prefs;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<ServiceTunnel> _tunnel;
    std::unique_ptr<SpeedTestService> _speed;
    std::unique_ptr<VpnProvider> _vpn;

    static QString env(const char *name) { return qEnvironmentVariable(name); }
    static QString phase() { return env("ZV_E2E_PHASE"); }

    static bool wg0Exists() { return QFile::exists(QStringLiteral("/sys/class/net/wg0")); }

    static QString run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.start(program, args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    static QString resolvConf()
    {
        QFile f(QStringLiteral("/etc/resolv.conf"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    void login()
    {
        QVariantMap body;
        body.insert(QStringLiteral("email"), env("ZV_E2E_EMAIL"));
        body.insert(QStringLiteral("password"), env("ZV_E2E_PASSWORD"));
        const HttpResponse r = test::await(_api->httpClient()->post(QStringLiteral("/api/user/login"), body));
        const QString token = r.data.toMap().value(QStringLiteral("access_token")).toString();
        QVERIFY(!token.isEmpty());
        test::await(_api->setToken(token));
        test::await(_prefs->setString(QStringLiteral("token"), token));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (phase().isEmpty())
            QSKIP("runs inside the network namespaces that tests/e2e/tunnel_service.sh prepares");
        QVERIFY2(::geteuid() != 0, "the app's side runs as an unprivileged user");
        // One store for all phases of a session, as one user's app across restarts.
        const QString dir = QDir::homePath() + QStringLiteral("/zv-e2e");
        QDir().mkpath(dir);
        _prefs = std::make_unique<PreferenceStore>(dir + QStringLiteral("/settings.ini"), QStringLiteral("zelvory-e2e"));
        PreferenceStore::setInstance(_prefs.get());
        _api = std::make_unique<ApiService>();
        _api->setPreferenceStore(_prefs.get());
        _api->init(QUrl(env("ZV_E2E_API_URL")));
        _tunnel = std::make_unique<ServiceTunnel>(ServiceTunnel::Options{.socketPath = env("ZV_E2E_SOCKET")});
        _speed = std::make_unique<SpeedTestService>();
        _vpn = std::make_unique<VpnProvider>(
            VpnProvider::Dependencies{_api.get(), _prefs.get(), _tunnel.get(), _speed.get()});
    }

    void cleanupTestCase()
    {
        // No disconnection here: a phase that ends with the tunnel up leaves it to the service.
        _vpn.reset();
        _tunnel.reset();
    }

    // Connect, a full tunnel with DNS, traffic and counters through it, disconnect.
    void fullTunnelFlow()
    {
        if (phase() != QLatin1String("flow"))
            QSKIP("another phase");
        login();
        const QString resolvBefore = resolvConf();
        QVERIFY(!resolvBefore.contains(QStringLiteral("10.66.0.1")));
        QVERIFY(test::fetchThroughTunnel(0).startsWith(QStringLiteral("<failed")));

        test::await(_vpn->initializeVpn());
        QCOMPARE(_vpn->status(), VpnStatus::disconnected);
        QElapsedTimer t;
        t.start();
        test::await(_vpn->connect());
        QCOMPARE(_vpn->status(), VpnStatus::connected);
        qInfo("through the service: connect -> connected %lld ms", t.elapsed());
        QVERIFY(wg0Exists());
        QCOMPARE(test::await(_tunnel->stage()), QStringLiteral("connected"));

        // The default route leads into the tunnel, and an address only the server side has answers.
        const QString route = run(QStringLiteral("ip"), {QStringLiteral("route"), QStringLiteral("get"), QStringLiteral("192.0.2.1")});
        QVERIFY2(route.contains(QStringLiteral("dev wg0")), qPrintable(route));
        const auto before = test::await(_tunnel->transferCounters());
        QVERIFY(before.has_value());
        QCOMPARE(test::fetchThroughTunnel(10000), env("ZV_E2E_PEER_TEXT"));
        // The names are resolved by the tunnel's DNS server while it is up.
        QVERIFY2(resolvConf().contains(QStringLiteral("nameserver 10.66.0.1")), qPrintable(resolvConf()));

        // The counters the speed panel reads grow with real traffic.
        const auto after = test::await(_tunnel->transferCounters());
        QVERIFY(after.has_value());
        QVERIFY2(after->received > before->received && after->sent > before->sent,
                 qPrintable(QStringLiteral("%1/%2 -> %3/%4").arg(before->received).arg(before->sent)
                                .arg(after->received).arg(after->sent)));

        test::await(_vpn->disconnect());
        QCOMPARE(_vpn->status(), VpnStatus::disconnected);
        QVERIFY(!wg0Exists());
        QCOMPARE(resolvConf(), resolvBefore);
        QVERIFY(test::fetchThroughTunnel(0).startsWith(QStringLiteral("<failed")));
        QCOMPARE(test::await(_prefs->getInt(QStringLiteral("device_id"))), std::nullopt);
    }

    // Bring the tunnel up and wait to be killed.
    void holdUntilKilled()
    {
        if (phase() != QLatin1String("hold"))
            QSKIP("another phase");
        login();
        test::await(_vpn->connect());
        QCOMPARE(_vpn->status(), VpnStatus::connected);
        QFile marker(env("ZV_E2E_MARKER"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        QTest::qWait(60000);
        QFAIL("not killed");
    }

    // A new app process within the grace period finds the tunnel up and carries on.
    void resumeWithinTheGrace()
    {
        if (phase() != QLatin1String("resume"))
            QSKIP("another phase");
        QVERIFY(wg0Exists());
        test::await(_vpn->initializeVpn());
        QCOMPARE(_vpn->status(), VpnStatus::connected);
        QVERIFY(_vpn->isHeartbeatRunning());
        QCOMPARE(test::fetchThroughTunnel(10000), env("ZV_E2E_PEER_TEXT"));
        // Ours again: the service answers our status with the details.
        QCOMPARE(test::await(_tunnel->stage()), QStringLiteral("connected"));
        // Ending now leaves the tunnel to the grace period once more.
    }
};

QTEST_GUILESS_MAIN(TestTunnelService)
#include "tst_tunnel_service.moc"
