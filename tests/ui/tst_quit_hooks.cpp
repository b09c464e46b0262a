// Quitting the app takes the VPN down before the process ends: the tunnel is stopped and the
// server's device session deleted, waited for within a bound. Real shell and event loop against the
// stand-in, with the simulated tunnel; needs the keyring.
#include "ui_session.h"

#include "app/lifecycle_hooks.h"
#include "platform/simulated_tunnel.h"
#include "providers/vpn_provider.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>
#include <algorithm>

using namespace zv;
Q_DECLARE_METATYPE(zv::SimulatedTunnel::Behaviour)

class TestQuitHooks : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    int _users = 0;

    // Runs the application's event loop until quit() has been handled, as a closing app does.
    static qint64 quitApp()
    {
        QElapsedTimer clock;
        clock.start();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        return clock.elapsed();
    }

    int sessions() { return _server.admin(QStringLiteral("status")).value("sessions").toArray().size(); }

    // A logged-in shell with the tunnel up.
    void startConnected(test::UiSession &f, SimulatedTunnel &tunnel)
    {
        const QString email = QStringLiteral("quit%1@zelvory.test").arg(++_users);
        const QString token = _server.registerUser(email, QStringLiteral("secret123"), 30);
        f.seedAccount(email, token);
        tunnel.setStartDelayMs(0);
        tunnel.setStopDelayMs(0);
        f.setTunnel(&tunnel);
        QVERIFY(f.boot());
        test::await(f.shell().vpnProvider()->connect());
        QCOMPARE(f.shell().vpnProvider()->status(), VpnStatus::connected);
        QCOMPARE(tunnel.currentStage(), QStringLiteral("connected"));
        QCOMPARE(sessions(), 1);
        QCOMPARE(_server.wg().value("peers").toArray().size(), 1);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }
    void init() { _server.reset(); }

    void quittingWithTheTunnelUpTakesItDown()
    {
        SimulatedTunnel tunnel;
        test::UiSession f(&_server);
        startConnected(f, tunnel);
        test::ConsoleCapture console;

        quitApp();
        // All of it happened before the loop returned, that is before the process could end
        // (read before anything here runs the event loop again).
        QVERIFY(console.contains(QStringLiteral("✅ 设备已删除，IP 已释放")));
        QVERIFY(console.contains(QStringLiteral("✅ App 退出，VPN 已断开")));
        QCOMPARE(tunnel.currentStage(), QStringLiteral("disconnected"));
        QCOMPARE(tunnel.stopCalls(), 1);
        QCOMPARE(f.shell().vpnProvider()->status(), VpnStatus::disconnected);
        QCOMPARE(sessions(), 0);
        QCOMPARE(_server.wg().value("peers").toArray().size(), 0);
    }

    void quittingWithTheTunnelDownStillAsks()
    {
        SimulatedTunnel tunnel;
        test::UiSession f(&_server);
        f.setTunnel(&tunnel);
        QVERIFY(f.boot());
        test::ConsoleCapture console;
        quitApp();
        QCOMPARE(tunnel.stopCalls(), 1);
        QVERIFY(console.contains(QStringLiteral("✅ App 退出，VPN 已断开")));
    }

    // The tunnel does not come down (the tool fails, or hangs past the quit's bound): the server's
    // session is not ended and the stored keys stay, so nothing claims a tunnel that is still up
    // is gone; the app still closes within the bound.
    void quittingWhileTheTunnelStaysUpKeepsTheSession_data()
    {
        QTest::addColumn<SimulatedTunnel::Behaviour>("behaviour");
        QTest::addColumn<QString>("line");
        QTest::newRow("stop fails") << SimulatedTunnel::Behaviour::Fail << "❌ 断开 VPN 失败: 模拟隧道停止失败";
        QTest::newRow("stop hangs") << SimulatedTunnel::Behaviour::Hang << "⏰ 退出时断开 VPN 超时，不再等待";
    }
    void quittingWhileTheTunnelStaysUpKeepsTheSession()
    {
        QFETCH(SimulatedTunnel::Behaviour, behaviour);
        QFETCH(QString, line);
        SimulatedTunnel tunnel;
        test::UiSession f(&_server);
        startConnected(f, tunnel);
        f.shell().lifecycleHooks()->setQuitDisconnectTimeoutMs(300);
        tunnel.setStopBehaviour(behaviour);
        test::ConsoleCapture console;

        const qint64 elapsed = quitApp();
        QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
        QVERIFY2(console.contains(line), qPrintable(console.joined()));
        QVERIFY(!console.contains(QStringLiteral("✅ App 退出，VPN 已断开")));
        QCOMPARE(tunnel.currentStage(), QStringLiteral("connected"));
        QVERIFY(f.shell().vpnProvider()->status() != VpnStatus::disconnected);
        QCOMPARE(sessions(), 1);
        QCOMPARE(_server.wg().value("peers").toArray().size(), 1);
        const QJsonArray requests = _server.requests();
        QVERIFY(std::none_of(requests.begin(), requests.end(), [](const QJsonValue &r) {
            return r.toObject().value(QStringLiteral("method")).toString() == QStringLiteral("DELETE");
        }));
    }

    // A server that does not answer does not keep the app from closing.
    void theWaitIsBounded()
    {
        SimulatedTunnel tunnel;
        test::UiSession f(&_server);
        startConnected(f, tunnel);
        f.shell().lifecycleHooks()->setQuitDisconnectTimeoutMs(300);
        _server.fault({{"method", "DELETE"}, {"path", "/api/device/*"}, {"hang", true}});
        test::ConsoleCapture console;

        const qint64 elapsed = quitApp();
        QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
        QCOMPARE(tunnel.currentStage(), QStringLiteral("disconnected")); // the tunnel came down first
        QVERIFY(console.contains(QStringLiteral("⏰ 退出时断开 VPN 超时")));
        QVERIFY(!console.contains(QStringLiteral("✅ App 退出，VPN 已断开")));
        _server.clearFaults();
    }
};

QTEST_MAIN(TestQuitHooks)
#include "tst_quit_hooks.moc"
