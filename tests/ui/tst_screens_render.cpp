/*
 * Drives the app's screens through each state a user sees and saves a PNG of each one. Each test
 * function fails if any QML warning was logged while it ran. A message handler installed in
 * initTestCase appends matching messages to _warnings, and cleanup checks and empties that list
 * after every test function. QTest runs the slots in declaration order against one session and one
 * server account, so each function leaves the app as the next one expects. For example,
 * loginScreen logs in, and paymentDialogs grants again the access it revoked. Server-side delays
 * and error answers hold intermediate states long enough to capture them.
 */
#include "controllers/payment_controller.h"
#include "providers/vpn_provider.h"
#include "services/speed_test_service.h"
#include "traffic_feed.h"
#include "ui_session.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
// Points at the test object's _warnings only between initTestCase and cleanupTestCase; while it is
// null the handler collects nothing but still forwards.
QStringList *g_qmlWarnings = nullptr;
// The handler that was active before ours, called for every message so output still reaches the
// console, and reinstalled at teardown.
QtMessageHandler g_previous = nullptr;

// Records a message if its type passes the threshold and it either mentions the app's QML module
// URL or comes from the "qml" category.
void captureQmlWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A null category is compared as an empty byte array, so it never matches "qml".
    if (g_qmlWarnings && type >= QtWarningMsg && (message.contains(qmlModule::url({}).toString())
                                                  || QByteArray(context.category ? context.category : "") == "qml"))
        g_qmlWarnings->append(message);
    if (g_previous)
        g_previous(type, context, message);
}
} // namespace

// Renders every state of the screens a user sees and fails on any QML warning while doing so.
// With ZV_SCREENSHOT_DIR set, the frames are saved there (docs/screenshots/ holds the latest).
class TestScreensRender : public QObject
{
    Q_OBJECT

private:
    // Fields persist across test functions; the session in particular carries the logged-in state
    // and the current screen from one slot to the next.
    DevServer _server;
    ConsoleCapture _console;
    std::unique_ptr<UiSession> _session;
    QStringList _warnings;
    QTemporaryDir _tmp;
    QString _dir;
    QuickDriver &d() { return _session->driver(); }

    // Hides the message bar so a transient toast does not land in the picture, waits for
    // animations, then writes the window grab to _dir as name.png.
    void shoot(const QString &name)
    {
        _session->call("hideMessageBar");
        QTest::qWait(700); // let transitions (at most 600 ms) settle
        const QImage image = d().grab();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(QDir(_dir).filePath(name + QStringLiteral(".png"))));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Without ZV_SCREENSHOT_DIR the frames go to a temporary directory that is removed with
        // the test object.
        _dir = qEnvironmentVariableIsSet("ZV_SCREENSHOT_DIR") ? qEnvironmentVariable("ZV_SCREENSHOT_DIR") : _tmp.path();
        QDir().mkpath(_dir);
        g_qmlWarnings = &_warnings;
        // Installed before the server and session start so warnings from the first QML load are
        // counted too.
        g_previous = qInstallMessageHandler(captureQmlWarnings);
        QVERIFY(_server.start());
        QVERIFY(!_server.registerUser(QStringLiteral("demo@zelvory.test"), QStringLiteral("demo1234"), 365).isEmpty());
        _session = std::make_unique<UiSession>(&_server);
        // A 390 x 844 portrait window; wideAndKicked later resizes it to 800 x 600.
        QVERIFY(_session->start(390, 844));
        SpeedTestService::instance()->setDelayRange(10, 1);
        QVERIFY(d().waitFor(QStringLiteral("homeScreen")));
    }
    void cleanupTestCase()
    {
        // The session is destroyed while the handler and _warnings are still in place, so teardown
        // output goes through the same path.
        _session.reset();
        qInstallMessageHandler(g_previous);
        g_qmlWarnings = nullptr;
    }
    void cleanup()
    {
        // std::exchange empties the list before the check, so a failure here does not carry its
        // warnings into the next test function.
        const QStringList warnings = std::exchange(_warnings, {});
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    }

    void homeLoggedOut() { shoot(QStringLiteral("home_logged_out")); }

    void loginScreen()
    {
        _session->call("pushRoute", {QStringLiteral("/register"), QVariant()});
        QVERIFY(_session->waitNavigatorIdle());
        QVERIFY(d().waitFor(QStringLiteral("registerEmailField")));
        shoot(QStringLiteral("login"));
        // A malformed address and a three-character password, so the login_errors frame shows the
        // validation messages.
        d().type(QStringLiteral("registerEmailField"), QStringLiteral("demo@zelvory"));
        d().type(QStringLiteral("registerPasswordField"), QStringLiteral("abc"));
        shoot(QStringLiteral("login_errors"));
        QVERIFY(_session->logIn(QStringLiteral("demo@zelvory.test"), QStringLiteral("demo1234")));
        shoot(QStringLiteral("home_disconnected"));
    }

    void homeConnectingConnected()
    {
        TrafficFeed traffic(_session->tunnel(), 40'000, 8'000); // about 32 and 6 Mbps
        // Delays the device registration answer by 1500 ms so the connecting status stays up long
        // enough to be read and captured.
        _server.fault({{"method", "POST"}, {"path", "/api/device/register"}, {"delay_ms", 1500}});
        QVERIFY(d().click(QStringLiteral("vpnCircleButton")));
        QTRY_COMPARE(d().text(QStringLiteral("vpnStatusText")), QStringLiteral("正在连接..."));
        shoot(QStringLiteral("home_connecting"));
        // Ten seconds leaves room for the injected 1500 ms delay.
        QTRY_COMPARE_WITH_TIMEOUT(d().text(QStringLiteral("vpnStatusText")), QStringLiteral("已连接 ✓"), 10000);
        // Waits for a non-zero speed reading so the connected frame does not show the initial zero
        // line.
        QTRY_VERIFY(d().exists(QStringLiteral("speedTestText"))
                    && d().text(QStringLiteral("speedTestText")) != QStringLiteral("↓0.0 ↑0.0 Mbps"));
        shoot(QStringLiteral("home_connected"));
        QQuickItem *home = d().find(QStringLiteral("homeScreen"));
        // Page 1 of the home pager shows the video card; page 0 is restored for the following
        // steps.
        home->setProperty("currentPage", 1);
        shoot(QStringLiteral("home_video_card"));
        home->setProperty("currentPage", 0);
        // Cleared first so the deletion message matched below can only come from this disconnect.
        _console.clear();
        QVERIFY(d().click(QStringLiteral("vpnCircleButton")));
        QTRY_COMPARE(d().text(QStringLiteral("vpnStatusText")), QStringLiteral("未连接"));
        // The disconnection has ended only once the deletion's answer is in.
        QTRY_VERIFY(_console.contains(QStringLiteral("✅ 设备已删除，IP 已释放")));
    }

    void homeFailedDialog()
    {
        // A 401 answer with a detail body makes the connect attempt fail and opens the error
        // dialog.
        _server.fault({{"method", "POST"}, {"path", "/api/device/register"}, {"status", 401},
                       {"body", QJsonObject{{"detail", "Unauthorized"}}}});
        QVERIFY(d().click(QStringLiteral("vpnCircleButton")));
        QVERIFY(d().waitFor(QStringLiteral("vpnErrorDialog")));
        shoot(QStringLiteral("home_failed_dialog"));
        QVERIFY(d().click(QStringLiteral("vpnErrorButton")));
        QTRY_COMPARE(d().text(QStringLiteral("vpnStatusText")), QStringLiteral("未连接"));
    }

    void paymentDialogs()
    {
        // Revoking the account's access makes the next connect attempt open the payment dialog.
        _server.admin(QStringLiteral("revoke"), {{"email", "demo@zelvory.test"}});
        QVERIFY(d().click(QStringLiteral("vpnCircleButton")));
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        shoot(QStringLiteral("payment_dialog"));
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
        PaymentController::instance()->showVideoPayment(QStringLiteral("demo@zelvory.test"), 42, 0);
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        shoot(QStringLiteral("payment_dialog_missing_qr"));
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
        // Restores the access so wideAndKicked can connect.
        _server.admin(QStringLiteral("grant"), {{"email", "demo@zelvory.test"}, {"days", 365}});
    }

    void wideAndKicked()
    {
        d().resize(800, 600);
        shoot(QStringLiteral("home_wide"));
        // A 100 ms heartbeat lets the client notice the server-side kick quickly.
        _session->shell().vpnProvider()->setHeartbeatIntervalMs(100);
        QVERIFY(d().click(QStringLiteral("vpnCircleButton")));
        QTRY_COMPARE(d().text(QStringLiteral("vpnStatusText")), QStringLiteral("已连接 ✓"));
        _server.admin(QStringLiteral("kick"), {{"email", "demo@zelvory.test"}});
        QVERIFY(d().waitFor(QStringLiteral("kickedDialog")));
        shoot(QStringLiteral("home_kicked_dialog"));
        QVERIFY(d().click(QStringLiteral("kickedButton")));
    }
};

QTEST_MAIN(TestScreensRender)
#include "tst_screens_render.moc"
