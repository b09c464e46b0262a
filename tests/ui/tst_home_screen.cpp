#include "platform/clock.h"
#include "providers/auth_provider.h"
#include "controllers/home_controller.h"
#include "controllers/video_page_controller.h"
#include "controllers/payment_controller.h"
#include "providers/vpn_provider.h"
#include "services/speed_test_service.h"
#include "traffic_feed.h"
#include "ui_session.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
// Registered in initTestCase with 30 days of membership; logInShowsTheAccount logs in with these,
// and later slots rely on that account being paid.
const QString kEmail = QStringLiteral("member@example.com");
const QString kPassword = QStringLiteral("member-pass");
// Expected colours, compared with the status text colour and with the `tone` property of the
// circle and the membership chip.
const QColor kBlue(QStringLiteral("#4B8EFF"));
const QColor kGreen(QStringLiteral("#13FF43"));
const QColor kOrange(QStringLiteral("#FF9800"));
const QColor kRed(QStringLiteral("#F44336"));
const QColor kNeutral(QStringLiteral("#8A93A8"));
} // namespace

// The home screen against the stand-in with the simulated tunnel, driven as a user would. The
// slots run in order and share one shell: logged out first, then logged in.
class TestHomeScreen : public QObject
{
    Q_OBJECT

private:
    DevServer _server;
    ConsoleCapture _console;
    // Held by pointer so it can be built after the server has started and destroyed in
    // cleanupTestCase, while `_server` is still alive.
    std::unique_ptr<UiSession> _session;
    // Valid only between initTestCase and cleanupTestCase, since it dereferences `_session`.
    QuickDriver &d() { return _session->driver(); }
    VpnProvider *vpn() { return _session->shell().vpnProvider(); }
    AuthProvider *auth() { return _session->shell().authProvider(); }

    QString status() { return d().text(QStringLiteral("vpnStatusText")); }
    QColor statusColor() { return d().find(QStringLiteral("vpnStatusText"))->property("color").value<QColor>(); }
    QColor circleColor() { return d().find(QStringLiteral("vpnCircle"))->property("tone").value<QColor>(); }
    QString chip() { return d().text(QStringLiteral("membershipChipText")); }
    QColor chipColor() { return d().find(QStringLiteral("membershipChip"))->property("tone").value<QColor>(); }

    // Lists every /api/device call since the last clearRequests as "METHOD path", in request
    // order, for example "POST /api/device/register". Other paths are dropped.
    QStringList deviceRequests()
    {
        QStringList out;
        for (const QJsonValue &r : _server.requests())
            if (r[QStringLiteral("path")].toString().startsWith(QStringLiteral("/api/device")))
                out << r[QStringLiteral("method")].toString() + u' ' + r[QStringLiteral("path")].toString();
        return out;
    }

    // Blocks on the coroutine, so the checks after it see the account built from the answer,
    // including an answer replaced by a fault.
    void refreshAccount() { QCoro::waitFor(auth()->fetchUserInfo()); }

    void tapCircle() { QVERIFY(d().click(QStringLiteral("vpnCircleButton"))); }

    // Waits up to QTRY's default timeout, which covers the 600 ms tunnel start delay set in
    // initTestCase.
    void connect()
    {
        tapCircle();
        QTRY_COMPARE(status(), QStringLiteral("已连接 ✓"));
    }

private Q_SLOTS:
    // The start delay must be set before the session starts, so the connecting state stays on
    // screen long enough to read. The speed-test range and the two timing tables are process-wide
    // settings. connectThenDisconnect changes them and then restores these same values.
    void initTestCase()
    {
        QVERIFY(_server.start());
        QVERIFY(!_server.registerUser(kEmail, kPassword, 30).isEmpty());
        _session = std::make_unique<UiSession>(&_server);
        // Long enough to read the connecting state.
        _session->tunnel().setStartDelayMs(600);
        QVERIFY(_session->start(400, 760));
        SpeedTestService::instance()->setDelayRange(20, 10);
        HomeController::setTimings({.purchaseHintMs = 3000, .paymentDelayMs = 300, .connectHintMs = 4000});
        VideoPageController::setTimings({/*vpnCheckMs*/ 100});
        QVERIFY(d().waitFor(QStringLiteral("homeScreen")));
        // Waiting for the first frame makes later slots begin after the home screen's start steps,
        // not during them.
        QTRY_VERIFY(d().find(QStringLiteral("homeScreen"))->property("_firstFrameSeen").toBool());
    }
    void cleanupTestCase() { _session.reset(); }
    void init()
    {
        _server.clearFaults();
        _server.clearRequests();
        // Undoes the Clock::advance calls in emptyForbiddenDetailShowsNoDialogUntilTheReturn.
        Clock::reset();
    }

    // Runs before any login. A tap on the circle must only open the register screen. The 100 ms
    // wait gives any stray request time to reach the server before the log is checked for
    // /api/device calls.
    void loggedOutTapOpensRegisterAndSendsNothing()
    {
        QCOMPARE(d().text(QStringLiteral("homeAccountText")), QStringLiteral("未登录"));
        QCOMPARE(chip(), QStringLiteral("未登录"));
        QCOMPARE(chipColor(), kNeutral);
        QCOMPARE(status(), QStringLiteral("未连接"));
        QCOMPARE(circleColor(), kBlue);
        QVERIFY(!d().exists(QStringLiteral("speedTestWidget")));
        QVERIFY(d().allText().contains(QStringLiteral("欧美双线")));
        QVERIFY(d().allText().contains(QStringLiteral("隐私安全")));
        QVERIFY(d().allText().contains(QStringLiteral("无流量限制")));
        // One dot per card of the pager: the VPN card and the video card.
        QCOMPARE(d().findAll(QStringLiteral("pageDot")).size(), 2);

        tapCircle();
        QVERIFY(d().waitFor(QStringLiteral("registerScreen")));
        QTest::qWait(100);
        QCOMPARE(deviceRequests(), QStringList());
        QCOMPARE(vpn()->statusName(), QStringLiteral("disconnected"));
    }

    void logInShowsTheAccount()
    {
        // From here on, the shared shell is logged in for every later slot.
        QVERIFY(_session->logIn(kEmail, kPassword));
        QTRY_COMPARE(d().text(QStringLiteral("homeAccountText")), kEmail);
        QCOMPARE(chip(), QStringLiteral("会员有效"));
        QCOMPARE(chipColor(), kGreen);
    }

    void chipTexts_data()
    {
        // Each row is a body for GET /api/user/me. The rows show that a paid account without a
        // paid-until date gets a different text but keeps the green tone, while an unpaid account
        // gets orange.
        QTest::addColumn<QJsonObject>("me");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        QTest::newRow("member with a paid-until date")
            << QJsonObject{{"id", 1}, {"email", kEmail}, {"is_paid", true}, {"paid_until", "2030-01-01T00:00:00Z"}}
            << "会员有效" << kGreen;
        QTest::newRow("member without a paid-until date")
            << QJsonObject{{"id", 1}, {"email", kEmail}, {"is_paid", true}, {"paid_until", QJsonValue::Null}}
            << "会员已到期" << kGreen;
        QTest::newRow("not a member")
            << QJsonObject{{"id", 1}, {"email", kEmail}, {"is_paid", false}, {"paid_until", QJsonValue::Null}}
            << "未开通会员" << kOrange;
    }
    void chipTexts()
    {
        QFETCH(QJsonObject, me);
        QFETCH(QString, text);
        QFETCH(QColor, color);
        _server.fault({{"method", "GET"}, {"path", "/api/user/me"}, {"status", 200}, {"body", me}});
        refreshAccount();
        QTRY_COMPARE(chip(), text);
        QCOMPARE(chipColor(), color);
    }

    // A swipe brings the neighbouring card to the front and the indicator follows; a resize
    // keeps the chosen card in front.
    void swipeBetweenCards()
    {
        QQuickItem *home = d().find(QStringLiteral("homeScreen"));
        QQuickItem *pager = d().find(QStringLiteral("homePager"));
        // Presses at the pager's centre and moves in ten steps of dx/10, 16 ms apart, then
        // releases at dx. For dx = -200, each step moves 20 px to the left, which brings page 1 to
        // the front.
        const auto swipe = [&](int dx) {
            const QPoint from = pager->mapToScene(QPointF(pager->width() / 2, pager->height() / 2)).toPoint();
            QTest::mousePress(d().window(), Qt::LeftButton, {}, from);
            for (int step = 1; step <= 10; ++step)
                QTest::mouseMove(d().window(), from + QPoint(dx * step / 10, 0), 16);
            QTest::mouseRelease(d().window(), Qt::LeftButton, {}, from + QPoint(dx, 0), 16);
        };
        // Rounded widths of the page dots in order. The active dot is 22 wide and the other 8.
        const auto dotLengths = [&] {
            QList<int> widths;
            for (QQuickItem *dot : d().findAll(QStringLiteral("pageDot")))
                widths << qRound(dot->width());
            return widths;
        };
        swipe(-200);
        QTRY_COMPARE(home->property("currentPage").toInt(), 1);
        QTRY_COMPARE(dotLengths(), (QList<int>{8, 22}));
        d().resize(420, 780);
        QTest::qWait(100);
        QTRY_COMPARE(pager->property("currentIndex").toInt(), 1);
        swipe(200);
        QTRY_COMPARE(home->property("currentPage").toInt(), 0);
        QTRY_COMPARE(dotLengths(), (QList<int>{22, 8}));
        // Restores the size the other slots assume. Without it, the pager stays on page 0 after
        // the swipe back.
        d().resize(400, 760);
    }

    // The second card of the pager: its hint and what a tap does, for each kind of account.
    void videoCard_data()
    {
        QTest::addColumn<bool>("member");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("message");
        QTest::newRow("not a member") << false << false << "需开通会员" << "请先购买 VPN 服务";
        QTest::newRow("member, disconnected") << true << false << "请先连接 VPN" << "请先连接 VPN 服务";
        QTest::newRow("member, connected") << true << true << "" << "";
    }
    void videoCard()
    {
        QFETCH(bool, member);
        QFETCH(bool, connected);
        QFETCH(QString, hint);
        QFETCH(QString, message);
        if (!member)
            _server.fault({{"method", "GET"}, {"path", "/api/user/me"}, {"status", 200},
                           {"body", QJsonObject{{"id", 1}, {"email", kEmail}, {"is_paid", false}}}});
        refreshAccount();
        QTRY_COMPARE(auth()->isPaid(), member);
        if (connected)
            connect();
        QQuickItem *home = d().find(QStringLiteral("homeScreen"));
        // Set directly rather than by swiping. The card then has to finish its fade before it is
        // clicked.
        home->setProperty("currentPage", 1);
        QQuickItem *card = d().waitFor(QStringLiteral("videoCard"));
        QVERIFY(card);
        // The card's grandparent carries the page's fade, so an opacity of 1.0 means the page is
        // fully in front.
        QTRY_COMPARE(card->parentItem()->parentItem()->opacity(), 1.0); // in front, the fade done
        QCOMPARE(d().text(QStringLiteral("videoCardTitle")), QStringLiteral("专属影院"));
        QCOMPARE(card->property("available").toBool(), connected);
        // A missing hint item counts as an empty hint, which matches the connected row.
        QCOMPARE(d().exists(QStringLiteral("videoCardHint")) ? d().text(QStringLiteral("videoCardHint")) : QString(), hint);

        _server.clearRequests();
        QVERIFY(d().clickItem(card));
        if (connected) {
            // The video section opens; it takes the VPN down shortly after it appears.
            QVERIFY(d().waitFor(QStringLiteral("videoPage")));
            QTRY_COMPARE(vpn()->statusName(), QStringLiteral("disconnected"));
            // Waiting for the navigator to go idle lets the push transition end before the back
            // button is clicked, and lets the pop end before the next row.
            QVERIFY(_session->waitNavigatorIdle());
            QVERIFY(d().click(QStringLiteral("videoBackButton")));
            QVERIFY(d().waitGone(QStringLiteral("videoPage")));
            QVERIFY(_session->waitNavigatorIdle());
        } else {
            QTRY_COMPARE(d().text(QStringLiteral("messageBarText")), message);
            QVERIFY(!d().exists(QStringLiteral("videoPage")));
            if (member) {
                // For a member, waiting past the payment delay plus a margin shows that no payment
                // dialog was scheduled.
                QTest::qWait(HomeController::timings().paymentDelayMs + 200);
                QVERIFY(!d().exists(QStringLiteral("paymentDialog")));
            } else {
                // The payment offer follows the hint.
                QVERIFY(!d().exists(QStringLiteral("paymentDialog")));
                QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
                QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
                QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
            }
            QCOMPARE(vpn()->statusName(), QStringLiteral("disconnected"));
        }
        // Puts back page 0 and hides the message bar, so the next row starts from the same screen.
        home->setProperty("currentPage", 0);
        _session->call("hideMessageBar");
    }

    // Two quick taps of a non-member on the video card: one payment dialog, gone after one close.
    void doubleTapOnVideoCardOpensOnePaymentDialog()
    {
        _server.fault({{"method", "GET"}, {"path", "/api/user/me"}, {"status", 200},
                       {"body", QJsonObject{{"id", 1}, {"email", kEmail}, {"is_paid", false}}}});
        refreshAccount();
        QTRY_VERIFY(!auth()->isPaid());
        QQuickItem *home = d().find(QStringLiteral("homeScreen"));
        home->setProperty("currentPage", 1);
        QQuickItem *card = d().waitFor(QStringLiteral("videoCard"));
        QTRY_COMPARE(card->parentItem()->parentItem()->opacity(), 1.0);
        QVERIFY(d().clickItem(card));
        QVERIFY(d().clickItem(card));
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
        // Waits past the payment delay after closing the dialog, to show that the second tap did
        // not queue a second dialog.
        QTest::qWait(HomeController::timings().paymentDelayMs + 200);
        QVERIFY(!d().exists(QStringLiteral("paymentDialog")));
        QVERIFY(!PaymentController::instance()->isOpen());
        home->setProperty("currentPage", 0);
        _session->call("hideMessageBar");
    }

    void connectThenDisconnect()
    {
        // init has cleared the faults, so this refresh restores the paid account after the earlier
        // non-member rows.
        refreshAccount(); // back to the stand-in's own answer: a member
        TrafficFeed traffic(_session->tunnel(), 40'000, 8'000); // about 32 and 6 Mbps
        tapCircle();
        QTRY_COMPARE(status(), QStringLiteral("正在连接..."));
        QCOMPARE(statusColor(), kOrange);
        QCOMPARE(circleColor(), kOrange);
        // Taps while connecting do nothing.
        tapCircle();
        QTRY_COMPARE(status(), QStringLiteral("已连接 ✓"));
        QCOMPARE(statusColor(), kGreen);
        QCOMPARE(circleColor(), kGreen);
        QCOMPARE(deviceRequests(), QStringList{QStringLiteral("POST /api/device/register")});
        QTRY_VERIFY(d().exists(QStringLiteral("vpnHalo")));

        // The speed panel shows while connected; the home screen starts a cycle.
        QVERIFY(d().waitFor(QStringLiteral("speedTestWidget")));
        // Matches, for example, "↓31.9 ↑6.2 Mbps". The extra condition rejects the all-zero
        // figures shown before a cycle has measured anything.
        static const QRegularExpression figures(QStringLiteral("^↓\\d+\\.\\d ↑\\d+\\.\\d Mbps$"));
        QTRY_VERIFY(figures.match(d().text(QStringLiteral("speedTestText"))).hasMatch()
                    && d().text(QStringLiteral("speedTestText")) != QStringLiteral("↓0.0 ↑0.0 Mbps"));

        // A tap on the panel runs a cycle: the spinner replaces the figures until it ends.
        SpeedTestService::instance()->setDelayRange(400, 1);
        QVERIFY(d().click(QStringLiteral("speedTestButton")));
        QVERIFY(d().waitFor(QStringLiteral("speedTestSpinner")));
        QVERIFY(!d().exists(QStringLiteral("speedTestText")));
        QTRY_VERIFY(figures.match(d().text(QStringLiteral("speedTestText"))).hasMatch());
        SpeedTestService::instance()->setDelayRange(20, 10);
        HomeController::setTimings({.purchaseHintMs = 3000, .paymentDelayMs = 300, .connectHintMs = 4000});
        VideoPageController::setTimings({/*vpnCheckMs*/ 100});

        // Clearing the console ensures the deletion message checked below comes from this
        // disconnection.
        _console.clear();
        tapCircle();
        QTRY_COMPARE(status(), QStringLiteral("未连接"));
        QCOMPARE(circleColor(), kBlue);
        QTRY_VERIFY(deviceRequests().last().startsWith(QStringLiteral("DELETE /api/device/")));
        // The disconnection has ended only once the deletion's answer is in.
        QTRY_VERIFY(_console.contains(QStringLiteral("✅ 设备已删除，IP 已释放")));
        QVERIFY(d().waitGone(QStringLiteral("speedTestWidget")));
        QVERIFY(d().waitGone(QStringLiteral("vpnHalo")));
    }

    // The DELETE answer is held back 800 ms, so the second tap lands while the old session is
    // still being deleted. The 5000 ms timeout covers that 800 ms plus the 600 ms tunnel start
    // delay. The last tap and wait leave the VPN disconnected for the next slot.
    void tapWhileTheDisconnectionEndsConnectsAfterIt()
    {
        connect();
        _console.clear();
        _server.clearRequests();
        _server.fault({{"method", "DELETE"}, {"path", "/api/device/*"}, {"delay_ms", 800}});
        tapCircle();
        // The tunnel is down (and says so) while the session is still being deleted.
        QTRY_COMPARE(status(), QStringLiteral("未连接"));
        QVERIFY(!_console.contains(QStringLiteral("✅ 设备已删除，IP 已释放")));
        tapCircle();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("已连接 ✓"), 5000);
        // The new session is registered only after the old one is deleted, and keeps its keys.
        const QStringList requests = deviceRequests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[0].startsWith(QStringLiteral("DELETE /api/device/")));
        QCOMPARE(requests[1], QStringLiteral("POST /api/device/register"));
        // The stored VPN config survives the deletion and the new registration.
        QVERIFY(_session->prefString(QStringLiteral("vpn_config")).has_value());
        _console.clear();
        tapCircle();
        QTRY_VERIFY(_console.contains(QStringLiteral("✅ 设备已删除，IP 已释放")));
        QTRY_COMPARE(status(), QStringLiteral("未连接"));
    }

    // A 401 on register brings up the error dialog. The circle stays red until the dialog's button
    // closes it.
    void unauthorizedShowsNoticeAndCrossReturnsToDisconnected()
    {
        _server.fault({{"method", "POST"}, {"path", "/api/device/register"}, {"status", 401},
                       {"body", QJsonObject{{"detail", "Unauthorized"}}}});
        tapCircle();
        QVERIFY(d().waitFor(QStringLiteral("vpnErrorDialog")));
        QCOMPARE(d().text(QStringLiteral("vpnErrorTitle")), QStringLiteral("提示"));
        QCOMPARE(d().text(QStringLiteral("vpnErrorMessage")), QStringLiteral("登录已过期，请重新登录"));
        // Presented once: the text is forgotten, the state stays failed until the dialog closes.
        QCOMPARE(status(), QStringLiteral("连接失败，请稍后再试"));
        QCOMPARE(circleColor(), kRed);
        // A tap outside leaves it open.
        QTest::mouseClick(_session->window(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
        QTest::qWait(50);
        QVERIFY(d().exists(QStringLiteral("vpnErrorDialog")));
        QCOMPARE(d().text(QStringLiteral("vpnErrorButton")), QStringLiteral("✕"));
        QVERIFY(d().click(QStringLiteral("vpnErrorButton")));
        QVERIFY(d().waitGone(QStringLiteral("vpnErrorDialog")));
        QTRY_COMPARE(status(), QStringLiteral("未连接"));
        QCOMPARE(circleColor(), kBlue);
    }

    // Revoking membership makes a tap open the payment dialog instead of the error dialog. The
    // final grant gives back the 30 days that later slots need.
    void expiredMembershipOpensPaymentAndCloseReturnsToDisconnected()
    {
        _server.admin(QStringLiteral("revoke"), {{"email", kEmail}});
        tapCircle();
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        QCOMPARE(d().text(QStringLiteral("paymentNoteRowTitle")), QStringLiteral("支付时必须备注邮箱"));
        QVERIFY(!d().exists(QStringLiteral("vpnErrorDialog")));
        QCOMPARE(vpn()->statusName(), QStringLiteral("failed"));
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
        QTRY_COMPARE(vpn()->statusName(), QStringLiteral("disconnected"));
        QCOMPARE(status(), QStringLiteral("未连接"));
        _server.admin(QStringLiteral("grant"), {{"email", kEmail}, {"days", 30}});
    }

    // An empty 403 detail gives no dialog. A request count of one after the second tap shows that
    // the tap sent nothing.
    void emptyForbiddenDetailShowsNoDialogUntilTheReturn()
    {
        _server.fault({{"method", "POST"}, {"path", "/api/device/register"}, {"status", 403},
                       {"body", QJsonObject{{"detail", ""}}}});
        tapCircle();
        QTRY_COMPARE(vpn()->statusName(), QStringLiteral("failed"));
        QTest::qWait(100);
        QVERIFY(!d().exists(QStringLiteral("vpnErrorDialog")));
        QVERIFY(!d().exists(QStringLiteral("paymentDialog")));
        QCOMPARE(status(), QStringLiteral("连接失败，请稍后再试"));
        QCOMPARE(statusColor(), kRed);
        // Red and deaf to taps until a rebuild 30 s or more after the failure.
        tapCircle();
        QTest::qWait(100);
        QCOMPARE(deviceRequests().size(), 1);
        // Each resize forces a rebuild. At 29000 ms after the failure the state is still failed;
        // after another 1000 ms it reaches 30000 ms and the rebuild returns to disconnected.
        Clock::advance(29 * 1000);
        d().resize(401, 760);
        QTest::qWait(50);
        QCOMPARE(vpn()->statusName(), QStringLiteral("failed"));
        Clock::advance(1000);
        d().resize(400, 760);
        QTRY_COMPARE(status(), QStringLiteral("未连接"));
        QCOMPARE(circleColor(), kBlue);
    }

    void kickedDialogAfterAdminKick()
    {
        // A 150 ms heartbeat notices the kick well within the 5000 ms wait. The last line restores
        // the provider's default interval.
        vpn()->setHeartbeatIntervalMs(150);
        connect();
        _server.admin(QStringLiteral("kick"), {{"email", kEmail}});
        QVERIFY(d().waitFor(QStringLiteral("kickedDialog"), 5000));
        QCOMPARE(d().text(QStringLiteral("kickedTitle")), QStringLiteral("账号已在其他设备登录"));
        QCOMPARE(d().text(QStringLiteral("kickedMessage")), QStringLiteral("当前设备已被强制下线"));
        // By the time the dialog shows, the provider's kicked flag reads false.
        QVERIFY(!vpn()->wasKicked());
        QCOMPARE(status(), QStringLiteral("未连接"));
        QVERIFY(d().click(QStringLiteral("kickedButton")));
        QVERIFY(d().waitGone(QStringLiteral("kickedDialog")));
        vpn()->setHeartbeatIntervalMs(VpnProvider::kHeartbeatIntervalMs);
    }

    // A width of 800 is wide at height 600 but not at height 900, so height matters as well as
    // width. Width 600 is never wide.
    void wideLayout_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("wide");
        QTest::newRow("800x600") << 800 << 600 << true;
        QTest::newRow("800x900") << 800 << 900 << false;
        QTest::newRow("600x400: not wider than 600") << 600 << 400 << false;
    }
    void wideLayout()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, wide);
        d().resize(width, height);
        QTRY_COMPARE(d().find(QStringLiteral("homeScreen"))->property("isWide").toBool(), wide);
        // The wide layout uses a smaller circle (120 instead of 140) and a shorter pager (200
        // instead of 280).
        QCOMPARE(d().find(QStringLiteral("vpnCircle"))->property("diameter").toDouble(), wide ? 120.0 : 140.0);
        QCOMPARE(d().find(QStringLiteral("homePager"))->height(), wide ? 200.0 : 280.0);
        // Same content either way.
        QCOMPARE(status(), QStringLiteral("未连接"));
        QVERIFY(d().exists(QStringLiteral("sloganRow")));
        d().resize(400, 760);
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestHomeScreen)
#include "tst_home_screen.moc"
