// The notification channel against the stand-in: announcements, server closes and restarts,
// the token on the wire, and disconnect. Shortened delays; needs the keyring (scripts/with-session).
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "services/api_service.h"
#include "services/websocket_service.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace zv;

namespace {
const QString kPassword = QStringLiteral("secret123");

int countLines(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &l : lines)
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}
} // namespace

class TestWebSocketService : public QObject
{
    Q_OBJECT

    QTemporaryDir _data; // accounts and tokens survive a server restart
    // Built with a --data directory at _data so that registered accounts survive restart(); _data
    // is declared first, so its path already exists when this member is constructed.
    test::DevServer _server{{QStringLiteral("--data"), _data.path()}};
    // Recreated in init and destroyed in cleanup, so each test gets its own store, API service and
    // channel.
    std::unique_ptr<test::TestPrefs> _prefs;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<WebSocketService> _ws;
    // Never reset between tests, so each test registers a distinct address (ws1, ws2, and so on),
    // and each is a fresh account.
    int _counter = 0;
    // Counts runs of the pending-message callback in the current test; init sets it back to zero.
    int _calls = 0;

    // A fresh account whose token the channel will read; returns its e-mail address.
    QString _loggedIn()
    {
        const QString email = QStringLiteral("ws%1@zelvory.test").arg(++_counter);
        const QString token = _server.registerUser(email, kPassword);
        // Awaited so that the token is already in the store when connect() reads it.
        test::await(_prefs->store()->setString(QStringLiteral("access_token"), token));
        // Kept so that tests can check that the token never appears in captured console output.
        _token = token;
        return email;
    }
    QString _token;

    // True only when the client reports an open channel and the server counts exactly one socket,
    // so a socket left over from an earlier test also fails it.
    bool _openAndCounted()
    {
        test::await(_ws->connect());
        return QTest::qWaitFor([&] { return _ws->isChannelOpen() && _server.openWebSockets() == 1; }, 10000);
    }

private Q_SLOTS:
    // One server process serves all tests; init clears only its faults and its request log.
    void initTestCase() { QVERIFY(_server.start()); }

    void init()
    {
        _server.clearFaults();
        _server.clearRequests();
        _prefs = std::make_unique<test::TestPrefs>();
        _api = std::make_unique<ApiService>();
        _api->init(_server.baseUrl());
        _api->setPreferenceStore(_prefs->store());
        _ws = std::make_unique<WebSocketService>();
        _ws->setApiService(_api.get());
        _ws->setPreferenceStore(_prefs->store());
        // The logged delays still count in seconds, but each logged second lasts only this many
        // milliseconds, which keeps reconnect tests fast.
        _ws->setReconnectSecondMs(5);
        _calls = 0;
        // Registered before any connect so that no announcement goes uncounted.
        _ws->setOnNewPendingMessage([this] { ++_calls; });
    }

    void cleanup()
    {
        // The channel closes before the services it uses are destroyed. The server's socket count
        // must then fall to 0, or the next test's exact check for one socket fails.
        _ws->disconnect();
        _ws.reset();
        _api.reset();
        _prefs.reset();
        QTRY_COMPARE(_server.openWebSockets(), 0);
    }

    void announcementsRunTheCallbackOnce()
    {
        const QString email = _loggedIn();
        // Capture starts before opening, so the connect lines are captured as well.
        test::ConsoleCapture console;
        QVERIFY(_openAndCounted());

        // Through the admin command line, as a person running the demo would.
        QProcess admin;
        admin.start(QStringLiteral(ZV_SOURCE_DIR "/devserver/admin"),
                    {QStringLiteral("--port"), QString::number(_server.port()), QStringLiteral("message"), email,
                     QStringLiteral("--type"), QStringLiteral("vpn_payment_success"), QStringLiteral("--title"),
                     QStringLiteral("开通成功"), QStringLiteral("--content"), QStringLiteral("会员已开通")});
        // Allows the external command up to 20 s; a nonzero exit fails the test before it waits
        // for the callback.
        QVERIFY(admin.waitForFinished(20000));
        QCOMPARE(admin.exitCode(), 0);
        QTRY_COMPARE(_calls, 1);

        // A purchase through the admin API triggers the second announcement.
        _server.admin(QStringLiteral("purchase"), {{QStringLiteral("email"), email}, {QStringLiteral("video_id"), 3}});
        QTRY_COMPARE(_calls, 2);
        // The short pause lets a duplicate callback show up if one was coming; the count must
        // still be 2.
        QTest::qWait(100);
        QCOMPARE(_calls, 2);
        QCOMPARE(countLines(console.lines(), QStringLiteral("收到新的待确认消息通知")), 2);
        QVERIFY(!console.joined().contains(_token));
    }

    void heartbeatRepliesAreIgnored()
    {
        _loggedIn();
        // A ping every 20 ms against a 100 ms pong timeout gives up to 15 rounds in the 300 ms
        // wait below; a missed pong would show up as a reconnect attempt.
        _ws->setHeartbeatIntervalMs(20);
        _ws->setPongTimeoutMs(100); // the stand-in's pongs keep the channel
        test::ConsoleCapture console;
        QVERIFY(_openAndCounted());
        QTest::qWait(300); // several ping/pong rounds
        // Only the two lines written while connecting; the heartbeat replies log nothing.
        QCOMPARE(console.lines().size(), 2); // the connect lines only
        QVERIFY(_ws->isChannelOpen());
        QCOMPARE(_ws->reconnectAttempts(), 0);
    }

    void serverCloseIsFollowedByAReconnect()
    {
        const QString email = _loggedIn();
        QVERIFY(_openAndCounted());
        // Capture starts after opening, so only the close and reconnect lines are captured.
        test::ConsoleCapture console;
        _server.request("POST", QStringLiteral("/__test/ws/close_all"));
        QTRY_VERIFY(console.contains(QStringLiteral("WebSocket 连接关闭")));
        QTRY_VERIFY(_ws->isChannelOpen() && _server.openWebSockets() == 1);
        QVERIFY(console.contains(QStringLiteral("WebSocket 将在 2 秒后重连（第 1 次）")));
        // The first reconnect was logged as attempt 1, yet the count is back to 0 once the channel
        // reopens.
        QCOMPARE(_ws->reconnectAttempts(), 0);
        // A message sent after the reconnect shows that the new socket delivers that account's
        // messages.
        _server.admin(QStringLiteral("message"), {{QStringLiteral("email"), email}, {QStringLiteral("type"), QStringLiteral("notice")}});
        QTRY_COMPARE(_calls, 1);
    }

    void serverRestartIsFollowedByAReconnect()
    {
        const QString email = _loggedIn();
        QVERIFY(_openAndCounted());
        test::ConsoleCapture console;
        // The data directory survives the restart, so the token issued earlier is still accepted.
        QVERIFY(_server.restart());
        QTRY_VERIFY_WITH_TIMEOUT(_ws->isChannelOpen() && _server.openWebSockets() == 1, 15000);
        QVERIFY(console.contains(QStringLiteral("WebSocket 连接关闭")));
        QVERIFY(countLines(console.lines(), QStringLiteral("WebSocket 连接中: ")) >= 1);
        _server.admin(QStringLiteral("message"), {{QStringLiteral("email"), email}, {QStringLiteral("type"), QStringLiteral("notice")}});
        QTRY_COMPARE(_calls, 1);
        QVERIFY(!console.joined().contains(_token));
    }

    // While the stand-in is down every failed attempt doubles the delay (2, 4, 8, ... up to the
    // cap) and nothing claims success; the first real opening resets the count.
    void failedAttemptsKeepBackingOffUntilReallyOpen()
    {
        _loggedIn();
        // At 20 ms per logged second, the five delays 2+4+8+16+32 s take 1240 ms in total, well
        // inside the 10 s wait.
        _ws->setReconnectSecondMs(20);
        QVERIFY(_openAndCounted());
        QCOMPARE(_ws->reconnectAttempts(), 0);
        test::ConsoleCapture console;
        _server.stop();
        const auto scheduled = [&] {
            QStringList out;
            for (const QString &l : console.lines())
                if (l.startsWith(QStringLiteral("WebSocket 将在 ")))
                    out << l;
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(scheduled().size() >= 5, 10000);
        QStringList expected;
        // Attempt n is expected to use reconnectDelaySeconds(n-1), so the test follows the
        // service's own schedule.
        for (int attempt = 1; attempt <= 5; ++attempt)
            expected << QStringLiteral("WebSocket 将在 %1 秒后重连（第 %2 次）")
                            .arg(WebSocketService::reconnectDelaySeconds(attempt - 1))
                            .arg(attempt);
        QCOMPARE(scheduled().mid(0, 5), expected);
        QVERIFY(expected.last().contains(QStringLiteral(" 32 秒")));
        // No success line may appear while the server is down.
        QCOMPARE(countLines(console.lines(), QStringLiteral("WebSocket 连接成功")), 0);
        QVERIFY(!_ws->isChannelOpen());

        QVERIFY(_server.start());
        QTRY_VERIFY_WITH_TIMEOUT(_ws->isChannelOpen() && _server.openWebSockets() == 1, 15000);
        QCOMPARE(countLines(console.lines(), QStringLiteral("WebSocket 连接成功")), 1);
        // The first real opening resets the attempt count to 0.
        QCOMPARE(_ws->reconnectAttempts(), 0);
    }

    void tokenTravelsEncodedAndIsNeverLogged()
    {
        // The token contains &, =, #, a space and +, so an unencoded query would split it, cut it
        // short or change it.
        const QString token = QStringLiteral("odd&token=1#frag ment+plus");
        test::await(_prefs->store()->setString(QStringLiteral("access_token"), token));
        test::ConsoleCapture console;
        test::await(_ws->connect());
        // The server does not know this token, so it refuses the connection, and the close line
        // shows up.
        QTRY_VERIFY(console.contains(QStringLiteral("WebSocket 连接关闭"))); // refused by the server
        _ws->disconnect();

        QJsonObject query;
        // Keeps the query of the last /ws request; it equals the single token key only if the
        // token arrived unchanged.
        for (const auto &e : _server.requests())
            if (e.toObject().value(QStringLiteral("path")).toString() == QLatin1String("/ws"))
                query = e.toObject().value(QStringLiteral("query")).toObject();
        QCOMPARE(query, (QJsonObject{{QStringLiteral("token"), token}}));
        // The logged URL ends at /ws with no query, which keeps the token out of the console.
        QCOMPARE(console.lines().first(), QStringLiteral("WebSocket 连接中: ") + _server.wsUrl() + QStringLiteral("/ws"));
        QVERIFY(!console.joined().contains(QStringLiteral("odd")));
    }

    void noTokenMeansNoConnection()
    {
        test::ConsoleCapture console;
        test::await(_ws->connect());
        // With no stored token, connect writes exactly one line and starts nothing.
        QCOMPARE(console.lines(), QStringList{QStringLiteral("WebSocket: 无 token，跳过连接")});
        QVERIFY(!_ws->isReconnectPending());
        QTest::qWait(100);
        // The wait gives a stray request time to reach the server's log.
        QVERIFY(_server.requests().isEmpty());
    }

    void disconnectSchedulesNothing()
    {
        _loggedIn();
        QVERIFY(_openAndCounted());
        test::ConsoleCapture console;
        _ws->disconnect();
        QTRY_COMPARE(_server.openWebSockets(), 0);
        QTRY_VERIFY(console.contains(QStringLiteral("WebSocket 连接关闭")));
        // Waits briefly so that a reconnect scheduled late would be caught by the checks below.
        QTest::qWait(50);
        QVERIFY(!_ws->isReconnectPending());
        QVERIFY(!_ws->hasChannel());
        QCOMPARE(countLines(console.lines(), QStringLiteral("WebSocket 将在 ")), 0);

        // The next connect opens it again.
        QVERIFY(_openAndCounted());
    }
};

QTEST_GUILESS_MAIN(TestWebSocketService)
#include "tst_websocket_service.moc"
