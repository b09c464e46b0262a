// The shell's hooks: pending-message check and notification channel after the first frame and on
// every return to the foreground (logged in only), the announcement callback, and the channel
// closed with the root. Rendered offscreen through the real shell; needs the keyring.
#include "ui_session.h"

#include "app/lifecycle_hooks.h"
#include "providers/auth_provider.h"
#include "providers/pending_message_provider.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>

using namespace zv;

namespace {
const QString kPending = QStringLiteral("/api/pending-messages");
const QString kWs = QStringLiteral("/ws");

// What the platform reports when the user switches away from the app and back.
void leaveAndReturn()
{
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
}
} // namespace

class TestLifecycleHooks : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    int _users = 0;

    QString newUser(QString *token = nullptr, int paidDays = 0)
    {
        const QString email = QStringLiteral("hooks%1@zelvory.test").arg(++_users);
        const QString t = _server.registerUser(email, QStringLiteral("secret123"), paidDays);
        if (token)
            *token = t;
        return email;
    }

    void queue(const QString &email, const QString &title, const QString &type = QStringLiteral("system"))
    {
        _server.admin(QStringLiteral("message"), {{"email", email}, {"type", type}, {"title", title}, {"content", "正文"}});
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }
    void init()
    {
        _server.reset();
        _server.clearRequests();
    }

    void loggedOutStartMakesNoCheckAndNoChannel()
    {
        test::UiSession f(&_server);
        QVERIFY(f.boot());
        QTRY_VERIFY(f.shell().lifecycleHooks()->firstFrameSeen());
        leaveAndReturn();
        leaveAndReturn();
        QTest::qWait(300);
        QCOMPARE(_server.count("GET", kPending), 0);
        QCOMPARE(_server.count("GET", kWs), 0);
        QCOMPARE(_server.openWebSockets(), 0);
    }

    void loggedInStartShowsQueuedMessageOverHome()
    {
        QString token;
        const QString email = newUser(&token);
        queue(email, QStringLiteral("欢迎回来"));
        test::UiSession f(&_server);
        f.seedAccount(email, token);
        QVERIFY(f.boot());

        QVERIFY(f.driver().waitFor(QStringLiteral("pendingMessageDialog")));
        QCOMPARE(f.driver().text(QStringLiteral("pendingMessageTitle")), QStringLiteral("欢迎回来"));
        QVERIFY(f.driver().find(QStringLiteral("homeScreen"))); // the screen stays beneath
        QTRY_COMPARE(_server.openWebSockets(), 1);
        QCOMPARE(_server.count("GET", kPending), 1);
    }

    void everyReturnToForegroundChecksAgain()
    {
        QString token;
        const QString email = newUser(&token);
        test::UiSession f(&_server);
        f.seedAccount(email, token);
        QVERIFY(f.boot());
        // The root's first-frame check and the home screen's start check.
        QTRY_COMPARE(_server.count("GET", kPending), 2);
        QTRY_COMPARE(_server.openWebSockets(), 1);

        // Losing the foreground alone does nothing; each return checks once.
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
        QTest::qWait(200);
        QCOMPARE(_server.count("GET", kPending), 2);
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_COMPARE(_server.count("GET", kPending), 3);
        leaveAndReturn();
        QTRY_COMPARE(_server.count("GET", kPending), 4);
        QCOMPARE(_server.openWebSockets(), 1); // connect is a no-op while the channel is open
        QCOMPARE(_server.count("GET", kWs), 1);
    }

    void announcedMessageAppearsAtOnce()
    {
        QString token;
        const QString email = newUser(&token);
        test::UiSession f(&_server);
        f.seedAccount(email, token);
        QVERIFY(f.boot());
        QTRY_COMPARE(_server.openWebSockets(), 1);
        QTRY_COMPARE(_server.count("GET", kPending), 2); // the root's and the home screen's start checks
        QTest::qWait(100);

        QElapsedTimer clock;
        clock.start();
        queue(email, QStringLiteral("付款成功"), QStringLiteral("vpn_payment_success"));
        QVERIFY(f.driver().waitFor(QStringLiteral("pendingMessageDialog"), 1000));
        QCOMPARE(f.driver().text(QStringLiteral("pendingMessageTitle")), QStringLiteral("付款成功"));
        QVERIFY(clock.elapsed() < 1000);
    }

    // The account state opens the channel after a login; the shell's callback is in place then
    // too, so an announcement right after the login is shown at once.
    void announcedMessageAppearsRightAfterLogin()
    {
        const QString email = newUser();
        test::UiSession f(&_server);
        QVERIFY(f.boot());
        QTRY_VERIFY(f.shell().lifecycleHooks()->firstFrameSeen());
        QVERIFY(test::await(f.shell().authProvider()->login(email, QStringLiteral("secret123"))));
        QTRY_COMPARE(_server.openWebSockets(), 1);

        queue(email, QStringLiteral("登录后的通知"));
        QVERIFY(f.driver().waitFor(QStringLiteral("pendingMessageDialog"), 1000));
        QCOMPARE(f.driver().text(QStringLiteral("pendingMessageTitle")), QStringLiteral("登录后的通知"));
    }

    void channelClosesWithTheRoot()
    {
        QString token;
        const QString email = newUser(&token);
        test::UiSession f(&_server);
        f.seedAccount(email, token);
        QVERIFY(f.boot());
        QTRY_COMPARE(_server.openWebSockets(), 1);
        test::ConsoleCapture console;
        f.stop();
        QVERIFY(console.contains(QStringLiteral("WebSocket 已主动断开")));
        QTRY_COMPARE(_server.openWebSockets(), 0);
        // No reconnect follows.
        QTest::qWait(300);
        QCOMPARE(_server.openWebSockets(), 0);
    }
};

QTEST_MAIN(TestLifecycleHooks)
#include "tst_lifecycle_hooks.moc"
