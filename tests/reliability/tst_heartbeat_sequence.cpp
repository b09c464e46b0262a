// Thirty renewals in a row, each answered as scripted (success, time-out, dropped connection,
// 401, 500, and the answers that end the session: 404, 403, 204, 200 without a body), with a
// shortened period against the stand-in. The device is logged out at exactly the beats whose
// answer ends the session, and at no other; after each log-out the user connects again.
#include "vpn_rig.h"

#include <QTest>

using namespace zv;

namespace {
constexpr int kBeatMs = 300;
constexpr int kTimeoutMs = 120; // shorter than a period, so beats never overlap

struct Outcome
{
    const char *name;
    QJsonObject fault; // without "path"
    bool endsSession;
};

QList<Outcome> script()
{
    const auto status = [](int code, const QJsonValue &body = QJsonObject{}) {
        return QJsonObject{{"status", code}, {"body", body}};
    };
    const Outcome ok{"200", QJsonObject{{"delay_ms", 0}}, false};
    const Outcome hang{"receive time-out", QJsonObject{{"hang", true}}, false};
    const Outcome s500{"500", status(500), false};
    const Outcome s401{"401", status(401, QJsonObject{{"detail", "无效的凭证"}}), false};
    const Outcome drop{"dropped", QJsonObject{{"drop_after_bytes", 0}}, false};
    const Outcome s404{"404", status(404, QJsonObject{{"detail", "设备不存在"}}), true};
    const Outcome s403{"403", status(403, QJsonObject{{"detail", "设备已被禁用"}}), true};
    const Outcome s204{"204", status(204, QJsonValue()), true};
    const Outcome empty{"200 without body", status(200, QString()), true};
    return {ok,  hang, s500, ok,  s401, drop, hang, s404, ok,    s500, s403, hang, hang, s401, ok,
            s204, ok, drop, s500, s404, ok,   ok,   hang, s401, empty, ok,   s500, drop, s403, ok};
}

// The last line a beat writes, whatever its outcome.
bool isBeatResult(const QString &line)
{
    return line == QStringLiteral("✅ 心跳正常") || line == QStringLiteral("⏰ 超时，忽略，等待下次心跳")
        || line.startsWith(QStringLiteral("❌ 心跳错误: ")) || line == QStringLiteral("❌ 设备已被删除，执行断开")
        || line.startsWith(QStringLiteral("⚠️ 未知异常: "));
}

int beatResults(const test::ConsoleCapture &console)
{
    int n = 0;
    for (const QString &line : console.lines())
        n += isBeatResult(line) ? 1 : 0;
    return n;
}
} // namespace

class TestHeartbeatSequence : public QObject
{
    Q_OBJECT

    test::DevServer _server;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void thirtyOutcomes()
    {
        const QList<Outcome> outcomes = script();
        QCOMPARE(outcomes.size(), 30);
        test::VpnRig rig(_server);
        rig.api.httpClient()->setConnectTimeout(kTimeoutMs);
        rig.api.httpClient()->setReceiveTimeout(kTimeoutMs);
        rig.vpn->setHeartbeatIntervalMs(kBeatMs);

        // Scripted and watched before the first beat can come: thirty requests to the stand-in
        // may take longer than one period.
        for (const Outcome &o : outcomes) {
            QJsonObject fault = o.fault;
            fault.insert(QStringLiteral("method"), QStringLiteral("POST"));
            fault.insert(QStringLiteral("path"), QStringLiteral("/api/device/renew"));
            _server.fault(fault);
        }
        test::ConsoleCapture console;
        test::await(rig.vpn->connect());
        QCOMPARE(rig.vpn->status(), VpnStatus::connected);

        int kicks = 0;
        for (int i = 0; i < outcomes.size(); ++i) {
            const Outcome &o = outcomes[i];
            const QByteArray where = QByteArray("beat ") + QByteArray::number(i + 1) + " (" + o.name + ")";
            QTRY_VERIFY2_WITH_TIMEOUT(beatResults(console) == i + 1, where.constData(), 10 * kBeatMs);
            if (o.endsSession) {
                QTRY_VERIFY2_WITH_TIMEOUT(rig.vpn->wasKicked(), where.constData(), 2000);
                ++kicks;
                QCOMPARE(rig.vpn->status(), VpnStatus::disconnected);
                QCOMPARE(rig.vpn->errorMessage(), QStringLiteral("您的账号已在其他设备登录"));
                QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt);
                QCOMPARE(rig.text(QStringLiteral("vpn_config")), std::nullopt);
                // The dialog is shown, then the user connects again.
                rig.vpn->setWasKicked(false);
                test::await(rig.vpn->connect());
                QVERIFY2(rig.vpn->status() == VpnStatus::connected, where.constData());
            } else {
                if (rig.vpn->status() != VpnStatus::connected)
                    qWarning().noquote() << console.joined();
                QVERIFY2(rig.vpn->status() == VpnStatus::connected, where.constData());
                QVERIFY2(!rig.vpn->wasKicked(), where.constData());
                QVERIFY2(rig.integer(QStringLiteral("device_id")).has_value(), where.constData());
            }
            QCOMPARE(rig.tunnel.stopCalls(), kicks);
        }
        rig.vpn->stopHeartbeat();
        QTRY_COMPARE(rig.vpn->backgroundTasks(), 0);
        QCOMPARE(kicks, 6);
        QCOMPARE(rig.server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/renew")).size(), 30);
        QCOMPARE(rig.server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/register")).size(), 1 + kicks);
    }
};

QTEST_GUILESS_MAIN(TestHeartbeatSequence)
#include "tst_heartbeat_sequence.moc"
