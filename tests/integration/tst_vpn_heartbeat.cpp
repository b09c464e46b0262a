// The device heartbeat and the forced log-out, with a shortened period, against the stand-in.
#include "vpn_rig.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace zv;

namespace {
// The shortened heartbeat period used by every rig here. Waits are set as multiples of it; for
// example, 3 * kBeatMs = 750 ms gives the timer three periods to notice a change.
constexpr int kBeatMs = 250;
}

// One DevServer serves all tests. Each test builds its own VpnRig on it, so provider, tunnel and
// stored preferences start fresh every time.
class TestVpnHeartbeat : public QObject
{
    Q_OBJECT

    test::DevServer server;

    // Searches all captured lines, so a line printed by an earlier beat also counts.
    static bool hasLine(const test::ConsoleCapture &c, const QString &line) { return c.lines().contains(line); }

    // Sets the heartbeat period and 300 ms connect and receive time-outs before connecting, so
    // that time-out outcomes show up within a couple of beats. The connection must end up
    // connected, or the caller's test stops here.
    static void connectRig(test::VpnRig &rig)
    {
        rig.vpn->setHeartbeatIntervalMs(kBeatMs);
        rig.api.httpClient()->setConnectTimeout(300);
        rig.api.httpClient()->setReceiveTimeout(300);
        test::await(rig.vpn->connect());
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
    }

    // Checks the full forced log-out: disconnected, the kick message, wasKicked set, the tunnel
    // down, and every stored session key removed. The keys are vpn_config, vpn_ip, device_name and
    // device_id. device_name goes too, unlike a user's own disconnect, which keeps it.
    static void verifyLoggedOut(test::VpnRig &rig)
    {
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QCOMPARE(rig.vpn->errorMessage(), QStringLiteral("您的账号已在其他设备登录"));
        QVERIFY(rig.vpn->wasKicked());
        QCOMPARE(rig.tunnel.currentStage(), QStringLiteral("disconnected"));
        for (const char *key : {"vpn_config", "vpn_ip", "device_name"})
            QCOMPARE(rig.text(QString::fromLatin1(key)), std::nullopt);
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
        // The next beat finds the status changed and cancels its timer.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vpn->isHeartbeatRunning(), 3 * kBeatMs);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(server.start()); }
    // Each test starts from a reset server.
    void init() { server.reset(); }

    void outcomes_data()
    {
        // The JSON object is a server fault applied to the renew route; its path is added in
        // outcomes.
        QTest::addColumn<QJsonObject>("fault"); // on POST /api/device/renew
        QTest::addColumn<QString>("route");     // "", "silent" (connect time-out) or "closed" (unreachable)
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("kicked");
        // Builds a fault with only a status and a body; an empty QJsonObject means the server
        // gives its normal answer.
        const auto answer = [](int status, const QJsonValue &body) {
            return QJsonObject{{"status", status}, {"body", body}};
        };
        const QJsonObject none;
        QTest::newRow("200") << none << "" << QStringList{"✅ 心跳正常"} << false;
        // A 204, and a 200 with an empty body, both count as an invalid device and force the
        // log-out.
        QTest::newRow("204") << answer(204, QJsonValue()) << "" << QStringList{"⚠️ 未知异常: 设备失效"} << true;
        QTest::newRow("200 without body") << answer(200, QString()) << "" << QStringList{"⚠️ 未知异常: 设备失效"} << true;
        // A 404 or 403 is taken as the device being gone: the log-out follows the failure line.
        QTest::newRow("404") << answer(404, QJsonObject{{"detail", "设备不存在"}}) << ""
                             << QStringList{"❌ 心跳失败: type=badResponse, statusCode=404", "❌ 设备已被删除，执行断开"} << true;
        QTest::newRow("403") << answer(403, QJsonObject{{"detail", "x"}}) << ""
                             << QStringList{"❌ 心跳失败: type=badResponse, statusCode=403", "❌ 设备已被删除，执行断开"} << true;
        // A 401 or 500 is only logged as a heartbeat error; the session stays.
        QTest::newRow("401") << answer(401, QJsonObject{{"detail", "x"}}) << ""
                             << QStringList{"❌ 心跳失败: type=badResponse, statusCode=401", "❌ 心跳错误: 服务器返回状态码 401"} << false;
        QTest::newRow("500") << answer(500, QJsonObject{}) << ""
                             << QStringList{"❌ 心跳失败: type=badResponse, statusCode=500", "❌ 心跳错误: 服务器返回状态码 500"} << false;
        // "hang" leaves the reply unsent until the 300 ms receive time-out ends the request, and
        // the failure is then ignored until the next beat.
        QTest::newRow("receive time-out") << QJsonObject{{"hang", true}} << ""
                                          << QStringList{"❌ 心跳失败: type=receiveTimeout, statusCode=null", "⏰ 超时，忽略，等待下次心跳"} << false;
        QTest::newRow("connect time-out") << none << "silent"
                                          << QStringList{"❌ 心跳失败: type=connectionTimeout, statusCode=null", "⏰ 超时，忽略，等待下次心跳"} << false;
        // Only the failure line is pinned here. The error line after it carries a system message,
        // so its start is checked separately.
        QTest::newRow("unreachable server") << none << "closed"
                                            << QStringList{"❌ 心跳失败: type=connectionError, statusCode=null"} << false;
    }
    // Every row connects, freezes the heartbeat, changes the route or the server's answer,
    // restarts the heartbeat, and checks the log lines and the outcome.
    void outcomes()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, route);
        QFETCH(QStringList, lines);
        QFETCH(bool, kicked);
        test::VpnRig rig(server);
        connectRig(rig);
        // No beat in flight while the route changes under it.
        rig.vpn->stopHeartbeat();
        // Waiting for zero background tasks lets a renewal that had already started finish before
        // the route changes.
        QTRY_COMPARE(rig.vpn->backgroundTasks(), 0);

        // A proxy that accepts and never answers: the request is never sent.
        QTcpServer silent;
        // Holds the accepted sockets so the proxy's connections stay open and unanswered until
        // they are aborted at the end.
        QList<QTcpSocket *> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] { held << silent.nextPendingConnection(); });
        if (route == QLatin1String("silent")) {
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            // With a SOCKS5 proxy that never replies, the handshake never completes, so the
            // request ends by the 300 ms connect time-out.
            rig.api.httpClient()->networkAccessManager()->setProxy(
                QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), silent.serverPort()));
        } else if (route == QLatin1String("closed")) {
            // Listening and then closing leaves a local port that nothing serves, so connections
            // to it are refused.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            const quint16 port = closed.serverPort();
            closed.close();
            // Only this rig's ApiService is pointed at the dead port; the server keeps running for
            // the other tests.
            rig.api.init(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        }
        if (!fault.isEmpty()) {
            // The shared path is added here so that the data rows carry only the status, the body
            // or the hang.
            fault.insert(QStringLiteral("path"), QStringLiteral("/api/device/renew"));
            server.fault(fault);
        }

        test::ConsoleCapture console;
        rig.vpn->startHeartbeat();
        // Waits up to 4000 ms for the last expected line, which covers the 300 ms time-outs plus
        // beat spacing.
        QTRY_VERIFY_WITH_TIMEOUT(hasLine(console, lines.last()), 4000);
        // The earlier expected lines must come right before it, in order. With two lines, the line
        // at index at - 1 must equal lines[0].
        const int at = int(console.lines().indexOf(lines.last()));
        for (int i = 0; i + 1 < lines.size(); ++i)
            QCOMPARE(console.lines().value(at - (lines.size() - 1) + i), lines[i]);
        if (route == QLatin1String("closed"))
            QVERIFY(console.lines().value(at + 1).startsWith(QStringLiteral("❌ 心跳错误: ")));

        // For kicked rows, wasKicked may be set slightly after the log line, so it is polled
        // before the full log-out check.
        if (kicked) {
            QTRY_VERIFY(rig.vpn->wasKicked());
            verifyLoggedOut(rig);
            // The server's session is not deleted by the forced log-out.
            QVERIFY(rig.server.requests(QStringLiteral("DELETE"), QStringLiteral("/api/device/1")).isEmpty());
        } else {
            // The session is untouched: still connected, no tunnel stop, heartbeat running, device
            // id still stored.
            QCOMPARE(rig.vpn->status(), VpnStatus::connected);
            QVERIFY(!rig.vpn->wasKicked());
            QCOMPARE(rig.tunnel.stopCalls(), 0);
            QVERIFY(rig.vpn->isHeartbeatRunning());
            QVERIFY(rig.integer(QStringLiteral("device_id")).has_value());
        }
        // Aborts the sockets the silent proxy accepted, so no half-open connection lingers past
        // this test.
        for (QTcpSocket *s : held)
            s->abort();
    }

    // The external admin tool removes the session on the server's side. The next renewal then gets
    // the device-gone answer, which must lead to a full log-out.
    void aKickFromTheAdminCliLogsOutWithinOneBeat()
    {
        test::VpnRig rig(server);
        connectRig(rig);
        test::ConsoleCapture console;
        QProcess admin;
        admin.start(QStringLiteral(ZV_SOURCE_DIR "/devserver/admin"),
                    {QStringLiteral("--port"), QString::number(server.port()), QStringLiteral("kick"), rig.email});
        // The tool must finish within 10 s with exit code 0, or nothing after it means anything.
        QVERIFY(admin.waitForFinished(10000));
        QCOMPARE(admin.exitCode(), 0);
        QElapsedTimer t;
        t.start();
        // The deadline is 2 * 250 + 1000 = 1500 ms: at most two beats plus slack for the request.
        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn->wasKicked(), 2 * kBeatMs + 1000);
        QVERIFY(hasLine(console, QStringLiteral("❌ 设备已被删除，执行断开")));
        verifyLoggedOut(rig);
    }

    // connect has already started a heartbeat. Two more starts with a 600 ms period must still
    // leave exactly one active timer named "heartbeatTimer".
    void twoStartsLeaveOneTimer()
    {
        test::VpnRig rig(server);
        connectRig(rig);
        rig.vpn->setHeartbeatIntervalMs(600);
        rig.vpn->startHeartbeat();
        rig.vpn->startHeartbeat();
        // A zero wait processes pending events, so any deferred timer change has happened before
        // counting.
        QTest::qWait(0);
        int live = 0;
        for (QTimer *t : rig.vpn->findChildren<QTimer *>(QStringLiteral("heartbeatTimer")))
            live += t->isActive() ? 1 : 0;
        QCOMPARE(live, 1);
        // Requests are cleared just before the 900 ms window, so only renewals sent within it are
        // counted.
        server.clearRequests();
        QTest::qWait(900); // one period and a half: exactly one renewal
        QCOMPARE(rig.server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/renew")).size(), 1);
    }

    // After the tunnel drops, the next beat finds the status is not connected, sends no renewal
    // and stops its own timer.
    void aBeatOutsideConnectedSendsNothingAndStops()
    {
        test::VpnRig rig(server);
        connectRig(rig);
        rig.tunnel.dropFromOutside(); // stage report: disconnected
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        // Clearing here means any renewal seen afterwards was sent after the drop.
        server.clearRequests();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vpn->isHeartbeatRunning(), 3 * kBeatMs);
        QVERIFY(rig.server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/renew")).isEmpty());
        // A later connected report does not bring the heartbeat back.
        Q_EMIT rig.tunnel.stageChanged(QStringLiteral("connected"));
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        // Two periods pass with no timer; a restarted heartbeat would have posted a renewal in
        // that time.
        QTest::qWait(2 * kBeatMs);
        QVERIFY(!rig.vpn->isHeartbeatRunning());
        QVERIFY(rig.server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/renew")).isEmpty());
    }

    // A renewal that is still in flight when the user disconnects gets an answer no longer
    // applied: no kick, no message.
    void aRenewalInFlightWhenTheUserDisconnectsIsIgnored()
    {
        test::VpnRig rig(server);
        connectRig(rig);
        // The receive time-out is raised to 5000 ms, so the 800 ms delayed answer arrives instead
        // of timing out.
        rig.api.httpClient()->setReceiveTimeout(5000);
        // The answer comes after the user has disconnected, and says the session is gone.
        server.fault({{"path", "/api/device/renew"}, {"delay_ms", 800}, {"status", 404},
                      {"body", QJsonObject{{"detail", "设备不存在"}}}});
        test::ConsoleCapture console;
        // The request log line shows the renewal has been sent, so the disconnect below lands
        // while it waits for its delayed answer.
        QTRY_VERIFY_WITH_TIMEOUT(hasLine(console, QStringLiteral("📤 请求刷新设备: deviceName=") + rig.vpn->deviceName()), 2000);
        test::await(rig.vpn->disconnect());
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QTRY_VERIFY_WITH_TIMEOUT(hasLine(console, QStringLiteral("⚠️ 心跳已停止，忽略本次刷新结果")), 3000);
        QVERIFY(!rig.vpn->wasKicked());
        QCOMPARE(rig.vpn->errorMessage(), QString());
        QVERIFY(rig.text(QStringLiteral("device_name")).has_value()); // a disconnect keeps the name
    }

    // The tunnel stop is delayed by 750 ms, and every renewal gets a 404 (count -1). Beats keep
    // firing while the first kick is still stopping the tunnel.
    void beatsThatOverlapAKickEndTheSessionOnce()
    {
        // While a slow stop ends the session, the next beats still go out and hear 404 too.
        test::VpnRig rig(server);
        connectRig(rig);
        rig.tunnel.setStopDelayMs(3 * kBeatMs);
        server.fault({{"path", "/api/device/renew"}, {"status", 404}, {"body", QJsonObject{}}, {"count", -1}});
        test::ConsoleCapture console;
        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn->wasKicked(), 5000);
        // At least two renewals show that a beat went out during the slow stop.
        QVERIFY(rig.server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/renew")).size() >= 2);
        rig.vpn->setWasKicked(false); // the dialog has been shown
        // After wasKicked is cleared, the later 404s must not set it again.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vpn->isHeartbeatRunning(), 3 * kBeatMs);
        QTRY_COMPARE(rig.vpn->backgroundTasks(), 0);
        QVERIFY(!rig.vpn->wasKicked());
        // One stop call and one kick line: the overlapping 404s end the session only once. The
        // skipped beat logs the ignore line instead.
        QCOMPARE(rig.tunnel.stopCalls(), 1);
        QCOMPARE(console.lines().count(QStringLiteral("❌ 设备已被删除，执行断开")), 1);
        QVERIFY(hasLine(console, QStringLiteral("⚠️ 心跳已停止，忽略本次刷新结果")));
    }

    // A forced log-out ends the account's side even when the tunnel does not come down: the server
    // has dropped the device, so its session and keys go and the kick is told. The tunnel is not
    // reported down: the stop's failure is shown, then connected, and the next tap retries it.
    void aKickWhoseStopFailsEndsTheSessionButNotTheTunnel()
    {
        // The tunnel's stop is set to fail, and every renewal gets a 404.
        test::VpnRig rig(server);
        connectRig(rig);
        rig.tunnel.setStopBehaviour(SimulatedTunnel::Behaviour::Fail);
        server.fault({{"path", "/api/device/renew"}, {"status", 404}, {"body", QJsonObject{}}, {"count", -1}});
        test::ConsoleCapture console;
        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn->wasKicked(), 3000);
        QVERIFY(hasLine(console, QStringLiteral("停止 VPN 失败: 模拟隧道停止失败")));
        // The kick still clears every stored key, but the failed stop leaves the status failed,
        // with the stop message, and the tunnel still connected.
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        QCOMPARE(rig.vpn->errorMessage(), QStringLiteral("断开 VPN 失败，请重试"));
        QCOMPARE(rig.tunnel.currentStage(), QStringLiteral("connected"));
        for (const char *key : {"vpn_config", "vpn_ip", "device_name"})
            QCOMPARE(rig.text(QString::fromLatin1(key)), std::nullopt);
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
        QVERIFY(!rig.vpn->isHeartbeatRunning());

        // The dialogs have been read: the tunnel is up, and no beat runs for a session that is gone.
        rig.vpn->setWasKicked(false);
        // Here resetToDisconnected ends in connected, the tunnel's actual stage. The heartbeat is
        // not restarted, since the session it renewed no longer exists.
        rig.vpn->resetToDisconnected();
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        QTest::qWait(2 * kBeatMs);
        QVERIFY(!rig.vpn->isHeartbeatRunning());
        // Two quiet periods go by without a second stop attempt.
        QCOMPARE(rig.tunnel.stopCalls(), 1);

        // The next tap takes it down; there is nothing left to delete on the server.
        server.clearRequests();
        rig.tunnel.setStopBehaviour(SimulatedTunnel::Behaviour::Succeed);
        // While connected, connect acts as the toggle and takes the tunnel down.
        test::await(rig.vpn->connect());
        QTRY_COMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QCOMPARE(rig.tunnel.currentStage(), QStringLiteral("disconnected"));
        QCOMPARE(rig.tunnel.stopCalls(), 2);
        // No DELETE is sent, because the kick has already removed the stored device id.
        for (const auto &r : server.requests())
            QVERIFY(r.toObject().value(QStringLiteral("method")).toString() != QStringLiteral("DELETE"));
        QVERIFY(!rig.vpn->wasKicked());
    }
};

// Builds the test's main on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestVpnHeartbeat)
#include "tst_vpn_heartbeat.moc"
