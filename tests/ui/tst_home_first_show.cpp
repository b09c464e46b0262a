#include "providers/vpn_provider.h"
#include "ui_session.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QTest>

using namespace zv;
using namespace zv::test;

// The start steps of the home screen after a restart: the account comes from the store and the
// VPN state from the tunnel's real stage, both only after the first frame; on this desktop
// system there is no update package, so the update check says so and asks nothing.
class TestHomeFirstShow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void restoresAccountAndTunnelAfterTheFirstFrame()
    {
        DevServer server;
        QVERIFY(server.start());
        ConsoleCapture console;
        UiSession session(&server);
        const QString token = server.registerUser(QStringLiteral("back@example.com"), QStringLiteral("pass1234"), 30);
        QVERIFY(!token.isEmpty());
        session.seedAccount(QStringLiteral("back@example.com"), token, true, QStringLiteral("2030-01-01T00:00:00Z"));
        session.tunnel().setUp(true);
        QVERIFY(session.start(400, 760));
        QuickDriver &d = session.driver();
        QTRY_COMPARE(d.text(QStringLiteral("vpnStatusText")), QStringLiteral("已连接 ✓"));
        QCOMPARE(d.text(QStringLiteral("homeAccountText")), QStringLiteral("back@example.com"));
        QCOMPARE(d.text(QStringLiteral("membershipChipText")), QStringLiteral("会员有效"));
        QVERIFY(d.find(QStringLiteral("homeScreen"))->property("_firstFrameSeen").toBool());
        QVERIFY(d.waitFor(QStringLiteral("speedTestWidget")));
        // The VPN card is in front, centred, whatever resizes the window went through.
        QQuickItem *pager = d.find(QStringLiteral("homePager"));
        QQuickItem *card = d.find(QStringLiteral("vpnCard"));
        QTRY_COMPARE(pager->property("currentIndex").toInt(), 0);
        QTRY_COMPARE(qRound(card->mapToScene(QPointF(card->width() / 2, 0)).x()), 200);
        QTRY_VERIFY(console.contains(QStringLiteral("⚠️ 未知平台，跳过更新检查")));
        for (const QJsonValue &r : server.requests())
            QVERIFY(!r[QStringLiteral("path")].toString().startsWith(QStringLiteral("/api/downloads")));
    }
};

QTEST_MAIN(TestHomeFirstShow)
#include "tst_home_first_show.moc"
