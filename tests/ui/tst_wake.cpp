// Back after sleep or a network change: the real shell against the stand-in with the simulated
// tunnel, its wake monitor fed through its test hooks (the network's state, the clock). One
// reconnect and one beat per event or storm of events; no reconnect while the network is gone.
#include "ui_session.h"

#include "app/lifecycle_hooks.h"
#include "platform/clock.h"
#include "platform/simulated_tunnel.h"
#include "platform/wake_monitor.h"
#include "providers/vpn_provider.h"
#include "services/websocket_service.h"

#include <QElapsedTimer>
#include <QTest>

using namespace zv;

namespace {
const QString kWs = QStringLiteral("/ws");
const QString kRenew = QStringLiteral("/api/device/renew");
constexpr qint64 kTenMinutesMs = 10 * 60 * 1000;
} // namespace

class TestWake : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    int _users = 0;

    // A logged-in member on the home screen with the VPN connected and the channel open.
    struct Session
    {
        explicit Session(test::DevServer &server, int &users) : f(&server)
        {
            email = QStringLiteral("wake%1@zelvory.test").arg(++users);
            const QString token = server.registerUser(email, QStringLiteral("secret123"), 30);
            f.seedAccount(email, token);
            tunnel.setStartDelayMs(0);
            tunnel.setStopDelayMs(0);
        }
        bool start()
        {
            f.setTunnel(&tunnel);
            if (!f.boot())
                return false;
            if (!QTest::qWaitFor([&] { return f.shell().lifecycleHooks()->firstFrameSeen() && ws()->isChannelOpen(); }, 5000))
                return false;
            test::await(vpn()->connect());
            if (!QTest::qWaitFor([&] { return vpn()->backgroundTasks() == 0; }, 5000))
                return false;
            return vpn()->status() == VpnStatus::connected && vpn()->isHeartbeatRunning();
        }
        VpnProvider *vpn() const { return f.shell().vpnProvider(); }
        WakeMonitor *monitor() const { return f.shell().wakeMonitor(); }
        static WebSocketService *ws() { return WebSocketService::instance(); }

        test::UiSession f;
        SimulatedTunnel tunnel;
        QString email;
    };

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }
    void init()
    {
        _server.reset();
        _server.clearRequests();
        WebSocketService::instance()->setReconnectSecondMs(WebSocketService::kMillisecondsPerSecond);
    }
    void cleanup() { Clock::reset(); }

    void stormOfNetworkFlipsGivesOneReconnectAndOneBeat()
    {
        Session s(_server, _users);
        QVERIFY(s.start());
        const int ws = _server.count("GET", kWs);
        QCOMPARE(_server.count("POST", kRenew), 0);

        // 20 flips within a second, the first one losing the network, the last one bringing it back.
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 20; ++i) {
            s.monitor()->simulateNetwork(i % 2 == 1);
            QTest::qWait(30);
        }
        QVERIFY(t.elapsed() < 1000);
        QVERIFY(s.monitor()->isOnline());
        QTRY_COMPARE(_server.count("POST", kRenew), 1);
        QTRY_VERIFY(s.ws()->isChannelOpen());
        QTest::qWait(1500); // past the collapse window: nothing else follows
        QCOMPARE(_server.count("GET", kWs), ws + 1);
        QCOMPARE(_server.count("POST", kRenew), 1);
        QCOMPARE(_server.openWebSockets(), 1);
        QCOMPARE(s.vpn()->status(), VpnStatus::connected);
    }

    void simulatedSleepBeatsAndReconnectsOnce_data()
    {
        QTest::addColumn<bool>("kicked");
        QTest::newRow("session alive") << false;
        QTest::newRow("kicked meanwhile") << true;
    }
    void simulatedSleepBeatsAndReconnectsOnce()
    {
        QFETCH(bool, kicked);
        Session s(_server, _users);
        QVERIFY(s.start());
        QVERIFY(s.monitor()->isClockCheckRunning());
        const int ws = _server.count("GET", kWs);
        if (kicked)
            _server.admin(QStringLiteral("kick"), {{"email", s.email}});
        test::ConsoleCapture console;

        // The wall clock moves ten minutes while the monotonic clock does not: the machine slept.
        s.monitor()->setClockCheckIntervalMs(100);
        Clock::advance(kTenMinutesMs);
        QTRY_COMPARE(_server.count("POST", kRenew), 1);
        QTRY_COMPARE(_server.count("GET", kWs), ws + 1);
        QTRY_VERIFY(s.ws()->isChannelOpen());
        QTest::qWait(500); // several more clock checks: no second wake
        QCOMPARE(_server.count("POST", kRenew), 1);
        QCOMPARE(_server.count("GET", kWs), ws + 1);
        QCOMPARE(console.lines().count(QStringLiteral("💤 已从休眠中恢复")), 1);

        if (kicked) {
            // The home screen shows the notice and lowers the flag; the session ending is what counts.
            QTRY_COMPARE(s.vpn()->status(), VpnStatus::disconnected);
            QCOMPARE(console.lines().count(QStringLiteral("❌ 设备已被删除，执行断开")), 1);
            QCOMPARE(s.tunnel.currentStage(), stage::disconnected);
        } else {
            QCOMPARE(s.vpn()->status(), VpnStatus::connected);
            QVERIFY(!s.vpn()->wasKicked());
        }
    }

    // logind's signal, and a tunnel that went down while the machine slept: the state follows it.
    void resumeSignalRefreshesTheTunnelStage()
    {
        Session s(_server, _users);
        QVERIFY(s.start());
        s.tunnel.setUp(false);
        QMetaObject::invokeMethod(s.monitor(), "_onPrepareForSleep", Q_ARG(bool, true));
        QTest::qWait(100);
        QCOMPARE(s.vpn()->status(), VpnStatus::connected);
        QMetaObject::invokeMethod(s.monitor(), "_onPrepareForSleep", Q_ARG(bool, false));
        QTRY_COMPARE(s.vpn()->status(), VpnStatus::disconnected);
        QVERIFY(!s.vpn()->wasKicked());
    }

    void noReconnectWhileTheNetworkIsGone()
    {
        Session s(_server, _users);
        QVERIFY(s.start());
        s.ws()->setReconnectSecondMs(50); // back-off steps of 100, 200, 400 ms
        const int ws = _server.count("GET", kWs);

        s.monitor()->simulateNetwork(false);
        QVERIFY(!s.ws()->isNetworkAvailable());
        QCOMPARE(s.vpn()->status(), VpnStatus::connected); // offline is not "disconnected"
        QVERIFY(_server.request("POST", QStringLiteral("/__test/ws/close_all")).status == 200);
        QTRY_VERIFY(!s.ws()->hasChannel());
        QTest::qWait(1500); // several back-off steps
        QCOMPARE(_server.count("GET", kWs), ws);
        QVERIFY(!s.ws()->isReconnectPending());
        QCOMPARE(s.vpn()->status(), VpnStatus::connected);

        s.monitor()->simulateNetwork(true);
        QTRY_VERIFY_WITH_TIMEOUT(s.ws()->isChannelOpen(), 2000);
        QTRY_COMPARE(_server.count("POST", kRenew), 1);
        QTest::qWait(300);
        QCOMPARE(_server.count("GET", kWs), ws + 1);
    }
};

QTEST_MAIN(TestWake)
#include "tst_wake.moc"
