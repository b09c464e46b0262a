#include "providers/vpn_provider.h"
#include "ui_session.h"

#include <QTest>

using namespace zv;
using namespace zv::test;

// The start steps of the home screen after a restart: the account comes from the store and the
// VPN state from the tunnel's real stage, both only after the first frame.
class TestHomeFirstShow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void restoresAccountAndTunnelAfterTheFirstFrame()
    {
        DevServer server;
        QVERIFY(server.start());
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
    }
};

QTEST_MAIN(TestHomeFirstShow)
#include "tst_home_first_show.moc"
