// Without a tray host on the session bus closing the window quits the app as before (through the
// normal quit path, tunnel down), and nothing is said about running on in the background. Real
// shell against the stand-in, simulated tunnel; needs the session bus.
#include "desktop_bus.h"
#include "ui_session.h"

#include "app/desktop_integration.h"
#include "platform/simulated_tunnel.h"
#include "platform/status_notifier_item.h"
#include "providers/vpn_provider.h"

#include <QGuiApplication>
#include <QTest>
#include <QTimer>

using namespace zv;

class TestDesktopNoTray : public QObject
{
    Q_OBJECT

    test::DevServer _server;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void closingTheWindowQuits()
    {
        test::RecordingNotificationServer notifications;
        QVERIFY(notifications.registered());
        test::UiSession f(&_server);
        const QString email = QStringLiteral("notray@zelvory.test");
        f.seedAccount(email, _server.registerUser(email, QStringLiteral("secret123"), 30));
        SimulatedTunnel tunnel;
        tunnel.setStartDelayMs(0);
        tunnel.setStopDelayMs(0);
        f.setTunnel(&tunnel);
        QVERIFY(f.boot());
        test::await(f.shell().vpnProvider()->connect());
        QCOMPARE(tunnel.currentStage(), QStringLiteral("connected"));
        // The registration has been tried and found no watcher.
        QTest::qWait(300);
        QVERIFY(!f.shell().desktopIntegration()->tray()->available());

        QTimer::singleShot(0, f.shell().window(), &QWindow::close);
        QTimer::singleShot(15000, qApp, [] { QCoreApplication::exit(9); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(tunnel.currentStage(), QStringLiteral("disconnected"));
        QCOMPARE(notifications.received().size(), 0);
    }
};

QTEST_MAIN(TestDesktopNoTray)
#include "tst_desktop_no_tray.moc"
