// The app on a desktop with a tray and a notification server, both real D-Bus peers on the
// session bus (each on its own connection): the tray item registers with the watcher, its icon,
// tooltip and menu follow the VPN, the menu connects, disconnects and quits with the tunnel down;
// closing the window hides it to the tray; notifications come only while the window is hidden or
// in the background; a second start of the app shows the running one's window. Real shell
// against the stand-in, simulated tunnel; needs the session bus.
#include "desktop_bus.h"
#include "ui_session.h"

#include "app/desktop_integration.h"
#include "platform/simulated_tunnel.h"
#include "platform/status_notifier_item.h"
#include "providers/pending_message_provider.h"
#include "providers/vpn_provider.h"

#include <QDBusArgument>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace zv;

class TestDesktopTray : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    // Created in initTestCase rather than at construction, so a failure to claim the bus name
    // fails that slot with a message instead of aborting the run.
    std::unique_ptr<test::StatusNotifierWatcher> _watcher;
    std::unique_ptr<test::RecordingNotificationServer> _notifications;
    // Only grows, so every account() call within the run uses a new address: tray1@…, tray2@…, and
    // so on.
    int _users = 0;

    // Registers the address with a fixed password and paidDays, seeds the session with the
    // returned token, and returns the address so tests can aim admin messages at it.
    QString account(test::UiSession &f, int paidDays = 30)
    {
        const QString email = QStringLiteral("tray%1@zelvory.test").arg(++_users);
        f.seedAccount(email, _server.registerUser(email, QStringLiteral("secret123"), paidDays));
        return email;
    }

    // A shell whose tray icon a host shows.
    bool startWithTray(test::UiSession &f, SimulatedTunnel &tunnel)
    {
        // Zero delays make the simulated tunnel change stage without waiting, so QTRY checks
        // settle quickly.
        tunnel.setStartDelayMs(0);
        tunnel.setStopDelayMs(0);
        f.setTunnel(&tunnel);
        if (!f.boot())
            return false;
        // The watcher lists items as the service name followed by the item path, so the name is
        // needed for the check below.
        const QString service = f.shell().desktopIntegration()->tray()->serviceName();
        // Gives the tray up to 5 s to register; if it never reports available, the caller's
        // QVERIFY fails.
        if (!QTest::qWaitFor([&] { return f.shell().desktopIntegration()->tray()->available(); }, 5000))
            return false;
        // Being available is not enough; the watcher must also hold this very item.
        return _watcher->items().contains(service + StatusNotifierItem::kItemPath);
    }

    sni::ToolTip toolTip()
    {
        sni::ToolTip t;
        // The property arrives as a QDBusArgument and is unpacked into the struct through its
        // streaming operator.
        _watcher->itemProperty(QStringLiteral("ToolTip")).value<QDBusArgument>() >> t;
        return t;
    }

    QStringList menuLabels()
    {
        QStringList labels;
        // Each entry pairs an id with a label; only the labels are kept, so a separator shows up
        // as an empty string.
        for (const auto &entry : _watcher->menu())
            labels << entry.second;
        return labels;
    }

    QList<test::RecordingNotificationServer::Notification> notificationsTitled(const QString &summary)
    {
        QList<test::RecordingNotificationServer::Notification> found;
        // Matches the summary exactly, which lets tests count one kind of notification among
        // several.
        for (const auto &n : _notifications->received()) {
            if (n.summary == summary)
                found << n;
        }
        return found;
    }

    void message(const QString &email, const QString &title, const QString &content)
    {
        _server.admin(QStringLiteral("message"),
                      {{"email", email}, {"type", "system"}, {"title", title}, {"content", content}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        _watcher = std::make_unique<test::StatusNotifierWatcher>();
        QVERIFY2(_watcher->registered(), "another StatusNotifierWatcher owns the name on this bus");
        _notifications = std::make_unique<test::RecordingNotificationServer>();
        QVERIFY2(_notifications->registered(), "another notification server owns the name on this bus");
    }
    void init()
    {
        // Reset before every slot so sessions, sockets and notifications from an earlier slot
        // don't affect its counts.
        _server.reset();
        _notifications->clear();
    }

    void itemRegistersAndItsMenuConnectsAndDisconnects()
    {
        test::UiSession f(&_server);
        account(f);
        SimulatedTunnel tunnel;
        QVERIFY(startWithTray(f, tunnel));

        QCOMPARE(_watcher->itemProperty(QStringLiteral("IconName")).toString(), QStringLiteral("zelvory-vpn-disconnected"));
        sni::PixmapList pixmaps;
        _watcher->itemProperty(QStringLiteral("IconPixmap")).value<QDBusArgument>() >> pixmaps;
        // Two icon sizes; the second is 64 px wide, and its ARGB data is 64 × 64 pixels × 4 bytes
        // = 16384 bytes.
        QCOMPARE(pixmaps.size(), 2);
        QCOMPARE(pixmaps.at(1).width, 64);
        QCOMPARE(pixmaps.at(1).argb.size(), 64 * 64 * 4);
        QCOMPARE(toolTip().title, QStringLiteral("Zelvory VPN"));
        QCOMPARE(toolTip().text, QStringLiteral("未连接"));
        // Order is show window, connect, separator, quit; the connect label flips to disconnect
        // while connected.
        QCOMPARE(menuLabels(), (QStringList{"显示窗口", "连接", "", "退出"}));

        // The same menu item toggles: this click connects, and the one further down disconnects.
        _watcher->clickMenu(DesktopIntegration::ConnectItem);
        QTRY_COMPARE(tunnel.currentStage(), QStringLiteral("connected"));
        QTRY_COMPARE(toolTip().text, QStringLiteral("已连接"));
        QCOMPARE(_watcher->itemProperty(QStringLiteral("IconName")).toString(), QStringLiteral("zelvory-vpn-connected"));
        QCOMPARE(menuLabels(), (QStringList{"显示窗口", "断开", "", "退出"}));
        // One click must start the tunnel exactly once.
        QCOMPARE(tunnel.startCalls(), 1);

        _watcher->clickMenu(DesktopIntegration::ConnectItem);
        QTRY_COMPARE(tunnel.currentStage(), QStringLiteral("disconnected"));
        QTRY_COMPARE(toolTip().text, QStringLiteral("未连接"));
        QTRY_COMPARE(_server.admin(QStringLiteral("status")).value("sessions").toArray().size(), 0);
        QCOMPARE(menuLabels().at(1), QStringLiteral("连接"));
        // A user who disconnects is not told the connection dropped.
        QTest::qWait(200);
        // The short wait above gives a wrong notification time to arrive before the count is
        // checked.
        QCOMPARE(_notifications->received().size(), 0);
    }

    void connectWhileLoggedOutShowsTheLoginScreen()
    {
        // No account is seeded, so the app starts logged out.
        test::UiSession f(&_server);
        SimulatedTunnel tunnel;
        QVERIFY(startWithTray(f, tunnel));
        f.shell().window()->hide();

        _watcher->clickMenu(DesktopIntegration::ConnectItem);
        QTRY_VERIFY(f.shell().window()->isVisible());
        QVERIFY(f.driver().waitFor(QStringLiteral("registerScreen")));
        // A second click while the login screen shows opens nothing more.
        _watcher->clickMenu(DesktopIntegration::ConnectItem);
        QTest::qWait(300);
        // Depth stays 2, so the second click pushed no further screen; no tunnel start was
        // attempted either.
        QCOMPARE(f.shell().window()->property("navigator").value<QObject *>()->property("depth").toInt(), 2);
        QCOMPARE(tunnel.startCalls(), 0);
    }

    void closingHidesToTheTrayAndKeepsTheTunnel()
    {
        test::UiSession f(&_server);
        account(f);
        SimulatedTunnel tunnel;
        QVERIFY(startWithTray(f, tunnel));
        test::await(f.shell().vpnProvider()->connect());
        QCOMPARE(tunnel.currentStage(), QStringLiteral("connected"));

        // Must stay at zero: closing the window must not look like the last window closing, which
        // would quit the app.
        QSignalSpy lastClosed(qGuiApp, &QGuiApplication::lastWindowClosed);
        f.shell().window()->close();
        QVERIFY(!f.shell().window()->isVisible());
        QTest::qWait(200);
        QCOMPARE(lastClosed.count(), 0);
        QCOMPARE(tunnel.currentStage(), QStringLiteral("connected"));
        // Hiding to the tray gives a one-time hint that the app is still running.
        QTRY_COMPARE(notificationsTitled(QStringLiteral("Zelvory VPN 仍在运行")).size(), 1);

        // 显示窗口 brings it back; the hint is given once.
        _watcher->clickMenu(DesktopIntegration::ShowWindowItem);
        QTRY_VERIFY(f.shell().window()->isVisible());
        f.shell().window()->close();
        QVERIFY(!f.shell().window()->isVisible());
        QTest::qWait(200);
        // Still one after the second close: the hint is not repeated.
        QCOMPARE(notificationsTitled(QStringLiteral("Zelvory VPN 仍在运行")).size(), 1);
        QCOMPARE(lastClosed.count(), 0);
    }

    void pushedMessageNotifiesOnlyWhileTheWindowIsHidden()
    {
        test::UiSession f(&_server);
        const QString email = account(f);
        SimulatedTunnel tunnel;
        QVERIFY(startWithTray(f, tunnel));
        QQuickWindow *window = f.shell().window();
        PendingMessageProvider *pending = f.shell().pendingMessageProvider();
        QTRY_VERIFY(_server.openWebSockets() == 1);

        // Active window: the in-app dialog only.
        window->requestActivate();
        QTRY_VERIFY(window->isActive());
        message(email, QStringLiteral("在前台"), QStringLiteral("正文"));
        QTRY_VERIFY(pending->dialogVisible());
        // The pause lets any stray notification arrive before it is ruled out.
        QTest::qWait(300);
        QCOMPARE(_notifications->received().size(), 0);
        pending->confirmDialog();
        QTRY_VERIFY(!pending->dialogVisible());

        // Hidden: one notification, its texts plain (the body escaped for servers that read markup).
        window->hide();
        // The title is passed on unchanged as the summary, but the body is escaped: & becomes
        // &amp;, < becomes &lt; and > becomes &gt;, as the expected string below shows.
        const QString title = QStringLiteral("<b>支付成功</b>");
        const QString content = QStringLiteral("会员 & 视频 <i>已开通</i>");
        message(email, title, content);
        QTRY_COMPARE(_notifications->received().size(), 1);
        QTest::qWait(300);
        QCOMPARE(_notifications->received().size(), 1);
        const auto n = _notifications->received().constFirst();
        QCOMPARE(n.summary, title);
        QCOMPARE(n.body, QStringLiteral("会员 &amp; 视频 &lt;i&gt;已开通&lt;/i&gt;"));
        // The default action is what makes a click on the notification reach the app.
        QVERIFY(n.actions.contains(QStringLiteral("default")));
        // The in-app dialog is queued even while hidden, so it is there when the window comes
        // back.
        QVERIFY(pending->dialogVisible());

        // A click on it brings the window back with the message dialog.
        _notifications->click(n.id);
        QTRY_VERIFY(window->isVisible());
        QVERIFY(f.driver().waitFor(QStringLiteral("pendingMessageDialog")));
        QCOMPARE(f.driver().text(QStringLiteral("pendingMessageTitle")), title);
    }

    void droppedConnectionAndForcedLogoutNotifyOnce()
    {
        test::UiSession f(&_server);
        const QString email = account(f);
        SimulatedTunnel tunnel;
        QVERIFY(startWithTray(f, tunnel));
        // A 100 ms heartbeat makes the outside drop show up within the QTRY timeout.
        f.shell().vpnProvider()->setHeartbeatIntervalMs(100);
        test::await(f.shell().vpnProvider()->connect());
        f.shell().window()->hide();

        tunnel.dropFromOutside();
        QTRY_COMPARE(notificationsTitled(QStringLiteral("VPN 连接已断开")).size(), 1);
        QTRY_COMPARE(toolTip().text, QStringLiteral("未连接"));

        test::await(f.shell().vpnProvider()->connect());
        QCOMPARE(tunnel.currentStage(), QStringLiteral("connected"));
        // Kicking the account forces a log-out, which must also bring the tunnel down.
        _server.admin(QStringLiteral("kick"), {{"email", email}});
        QTRY_COMPARE(notificationsTitled(QStringLiteral("账号已在其他设备登录")).size(), 1);
        QCOMPARE(tunnel.currentStage(), QStringLiteral("disconnected"));
        QTest::qWait(300);
        // The forced log-out is not also reported as a dropped connection.
        QCOMPARE(_notifications->received().size(), 2);
    }

    void secondStartShowsTheRunningWindow()
    {
        test::UiSession f(&_server);
        SimulatedTunnel tunnel;
        QVERIFY(startWithTray(f, tunnel));
        f.shell().window()->hide();

        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        // The app binary sits in src beside the tests directory of the build tree.
        second.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../src/zelvory-vpn"));
        QVERIFY(second.waitForStarted());
        // It asks this process over the bus, which answers from the event loop run here.
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 15000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY(f.shell().window()->isVisible());
    }

    // Last: it runs the application's event loop to its end.
    void quitFromTheMenuTakesTheTunnelDown()
    {
        test::UiSession f(&_server);
        account(f);
        SimulatedTunnel tunnel;
        QVERIFY(startWithTray(f, tunnel));
        test::await(f.shell().vpnProvider()->connect());
        QCOMPARE(tunnel.currentStage(), QStringLiteral("connected"));
        f.shell().window()->hide();

        // Queued so the click runs only once exec() below has started the event loop.
        QTimer::singleShot(0, this, [this] { _watcher->clickMenu(DesktopIntegration::QuitItem); });
        // Watchdog: if the quit path never ends the loop, exec() returns 9 after 15 s and the
        // comparison fails.
        QTimer::singleShot(15000, qApp, [] { QCoreApplication::exit(9); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(tunnel.currentStage(), QStringLiteral("disconnected"));
        QCOMPARE(_server.admin(QStringLiteral("status")).value("sessions").toArray().size(), 0);
    }
};

QTEST_MAIN(TestDesktopTray)
#include "tst_desktop_tray.moc"
