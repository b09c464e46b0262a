// The VPN state against the stand-in with the simulated tunnel: connect and its failure texts,
// disconnect, clearCache, the start-up restore and the stage reports.
#include "platform/clock.h"
#include "platform/service_tunnel.h"
#include "release_gate.h"
#include "services/device_service.h"
#include "vpn_rig.h"
#include "zelvory/settings.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using namespace zv;
using Behaviour = SimulatedTunnel::Behaviour;
// Registers Behaviour as a metatype so it can be a QTest data column read by QFETCH.
Q_DECLARE_METATYPE(Behaviour)

class TestVpnProvider : public QObject
{
    Q_OBJECT

    test::DevServer server;

    // Reads the file as UTF-8. It returns an empty string when the file cannot be opened, and a
    // "does not contain" check then passes trivially.
    static QString fileText(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(server.start()); }
    void init()
    {
        server.reset();
        // The clock is reset both here and in cleanup, which runs even after a failed test, so a
        // fixed or advanced clock never leaks into the next test.
        Clock::reset();
    }
    void cleanup() { Clock::reset(); }

    void connectFailures_data()
    {
        QTest::addColumn<bool>("paid");
        // An empty object means the server's own answer to registration is used.
        QTest::addColumn<QJsonObject>("fault"); // on POST /api/device/register; empty: none
        QTest::addColumn<QString>("message");
        QTest::addColumn<VpnErrorType>("type");
        const auto answer = [](int status, const QJsonValue &body) {
            return QJsonObject{{"status", status}, {"body", body}};
        };
        const QJsonObject none;
        // No fault here: the rig's account is unpaid, and the server itself refuses it. The result
        // is the generic text with the paidExpired kind.
        QTest::newRow("403 membership ended (stand-in)") << false << none << "连接失败，请稍后再试" << VpnErrorType::paidExpired;
        // The expiry marker inside a longer detail is still found, and the user sees the generic
        // text, not the server's detail.
        QTest::newRow("403 付费到期 inside a longer detail")
            << true << answer(403, QJsonObject{{"detail", "您的付费到期了，请续费后再试"}}) << "连接失败，请稍后再试" << VpnErrorType::paidExpired;
        // Any other 403 detail is shown as it is, with the general kind. An empty detail gives an
        // empty message.
        QTest::newRow("403 other detail") << true << answer(403, QJsonObject{{"detail", "设备已被禁用"}}) << "设备已被禁用" << VpnErrorType::general;
        QTest::newRow("403 empty detail") << true << answer(403, QJsonObject{}) << "" << VpnErrorType::general;
        // A 401 always gives the fixed login-expired text, whatever the detail says.
        QTest::newRow("401") << true << answer(401, QJsonObject{{"detail", "Invalid token"}}) << "登录已过期，请重新登录" << VpnErrorType::general;
        QTest::newRow("400 with detail") << true << answer(400, QJsonObject{{"detail", "设备名称无效"}}) << "设备名称无效" << VpnErrorType::general;
        QTest::newRow("400 without detail") << true << answer(400, QJsonObject{}) << "请求参数错误" << VpnErrorType::general;
        // A 500's detail is not shown; the message names the status code instead.
        QTest::newRow("500") << true << answer(500, QJsonObject{{"detail", "boom"}}) << "服务器返回状态码 500" << VpnErrorType::general;
        // "hang" holds the reply back until the 300 ms receive time-out set in connectFailures.
        QTest::newRow("time-out") << true << QJsonObject{{"hang", true}} << "接收数据超时" << VpnErrorType::general;
        // A 202 is not a success: the detail is appended after the registration-failed prefix.
        QTest::newRow("202") << true << answer(202, QJsonObject{{"detail", "排队中"}}) << "设备注册失败: 排队中" << VpnErrorType::general;
        // A device_id sent as text fails the parse, and the message names the field.
        QTest::newRow("body fails the parse") << true << answer(200, QJsonObject{{"device_id", "1"}})
                                              << "数据格式错误: 字段 \"device_id\" 应为整数" << VpnErrorType::general;
    }
    void connectFailures()
    {
        QFETCH(bool, paid);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, message);
        QFETCH(VpnErrorType, type);
        test::VpnRig rig(server, paid);
        rig.api.httpClient()->setReceiveTimeout(300);
        if (!fault.isEmpty()) {
            fault.insert(QStringLiteral("method"), QStringLiteral("POST"));
            fault.insert(QStringLiteral("path"), QStringLiteral("/api/device/register"));
            server.fault(fault);
        }
        // A fixed clock makes failedAt comparable exactly with Clock::now().
        Clock::setFixed(QDateTime::fromMSecsSinceEpoch(1712345678901));
        QStringList seen;
        // Records the status name at each changed signal, so the first status the user sees can be
        // checked.
        connect(rig.vpn.get(), &VpnProvider::changed, this, [&] { seen << rig.vpn->statusName(); });
        test::await(rig.vpn->connect());

        QCOMPARE(seen.first(), QStringLiteral("connecting"));
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        QCOMPARE(rig.vpn->errorMessage(), message);
        QCOMPARE(rig.vpn->errorType(), type);
        QCOMPARE(rig.vpn->failedAt(), Clock::now());
        // The tunnel is never started and nothing of a session is stored after a registration
        // failure.
        QCOMPARE(rig.tunnel.startCalls(), 0);
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::nullopt);
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
    }

    // With the backend down the failure reads in the app's words, not Qt's ("Connection refused").
    void backendDownReadsChinese()
    {
        test::VpnRig rig(server);
        // Listening and then closing leaves a port that refuses connections.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        rig.api.init(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        test::await(rig.vpn->connect());
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        QCOMPARE(rig.vpn->errorMessage(), QStringLiteral("网络连接失败，请检查网络"));
        QCOMPARE(rig.vpn->errorType(), VpnErrorType::general);
    }

    // Only some failures set the error kind; the rest leave it as the last failure set it.
    void otherFailuresLeaveTheKindAsItWas()
    {
        test::VpnRig rig(server, false);
        test::await(rig.vpn->connect());
        // The unpaid account's refusal sets paidExpired.
        QCOMPARE(rig.vpn->errorType(), VpnErrorType::paidExpired);
        server.fault({{"path", "/api/device/register"}, {"status", 202}, {"body", QJsonObject{}}});
        test::await(rig.vpn->connect());
        // A 202 with an empty body uses the fallback text after the prefix, and the kind stays
        // paidExpired from the earlier attempt.
        QCOMPARE(rig.vpn->errorMessage(), QStringLiteral("设备注册失败: 未知错误"));
        QCOMPARE(rig.vpn->errorType(), VpnErrorType::paidExpired);
    }

    void withoutTokenNothingIsSentAndFailedEndsAfter30Seconds_data()
    {
        QTest::addColumn<bool>("emptyToken");
        QTest::newRow("absent") << false;
        QTest::newRow("empty") << true;
    }
    // Without a usable token, connect fails with the login prompt before any request. The empty
    // row stores an empty token explicitly; the absent row relies on the rig's third argument
    // being false.
    void withoutTokenNothingIsSentAndFailedEndsAfter30Seconds()
    {
        QFETCH(bool, emptyToken);
        test::VpnRig rig(server, true, false);
        if (emptyToken)
            test::await(rig.prefs->setString(QStringLiteral("token"), QString()));
        server.clearRequests();
        Clock::setFixed(QDateTime::fromMSecsSinceEpoch(1712345678000));
        test::await(rig.vpn->connect());
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        QCOMPARE(rig.vpn->errorMessage(), QStringLiteral("请先登录"));
        // The server saw no request at all.
        QVERIFY(server.requests().isEmpty());

        // 29999 ms after the failure the status is still failed. One more millisecond reaches
        // 30000 ms, and checkFailedTimeout then returns to disconnected, clearing the message and
        // failedAt.
        Clock::advance(29999);
        rig.vpn->checkFailedTimeout();
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        Clock::advance(1);
        rig.vpn->checkFailedTimeout();
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QCOMPARE(rig.vpn->errorMessage(), QString());
        QVERIFY(!rig.vpn->hasFailedAt());
    }

    // One connect stores the session and brings the tunnel up; the second tap ends it, deletes it
    // on the server and clears the stored keys.
    void connectStoresTheSessionAndDisconnectDeletesIt()
    {
        test::VpnRig rig(server);
        test::ConsoleCapture console;
        test::await(rig.vpn->connect());
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        QCOMPARE(rig.vpn->errorMessage(), QString());
        QVERIFY(rig.vpn->isHeartbeatRunning());

        // The session as the server knows it, stored; the configuration only in the keyring.
        const QJsonArray peers = server.wg().value(QStringLiteral("peers")).toArray();
        // Exactly one peer is registered on the server, and its device_id is the one stored
        // locally.
        QCOMPARE(peers.size(), 1);
        const qint64 deviceId = peers[0].toObject().value(QStringLiteral("device_id")).toInteger();
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::optional<qint64>(deviceId));
        QCOMPARE(rig.text(QStringLiteral("vpn_ip")), std::optional<QString>(QStringLiteral("10.66.0.2")));
        const QString config = rig.text(QStringLiteral("vpn_config")).value_or(QString());
        QVERIFY(config.contains(QStringLiteral("PrivateKey")));
        // The configuration holds the private key, yet the plain settings file never contains it.
        QVERIFY(!fileText(rig.prefs.settingsPath()).contains(QStringLiteral("PrivateKey")));
        QCOMPARE(rig.text(QStringLiteral("device_name")), std::optional<QString>(rig.vpn->deviceName()));

        // The tunnel got the server's text unchanged, the endpoint line, the bundle id, "wg0".
        QCOMPARE(rig.tunnel.lastConfig(), config);
        // The tunnel receives the endpoint as host and port.
        QCOMPARE(rig.tunnel.lastServerAddress(), QStringLiteral("127.0.0.1:51820"));
        QCOMPARE(rig.tunnel.lastProviderBundleId(), QString::fromUtf8(settings::providerBundleId));
        QCOMPARE(rig.tunnel.interfaceName(), QStringLiteral("wg0"));
        QVERIFY(console.lines().contains(QStringLiteral("✅ WireGuard 初始化成功")));
        QVERIFY(console.lines().contains(QStringLiteral("VPN 状态: connected")));
        // The connected report refreshes the account.
        QTRY_COMPARE(rig.server.requests(QStringLiteral("GET"), QStringLiteral("/api/user/me")).size(), 1);
        // The private key never appears anywhere in the logged output.
        QVERIFY(!console.joined().contains(QStringLiteral("PrivateKey")));

        // The speed panel measures this tunnel's counters.
        rig.speed.setDelayRange(20, 1);
        rig.speed.startTest();
        // Counters of 2,000,000 down and 500,000 up are set after the test starts, so the measured
        // download speed must be higher.
        rig.tunnel.setTransferCounters(2'000'000, 500'000);
        QTRY_VERIFY(!rig.speed.isRunning());
        QVERIFY(rig.speed.downloadSpeed() > 0 && rig.speed.uploadSpeed() > 0);
        QVERIFY(rig.speed.downloadSpeed() > rig.speed.uploadSpeed());

        // Second tap: the toggle starts the disconnection and returns.
        test::await(rig.vpn->connect());
        // The toggle returns before the disconnection finishes, so the log line and the status are
        // polled.
        QTRY_VERIFY(console.lines().contains(QStringLiteral("✅ 设备已删除，IP 已释放")));
        QTRY_COMPARE(rig.vpn->status(), VpnStatus::disconnected);
        // Exactly one DELETE for this device id, and the server's peer list is empty after it.
        QCOMPARE(rig.server.requests(QStringLiteral("DELETE"), QStringLiteral("/api/device/%1").arg(deviceId)).size(), 1);
        QVERIFY(server.wg().value(QStringLiteral("peers")).toArray().isEmpty());
        QTRY_COMPARE(rig.text(QStringLiteral("vpn_ip")), std::nullopt);
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::nullopt);
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
        // A user's disconnect keeps device_name, unlike a forced log-out.
        QCOMPARE(rig.text(QStringLiteral("device_name")), std::optional<QString>(rig.vpn->deviceName()));
        QCOMPARE(rig.tunnel.currentStage(), QStringLiteral("disconnected"));
        QVERIFY(!rig.vpn->isHeartbeatRunning());
        // Speed figures are reset to 0 with the disconnect.
        QCOMPARE(rig.speed.downloadSpeed(), 0.0);
        QCOMPARE(rig.vpn->errorMessage(), QString());
    }

    // The tunnel starts while the keyring still stores the configuration: the status turns
    // connected with the keyring write outstanding, the session's id is already stored, and the
    // configuration reaches the keyring afterwards. When the keyring refuses, the tunnel stays up,
    // the configuration serves this run from memory (never the settings file) and is carried
    // over once the keyring works again.
    void theConfigurationIsStoredWhileTheTunnelComesUp_data()
    {
        QTest::addColumn<bool>("keyringWorks");
        QTest::newRow("keyring answers late") << true;
        QTest::newRow("keyring refuses") << false;
    }
    // The keyring hook intercepts only writes of vpn_config; every other request goes to the
    // system keyring.
    void theConfigurationIsStoredWhileTheTunnelComesUp()
    {
        QFETCH(bool, keyringWorks);
        test::VpnRig rig(server);
        test::ReleaseGate gate;
        bool asked = false;
        bool answered = false;
        rig.prefs->setKeyringCall([&](PreferenceStore::KeyringRequest r) -> QCoro::Task<PreferenceStore::KeyringReply> {
            if (r.kind != PreferenceStore::KeyringRequest::Kind::Write || r.key != QLatin1String("vpn_config"))
                co_return co_await PreferenceStore::systemKeyring(std::move(r));
            // std::exchange returns false only the first time, so only the first vpn_config write
            // waits for the gate; later writes go straight on.
            if (!std::exchange(asked, true)) {
                co_await qCoro(&gate, &test::ReleaseGate::released);
                answered = true;
            }
            if (!keyringWorks)
                co_return PreferenceStore::KeyringReply{PreferenceStore::KeyringReply::Outcome::Failed, {}, QStringLiteral("模拟钥匙串故障")};
            co_return co_await PreferenceStore::systemKeyring(std::move(r));
        });
        // Builds a separate store on the same settings path and service, so the value it reads
        // comes only from what has been persisted.
        const auto fromKeyring = [&](const QString &key) {
            PreferenceStore fresh(rig.prefs.settingsPath(), rig.prefs.service());
            return test::await(fresh.getString(key));
        };

        // The connect task is kept, not awaited, so the state can be checked while the keyring
        // write is held.
        QCoro::Task<> connecting = rig.vpn->connect();
        QTRY_COMPARE(rig.vpn->status(), VpnStatus::connected);
        QVERIFY(asked);
        // The status is connected while the configuration write is still outstanding, and the
        // device id is already stored.
        QVERIFY(!answered);
        QCOMPARE(rig.tunnel.startCalls(), 1);
        QVERIFY(rig.integer(QStringLiteral("device_id")).has_value());
        const QString config = rig.tunnel.lastConfig();
        QVERIFY(config.contains(QStringLiteral("PrivateKey")));
        // The rig's store still serves the configuration from memory, but the keyring does not
        // have it yet.
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::optional<QString>(config));
        QCOMPARE(fromKeyring(QStringLiteral("vpn_config")), std::nullopt);

        gate.release();
        // Releasing the gate lets the write finish, and connect completes without changing the
        // status or the message.
        test::await(std::move(connecting));
        QVERIFY(answered);
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        QCOMPARE(rig.vpn->errorMessage(), QString());
        QVERIFY(rig.vpn->isHeartbeatRunning());
        QCOMPARE(rig.tunnel.currentStage(), QStringLiteral("connected"));
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::optional<QString>(config));
        QVERIFY(!fileText(rig.prefs.settingsPath()).contains(QStringLiteral("PrivateKey")));
        // keyringAvailable mirrors whether the write succeeded, and a refusal leaves a warning to
        // show.
        QCOMPARE(rig.prefs->keyringAvailable(), keyringWorks);
        if (!keyringWorks) {
            QVERIFY(!rig.prefs->keyringWarning().isEmpty());
            QCOMPARE(fromKeyring(QStringLiteral("vpn_config")), std::nullopt);
            rig.prefs->setKeyringCall({}); // the keyring works again
            // settle waits for outstanding writes, which carries the in-memory configuration into
            // the keyring once it works again.
            test::await(rig.prefs->settle());
        }
        QCOMPARE(fromKeyring(QStringLiteral("vpn_config")), std::optional<QString>(config));

        // The session ends as usual, and its configuration leaves the keyring.
        const qint64 deviceId = *rig.integer(QStringLiteral("device_id"));
        test::await(rig.vpn->disconnect());
        QCOMPARE(server.count(QStringLiteral("DELETE"), QStringLiteral("/api/device/%1").arg(deviceId)), 1);
        // After the disconnect's DELETE, settle lets the keyring removal finish before the keyring
        // is read again.
        test::await(rig.prefs->settle());
        QCOMPARE(fromKeyring(QStringLiteral("vpn_config")), std::nullopt);
    }

    // A fresh rig has no stored device id, so disconnect has nothing to delete on the server.
    void disconnectWithoutStoredIdSendsNoDelete()
    {
        test::VpnRig rig(server);
        server.clearRequests();
        test::await(rig.vpn->disconnect());
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        for (const auto &r : server.requests())
            QVERIFY(r.toObject().value(QStringLiteral("method")).toString() != QStringLiteral("DELETE"));
    }

    // Any DELETE under the device path gets a 500. The failure is only logged, and the local
    // session is cleared anyway.
    void aFailedDeleteIsOnlyLogged()
    {
        test::VpnRig rig(server);
        test::await(rig.vpn->connect());
        server.fault({{"method", "DELETE"}, {"path", "/api/device/*"}, {"status", 500}, {"body", QJsonObject{}}});
        test::ConsoleCapture console;
        test::await(rig.vpn->disconnect());
        QVERIFY(console.lines().contains(QStringLiteral("❌ 删除设备失败: 服务器返回状态码 500")));
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::nullopt);
    }

    // The tunnel did not come down: nothing says disconnected, the session and the keys stay,
    // and once the message is read the next tap tries again.
    void aFailedStopKeepsTheSessionAndTheNextTapRetries_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("byTimeout"); // leave `failed` by the time-out, else by the dialog
        QTest::newRow("tool fails") << Behaviour::Fail << "停止 VPN 失败: 模拟隧道停止失败" << false;
        QTest::newRow("permission refused") << Behaviour::RefusePermission
                                            << "停止 VPN 失败: permission denied: 用户拒绝了 VPN 授权（模拟）" << true;
    }
    void aFailedStopKeepsTheSessionAndTheNextTapRetries()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QString, line);
        QFETCH(bool, byTimeout);
        test::VpnRig rig(server);
        rig.vpn->setHeartbeatIntervalMs(100);
        test::await(rig.vpn->connect());
        // The session's id and configuration are captured so their survival can be compared
        // exactly.
        const auto deviceId = rig.integer(QStringLiteral("device_id"));
        const auto config = rig.text(QStringLiteral("vpn_config"));
        QVERIFY(deviceId && config);
        rig.tunnel.setStopBehaviour(behaviour);
        // A fixed clock lets the time-out row advance exactly to the threshold.
        Clock::setFixed(QDateTime::fromMSecsSinceEpoch(1712345678000));
        test::ConsoleCapture console;

        // disconnect rethrows the TunnelError to whoever awaits it, after setting the failed
        // state.
        bool threw = false;
        try {
            test::await(rig.vpn->disconnect());
        } catch (const TunnelError &) {
            threw = true;
        }
        QVERIFY(threw);
        QVERIFY2(console.lines().contains(line), qPrintable(console.joined()));
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        QCOMPARE(rig.vpn->errorMessage(), QStringLiteral("断开 VPN 失败，请重试"));
        // Nothing of the session is lost: same device id, same configuration, ip kept, no DELETE
        // sent, and the server's peer still present.
        QCOMPARE(rig.tunnel.currentStage(), QStringLiteral("connected"));
        QCOMPARE(rig.integer(QStringLiteral("device_id")), deviceId);
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), config);
        QVERIFY(rig.text(QStringLiteral("vpn_ip")).has_value());
        QVERIFY(rig.server.requests(QStringLiteral("DELETE"), QStringLiteral("/api/device/%1").arg(*deviceId)).isEmpty());
        QCOMPARE(server.wg().value(QStringLiteral("peers")).toArray().size(), 1);

        // The state it returns to is the tunnel's: connected, with the session's heartbeat.
        if (byTimeout) {
            // Advancing by the full kFailedReturnSeconds lets checkFailedTimeout leave failed.
            Clock::advance(VpnProvider::kFailedReturnSeconds * 1000);
            rig.vpn->checkFailedTimeout();
        } else {
            rig.vpn->resetToDisconnected();
        }
        // Either way out of failed lands in connected with the heartbeat running, because the
        // session is still live.
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        QCOMPARE(rig.vpn->errorMessage(), QString());
        QVERIFY(rig.vpn->isHeartbeatRunning());

        // The next tap: the stop works now, and only then is the session ended.
        rig.tunnel.setStopBehaviour(Behaviour::Succeed);
        test::await(rig.vpn->connect());
        QTRY_COMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QTRY_COMPARE(rig.server.requests(QStringLiteral("DELETE"), QStringLiteral("/api/device/%1").arg(*deviceId)).size(), 1);
        QTRY_COMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::nullopt);
        // Two stop calls: the failed one and the one that worked, after which the DELETE goes out
        // and the id is cleared.
        QCOMPARE(rig.tunnel.stopCalls(), 2);
    }

    // A tunnel that cannot start (its service is not running) is found out before the server is
    // asked for a session: nothing is registered, stored or deleted.
    void aTunnelThatIsNotReadyLeavesNothingOnTheServer_data()
    {
        QTest::addColumn<bool>("service"); // the service backend on a socket nobody serves
        QTest::addColumn<QString>("message");
        QTest::newRow("simulated") << false << "模拟隧道初始化失败";
        QTest::newRow("service not running") << true << "VPN 服务未运行，请先启动 zelvory-tunneld";
    }
    void aTunnelThatIsNotReadyLeavesNothingOnTheServer()
    {
        QFETCH(bool, service);
        QFETCH(QString, message);
        test::VpnRig rig(server);
        QTemporaryDir dir;
        // A service tunnel pointed at a socket in an empty temporary directory, so nothing answers
        // it.
        ServiceTunnel serviceTunnel({.socketPath = dir.filePath(QStringLiteral("tunnel.sock"))});
        std::unique_ptr<VpnProvider> vpn;
        // The service row builds a second provider on the rig's api, store and speed, but with
        // this tunnel. The other row makes the rig's simulated tunnel fail its initialisation.
        if (service)
            vpn = std::make_unique<VpnProvider>(
                VpnProvider::Dependencies{&rig.api, rig.prefs.store(), &serviceTunnel, &rig.speed});
        else
            rig.tunnel.setInitializeBehaviour(Behaviour::Fail);
        VpnProvider *provider = service ? vpn.get() : rig.vpn.get();
        server.clearRequests();

        test::await(provider->connect());
        QCOMPARE(provider->status(), VpnStatus::failed);
        QCOMPARE(provider->errorMessage(), message);
        QVERIFY(!provider->isHeartbeatRunning());
        // The failure comes before registration: no register request, no peer, nothing stored.
        QVERIFY(rig.server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/register")).isEmpty());
        QVERIFY(server.wg().value(QStringLiteral("peers")).toArray().isEmpty());
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
        QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::nullopt);

        // Ready again: the next tap connects.
        if (!service) {
            rig.tunnel.setInitializeBehaviour(Behaviour::Succeed);
            test::await(provider->connect());
            QCOMPARE(provider->status(), VpnStatus::connected);
        }
    }

    // clearCache is local only. It stops the heartbeat and removes every stored key, but it stops
    // no tunnel and sends no request, so the tunnel stays connected.
    void clearCacheLeavesTheTunnelAndTheServerAlone()
    {
        test::VpnRig rig(server);
        test::await(rig.vpn->connect());
        server.clearRequests();
        test::await(rig.vpn->clearCache());
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QVERIFY(!rig.vpn->isHeartbeatRunning());
        for (const char *key : {"vpn_config", "vpn_ip", "device_name"})
            QCOMPARE(rig.text(QString::fromLatin1(key)), std::nullopt);
        QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
        QCOMPARE(rig.tunnel.stopCalls(), 0);
        QCOMPARE(rig.tunnel.currentStage(), QStringLiteral("connected"));
        QVERIFY(server.requests().isEmpty());
    }

    // Initialisation is repeated only while it has not succeeded. After one failure and one
    // success, a third call does not reach the tunnel: initializeCalls is 2.
    void initWireGuardIsRetriedOnlyAfterAFailure()
    {
        test::VpnRig rig(server);
        test::ConsoleCapture console;
        rig.tunnel.setInitializeBehaviour(Behaviour::Fail);
        test::await(rig.vpn->initWireGuard());
        QVERIFY(!rig.vpn->wireGuardInitialized());
        QVERIFY(console.lines().contains(QStringLiteral("❌ WireGuard 初始化失败: 模拟隧道初始化失败")));
        rig.tunnel.setInitializeBehaviour(Behaviour::Succeed);
        test::await(rig.vpn->initWireGuard());
        QVERIFY(rig.vpn->wireGuardInitialized());
        test::await(rig.vpn->initWireGuard());
        QCOMPARE(rig.tunnel.initializeCalls(), 2);
    }

    void tunnelStartFailures_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QString>("config"); // empty: the stand-in's
        QTest::addColumn<QString>("message");
        QTest::newRow("start fails") << Behaviour::Fail << QString() << "VPN 连接失败: 模拟隧道启动失败";
        QTest::newRow("permission refused") << Behaviour::RefusePermission << QString()
                                            << "VPN 权限被拒绝，请在系统设置中授予权限";
        // The fixture file is read in the data function; if it cannot be opened, the data function
        // fails.
        QFile f(QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/post_up.conf"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The server returns a configuration containing a PostUp command, and it is rejected
        // before the tunnel is started.
        QTest::newRow("server sends PostUp") << Behaviour::Succeed << QString::fromUtf8(f.readAll())
                                             << "VPN 连接失败: WireGuard 配置被拒绝: 包含会以管理员身份执行的命令，已拒绝 (第 4 行, [Interface] PostUp)";
    }
    void tunnelStartFailures()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QString, config);
        QFETCH(QString, message);
        test::VpnRig rig(server);
        rig.tunnel.setStartBehaviour(behaviour);
        // The custom configuration is served as a registration answer with device id 5.
        if (!config.isEmpty())
            server.fault({{"path", "/api/device/register"}, {"status", 200},
                          {"body", QJsonObject{{"device_id", 5}, {"ip_address", "10.66.0.5"}, {"config", config}}}});
        test::await(rig.vpn->connect());
        // Never stuck in "connecting": the user can read why and tap again.
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        QCOMPARE(rig.vpn->errorMessage(), message);
        // Unlike registration failures, a tunnel start failure sets no failedAt.
        QVERIFY(!rig.vpn->hasFailedAt());
        QVERIFY(!rig.vpn->isHeartbeatRunning());
        QVERIFY(rig.integer(QStringLiteral("device_id")).has_value()); // kept; the next connect overwrites it

        rig.tunnel.setStartBehaviour(Behaviour::Succeed);
        // Faults are cleared so the retry gets the server's normal registration.
        server.clearFaults();
        test::await(rig.vpn->connect());
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
    }

    void initializeVpnRestoresTheStage_data()
    {
        QTest::addColumn<Behaviour>("stageBehaviour");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("storedName");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("heartbeat");
        // The heartbeat resumes only when the tunnel is found up and a device name is stored;
        // without a name, the restored connection runs no heartbeat.
        QTest::newRow("up") << Behaviour::Succeed << true << "Windows-55555" << "🔍 VPN stage: connected" << true;
        QTest::newRow("up, no stored name") << Behaviour::Succeed << true << "" << "🔍 VPN stage: connected" << false;
        QTest::newRow("down") << Behaviour::Succeed << false << "Windows-55555" << "🔍 VPN stage: disconnected" << false;
        // A hung stage query is cut off by the 200 ms limit set in the test and logged as a
        // time-out.
        QTest::newRow("no answer") << Behaviour::Hang << true << "Windows-55555" << "⏰ stage 超时或失败: 200 毫秒内没有回答" << false;
        QTest::newRow("query fails") << Behaviour::Fail << true << "Windows-55555" << "⏰ stage 超时或失败: 模拟隧道状态查询失败" << false;
    }
    void initializeVpnRestoresTheStage()
    {
        QFETCH(Behaviour, stageBehaviour);
        QFETCH(bool, up);
        QFETCH(QString, storedName);
        QFETCH(QString, line);
        QFETCH(bool, heartbeat);
        test::VpnRig rig(server);
        rig.vpn->setStageQueryTimeoutMs(200);
        rig.tunnel.setUp(up);
        rig.tunnel.setStageBehaviour(stageBehaviour);
        if (!storedName.isEmpty())
            test::await(rig.prefs->setString(QStringLiteral("device_name"), storedName));
        test::ConsoleCapture console;
        QElapsedTimer t;
        t.start();
        test::await(rig.vpn->initializeVpn());
        // The whole restore must finish within 2000 ms, even when the stage query never answers.
        QVERIFY(t.elapsed() < 2000);
        QVERIFY2(console.lines().contains(line), qPrintable(console.joined()));
        // Only a successful query that reports the tunnel up restores connected and refreshes the
        // account once.
        const bool connected = up && stageBehaviour == Behaviour::Succeed;
        QCOMPARE(rig.vpn->status(), connected ? VpnStatus::connected : VpnStatus::disconnected);
        QCOMPARE(rig.vpn->isHeartbeatRunning(), heartbeat);
        QCOMPARE(rig.server.requests(QStringLiteral("GET"), QStringLiteral("/api/user/me")).size(), connected ? 1 : 0);
        if (connected) {
            // The restored device name is the stored one.
            QCOMPARE(rig.vpn->deviceName(), storedName);
            // The restored tunnel is followed: a drop from outside is seen.
            rig.tunnel.dropFromOutside();
            QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        }
    }

    void stageReportsDriveTheStatus()
    {
        test::VpnRig rig(server);
        // The first connect subscribes to stage reports. The toggle then disconnects, and a third
        // connect reconnects.
        test::await(rig.vpn->connect());
        // Connected, disconnected and connected again: still one subscription.
        test::await(rig.vpn->connect());
        QTRY_COMPARE(rig.vpn->status(), VpnStatus::disconnected);
        // The first device registered after the server reset has id 1.
        QTRY_VERIFY(rig.server.requests(QStringLiteral("DELETE"), QStringLiteral("/api/device/1")).size() == 1);
        test::await(rig.vpn->connect());
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);

        test::ConsoleCapture console;
        const auto report = [&](const char *stage) { Q_EMIT rig.tunnel.stageChanged(QString::fromLatin1(stage)); };
        // An unknown stage is logged but leaves the status unchanged.
        report("reconnect");
        QCOMPARE(console.lines(), QStringList{QStringLiteral("VPN 状态: reconnect")});
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        report("connecting");
        QCOMPARE(rig.vpn->status(), VpnStatus::connecting);
        server.clearRequests();
        // Requests were cleared just before, so exactly one account fetch after connected also
        // shows the handler runs once, not once per connect.
        report("connected");
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        QTRY_COMPARE(rig.server.requests(QStringLiteral("GET"), QStringLiteral("/api/user/me")).size(), 1);
        // "denied" is logged and leaves the status connected.
        report("denied");
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);
        report("disconnected");
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        // Five reports give five status lines, so after three connects there is still a single
        // subscription.
        QCOMPARE(console.lines().filter(QStringLiteral("VPN 状态: ")).size(), 5);
    }

    void dialogsResetTheState()
    {
        test::VpnRig rig(server, false);
        // The unpaid account makes the connect fail with paidExpired.
        test::await(rig.vpn->connect());
        // resetError clears the message and resets the kind to general, but keeps the failed
        // status and failedAt.
        rig.vpn->resetError();
        QCOMPARE(rig.vpn->status(), VpnStatus::failed);
        QCOMPARE(rig.vpn->errorMessage(), QString());
        QCOMPARE(rig.vpn->errorType(), VpnErrorType::general);
        QVERIFY(rig.vpn->hasFailedAt());
        // resetToDisconnected clears both the status and failedAt.
        rig.vpn->resetToDisconnected();
        QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
        QVERIFY(!rig.vpn->hasFailedAt());
        QSignalSpy changed(rig.vpn.get(), &VpnProvider::changed);
        // Setting wasKicked through the property system emits changed exactly once.
        rig.vpn->setProperty("wasKicked", true);
        QVERIFY(rig.vpn->wasKicked());
        QCOMPARE(changed.size(), 1);
    }

    // Not a pass/fail check: the figure goes into the notes.
    void timeFromConnectToConnected()
    {
        // Two start delays are timed: none, and the simulated tunnel's default.
        for (const int delay : {0, SimulatedTunnel::kDefaultStartDelayMs}) {
            QList<qint64> samples;
            for (int i = 0; i < 5; ++i) {
                // A fresh rig each run, and a server reset after each disconnect, so every run
                // starts from the same server state.
                test::VpnRig rig(server);
                rig.tunnel.setStartDelayMs(delay);
                QElapsedTimer t;
                t.start();
                test::await(rig.vpn->connect());
                samples << t.elapsed();
                QCOMPARE(rig.vpn->status(), VpnStatus::connected);
                test::await(rig.vpn->disconnect());
                server.reset();
            }
            // With five sorted samples, index 2 is the median.
            std::sort(samples.begin(), samples.end());
            qInfo("simulated tunnel (start delay %d ms): connect -> connected median %lld ms (min %lld, max %lld)",
                  delay, samples[2], samples.first(), samples.last());
        }
    }
};

// Builds the main on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestVpnProvider)
#include "tst_vpn_provider.moc"
