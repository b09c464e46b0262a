// The notification channel against a local WebSocket server: URL, frames, heartbeat, close and
// back-off, with shortened delays. Needs the keyring (scripts/with-session).
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "services/api_service.h"
#include "services/websocket_service.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>

using namespace zv;

namespace {
// The token contains &, #, a space and +, so any missing or wrong percent-encoding in the query
// would change the token the server decodes.
const QString kToken = QStringLiteral("tok&en#with space+plus");
// Passed to setReconnectSecondMs, so a 2-second back-off lasts 10 ms here and the retry tests
// finish quickly.
constexpr int kUnitMs = 5; // one back-off "second" in these tests

// Counts the lines that start with prefix; used for log lines that end in variable text such as a
// URL or an error.
int countLines(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &l : lines)
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}
} // namespace

class TestWebSocketFrames : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestPrefs> _prefs;
    // Recreated by _makeService whenever a test points the service at another base URL.
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<WebSocketService> _ws;
    std::unique_ptr<QWebSocketServer> _server;
    // Every peer the server accepted, in order: the last one is the current channel, and the size
    // counts connections including reconnects.
    QList<QWebSocket *> _peers;
    // Text frames received by the server, across all peers.
    QStringList _received;
    // Close code of each peer as it disconnects, so tests can check how the service closed.
    QList<QWebSocketProtocol::CloseCode> _closeCodes;
    // When set, peers answer each ping frame with pong; heartbeat tests clear it to simulate a
    // silent server.
    bool _answerPings = false;

    // Builds a fresh ApiService and WebSocketService on the shared test store, with the shortened
    // back-off unit; tests call it again to aim at a dead port or an unusable scheme.
    void _makeService(const QUrl &base)
    {
        _api = std::make_unique<ApiService>();
        _api->init(base);
        _api->setPreferenceStore(_prefs->store());
        _ws = std::make_unique<WebSocketService>();
        _ws->setApiService(_api.get());
        _ws->setPreferenceStore(_prefs->store());
        _ws->setReconnectSecondMs(kUnitMs);
    }

    // The server listens on port 0, so the real port is read back from it on each call.
    QUrl _serverBase() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server->serverPort())); }

    // Awaits connect, then waits up to 5 s for a peer to be accepted and the channel reported
    // open; it returns null on time-out so callers can QVERIFY the result.
    QWebSocket *_connectAndWaitForPeer()
    {
        QCoro::waitFor(_ws->connect());
        if (!QTest::qWaitFor([&] { return !_peers.isEmpty() && _ws->isChannelOpen(); }, 5000))
            return nullptr;
        return _peers.constLast();
    }

private Q_SLOTS:
    void init()
    {
        _prefs = std::make_unique<test::TestPrefs>();
        // Stored before every test so connect has a token to send; tests that need none remove it.
        QCoro::waitFor(_prefs->store()->setString(QStringLiteral("access_token"), kToken));
        _peers.clear();
        _received.clear();
        _closeCodes.clear();
        _answerPings = false;
        // Port 0 lets the system pick a free local port.
        _server = std::make_unique<QWebSocketServer>(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        QVERIFY(_server->listen(QHostAddress::LocalHost, 0));
        connect(_server.get(), &QWebSocketServer::newConnection, this, [this] {
            // Drains every pending connection, since more than one may have queued before the
            // signal is handled.
            while (auto *peer = _server->nextPendingConnection()) {
                _peers << peer;
                connect(peer, &QWebSocket::textMessageReceived, this, [this, peer](const QString &m) {
                    _received << m;
                    // Only an exact ping frame is answered, and only while _answerPings is set.
                    if (_answerPings && m == QLatin1String("ping"))
                        peer->sendTextMessage(QStringLiteral("pong"));
                });
                connect(peer, &QWebSocket::disconnected, this, [this, peer] { _closeCodes << peer->closeCode(); });
            }
        });
        _makeService(_serverBase());
    }

    void cleanup()
    {
        // The service is torn down first so its socket closes while the peers and server still
        // exist; the peers are then deleted before the server.
        _ws.reset();
        _api.reset();
        qDeleteAll(_peers);
        _peers.clear();
        _server.reset();
        _prefs.reset();
    }

    void urlIsDerivedAndTokenEncoded_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("logged");
        // http maps to ws and https to wss, /ws is appended and the port is kept.
        QTest::newRow("http") << QStringLiteral("http://api.example.cn:8000") << QStringLiteral("abc.def")
                              << QStringLiteral("ws://api.example.cn:8000/ws");
        QTest::newRow("https") << QStringLiteral("https://api.example.cn") << QStringLiteral("abc")
                               << QStringLiteral("wss://api.example.cn/ws");
        // A trailing slash on the base still yields a single slash before ws.
        QTest::newRow("trailing slash") << QStringLiteral("http://10.0.0.1:8000/") << QStringLiteral("x")
                                        << QStringLiteral("ws://10.0.0.1:8000/ws");
        QTest::newRow("specials") << QStringLiteral("http://h:1") << kToken << QStringLiteral("ws://h:1/ws");
        // Text that already looks percent-encoded must round-trip unchanged: the decoded query
        // value has to equal the raw token.
        QTest::newRow("percent and equals") << QStringLiteral("http://h:1") << QStringLiteral("a%20b=c/d?e")
                                            << QStringLiteral("ws://h:1/ws");
    }
    void urlIsDerivedAndTokenEncoded()
    {
        QFETCH(QString, base);
        QFETCH(QString, token);
        QFETCH(QString, logged);
        const QUrl url = WebSocketService::channelUrl(base, token);
        // The URL without its query is the form the service logs, so it carries no token.
        QCOMPARE(url.toString(QUrl::RemoveQuery), logged);
        QCOMPARE(url.host(), QUrl(base).host());
        QCOMPARE(url.fragment(), QString());
        const QUrlQuery query(url);
        // Exactly one query item: no character in the token may split it into more.
        QCOMPARE(query.queryItems().size(), 1);
        QCOMPARE(query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), token);
    }

    void backoffDelays()
    {
        // Delays double from 2 and stop at 60: attempt 5 would give 64 and is capped at 60.
        const QList<int> expected{2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60};
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(WebSocketService::reconnectDelaySeconds(i), expected[i]);
        QCOMPARE(WebSocketService::reconnectDelaySeconds(64), 2); // the shift runs out: clamped up
    }

    void framesAreHandled()
    {
        test::ConsoleCapture console;
        int calls = 0;
        _ws->setOnNewPendingMessage([&calls] { ++calls; });
        QWebSocket *peer = _connectAndWaitForPeer();
        QVERIFY(peer);
        // The connect line shows the base with http replaced by ws and /ws appended, followed by
        // the success line.
        QCOMPARE(console.lines(),
                 (QStringList{QStringLiteral("WebSocket 连接中: ") + _serverBase().toString().replace(QStringLiteral("http"), QStringLiteral("ws")) + QStringLiteral("/ws"),
                              QStringLiteral("WebSocket 连接成功")}));
        // The server saw the exact token.
        QCOMPARE(QUrlQuery(peer->requestUrl()).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), kToken);
        console.clear();

        // Of these nine frames only the two text frames with event new_pending_message call the
        // callback; pong, [1,2], {}, 42 and the other event leave no log, while not json and the
        // binary frame each log a parse failure.
        peer->sendTextMessage(QStringLiteral("pong"));
        peer->sendTextMessage(QStringLiteral("[1,2]"));
        peer->sendTextMessage(QStringLiteral("{}"));
        peer->sendTextMessage(QStringLiteral("42"));
        peer->sendTextMessage(QStringLiteral("{\"event\":\"other\",\"x\":1}"));
        peer->sendTextMessage(QStringLiteral("{\"event\":\"new_pending_message\"}"));
        peer->sendTextMessage(QStringLiteral("not json"));
        peer->sendBinaryMessage(QByteArray("{\"event\":\"new_pending_message\"}"));
        peer->sendTextMessage(QStringLiteral("{\"event\":\"new_pending_message\",\"id\":9}"));
        // QTRY waits for both calls; the short wait then lets any later frame handling reach the
        // log before it is read.
        QTRY_COMPARE(calls, 2);
        QTest::qWait(50);
        const QStringList lines = console.lines();
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("收到新的待确认消息通知"));
        QVERIFY(lines[1].startsWith(QStringLiteral("WebSocket 消息解析失败: ")));
        QVERIFY(lines[2].startsWith(QStringLiteral("WebSocket 消息解析失败: ")));
        QCOMPARE(lines[3], QStringLiteral("收到新的待确认消息通知"));
        QCOMPARE(calls, 2);
        QVERIFY(_ws->hasChannel()); // a bad frame leaves the channel open

        // Without a callback the announcement is only logged.
        _ws->setOnNewPendingMessage({});
        console.clear();
        // With no callback set, the announcement is still logged.
        peer->sendTextMessage(QStringLiteral("{\"event\":\"new_pending_message\"}"));
        QTRY_COMPARE(console.lines(), QStringList{QStringLiteral("收到新的待确认消息通知")});
    }

    void heartbeatSendsPingOnlyWithAChannel()
    {
        // A 30 ms interval makes two pings arrive quickly; no timer runs before a channel exists.
        _ws->setHeartbeatIntervalMs(30);
        QVERIFY(!_ws->isHeartbeatActive());
        QWebSocket *peer = _connectAndWaitForPeer();
        QVERIFY(peer);
        QVERIFY(_ws->isHeartbeatActive());
        // Every frame the server received is a ping: the idle client sends nothing else.
        QTRY_VERIFY(_received.size() >= 2);
        for (const QString &m : std::as_const(_received))
            QCOMPARE(m, QStringLiteral("ping"));

        // The server goes away: the timer stops with the channel.
        peer->close();
        QTRY_VERIFY(!_ws->hasChannel());
        QVERIFY(!_ws->isHeartbeatActive());
    }

    // A peer that answers its pings keeps the channel; one that stops answering has it closed
    // and opened again after the back-off.
    void unansweredPingReopensTheChannel()
    {
        // Pings every 20 ms with a 150 ms reply deadline, so 500 ms of answered pings gives at
        // least five frames, one peer and an empty log.
        _ws->setHeartbeatIntervalMs(20);
        _ws->setPongTimeoutMs(150);
        _answerPings = true;
        QVERIFY(_connectAndWaitForPeer());
        test::ConsoleCapture console;
        QTest::qWait(500);
        QVERIFY(_received.size() >= 5);
        QCOMPARE(_peers.size(), 1);
        QVERIFY(_ws->isChannelOpen());
        QCOMPARE(console.lines(), QStringList());

        // Once replies stop, the deadline passes, the heartbeat error is logged and reconnect
        // attempt 1 is scheduled after 2 units.
        _answerPings = false;
        QTRY_VERIFY(console.contains(QStringLiteral("WebSocket 错误: 心跳无响应，重新连接")));
        QVERIFY(console.contains(QStringLiteral("WebSocket 将在 2 秒后重连（第 1 次）")));
        QTRY_COMPARE(_peers.size(), 2);
        QTRY_VERIFY(_ws->isChannelOpen());
        // The silent peer has been closed, not left connected beside the new one.
        QCOMPARE(_peers.constFirst()->state(), QAbstractSocket::UnconnectedState);
    }

    // One incoming message is capped: up to the cap it is read, beyond it the channel is closed
    // ("too much data") and opened again, and the announcement is not acted on.
    void incomingMessagesAreCapped_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("delivered");
        // A message of exactly kMaxIncomingMessageBytes is still delivered; one byte more is
        // refused.
        QTest::newRow("at the cap") << WebSocketService::kMaxIncomingMessageBytes << true;
        QTest::newRow("one byte over") << WebSocketService::kMaxIncomingMessageBytes + 1 << false;
        QTest::newRow("16 MiB") << qint64(16) * 1024 * 1024 << false;
    }
    void incomingMessagesAreCapped()
    {
        QFETCH(qint64, size);
        QFETCH(bool, delivered);
        int calls = 0;
        _ws->setOnNewPendingMessage([&calls] { ++calls; });
        QWebSocket *peer = _connectAndWaitForPeer();
        QVERIFY(peer);
        const QByteArray head = "{\"event\":\"new_pending_message\",\"pad\":\"";
        const QByteArray tail = "\"}";
        // Pads the JSON with x so the frame is exactly size bytes; it is all ASCII, so its length
        // in characters equals its length in bytes.
        const QByteArray message = head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
        QCOMPARE(qint64(message.size()), size);
        peer->sendTextMessage(QString::fromLatin1(message));
        if (delivered) {
            QTRY_COMPARE(calls, 1);
            QVERIFY(_ws->isChannelOpen());
            QCOMPARE(_peers.size(), 1);
        } else {
            QTRY_COMPARE(_closeCodes.size(), 1);
            // Over the cap the service closes with TooMuchData and then reconnects on its own.
            QCOMPARE(_closeCodes.constFirst(), QWebSocketProtocol::CloseCodeTooMuchData);
            QTRY_COMPARE(_peers.size(), 2); // reconnected
            // The oversized announcement is never acted on, so the callback stays at zero.
            QCOMPARE(calls, 0);
        }
    }

    void connectWhileOpenOrConnectingDoesNothing()
    {
        test::ConsoleCapture console;
        // The second call finds the first one waiting for the token (a fresh store reads the keyring).
        _ws->setPreferenceStore(_prefs->reopen());
        // Not awaited, so the first call is still waiting for the token when the second one runs.
        auto first = _ws->connect();
        QVERIFY(_ws->isConnecting());
        // The second call returns without starting another connection.
        QCoro::waitFor(_ws->connect());
        QCoro::waitFor(std::move(first));
        QTRY_COMPARE(_peers.size(), 1);
        QTRY_VERIFY(_ws->isChannelOpen());
        // A connect while the channel is open opens no second peer.
        QCoro::waitFor(_ws->connect()); // while open
        QTest::qWait(50);
        QCOMPARE(_peers.size(), 1);
        // Only the one connecting line and the success line are logged: neither the overlapping
        // call nor the call while open wrote anything.
        QCOMPARE(countLines(console.lines(), QStringLiteral("WebSocket 连接中: ")), 1);
        QCOMPARE(console.lines().size(), 2);
        QVERIFY(!_ws->isConnecting());
    }

    void disconnectClosesWithGoingAwayAndSchedulesNothing()
    {
        QVERIFY(_connectAndWaitForPeer());
        test::ConsoleCapture console;
        // Disconnect closes with GoingAway and logs its own line and the close line, in no fixed
        // order, hence the sort.
        _ws->disconnect();
        QTRY_COMPARE(_closeCodes.size(), 1);
        QCOMPARE(_closeCodes.constFirst(), QWebSocketProtocol::CloseCodeGoingAway);
        QTRY_VERIFY(console.contains(QStringLiteral("WebSocket 连接关闭")));
        QStringList lines = console.lines();
        lines.sort();
        QCOMPARE(lines, (QStringList{QStringLiteral("WebSocket 已主动断开"), QStringLiteral("WebSocket 连接关闭")}));
        // A manual disconnect schedules no reconnect and stops the heartbeat.
        QVERIFY(!_ws->isReconnectPending());
        QVERIFY(!_ws->isHeartbeatActive());
        QVERIFY(_ws->isManuallyDisconnected());

        // A later connect clears the flag and opens a new channel.
        QVERIFY(_connectAndWaitForPeer());
        QVERIFY(!_ws->isManuallyDisconnected());
        QCOMPARE(_peers.size(), 2);
    }

    void serverCloseSchedulesOneReconnect()
    {
        // 20 ms per unit makes attempt 1 wait 40 ms, long enough to catch it pending.
        _ws->setReconnectSecondMs(20);
        QWebSocket *peer = _connectAndWaitForPeer();
        QVERIFY(peer);
        test::ConsoleCapture console;
        peer->close();
        // Either the reconnect is still pending or has already happened; both show the server's
        // close was handled.
        QTRY_VERIFY(_ws->isReconnectPending() || _peers.size() == 2);
        QCOMPARE(console.lines().value(0), QStringLiteral("WebSocket 连接关闭"));
        // The close is logged first, then the first reconnect at 2 units.
        QCOMPARE(console.lines().value(1), QStringLiteral("WebSocket 将在 2 秒后重连（第 1 次）"));
        QTRY_COMPARE(_peers.size(), 2);
        // A successful reconnect sets the attempt count back to zero.
        QTRY_COMPARE(_ws->reconnectAttempts(), 0);
    }

    void noTokenMeansNoConnection_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("absent") << false;
        // An empty stored token is treated the same as an absent one.
        QTest::newRow("empty") << true;
    }
    void noTokenMeansNoConnection()
    {
        QFETCH(bool, stored);
        QCoro::waitFor(_prefs->store()->remove(QStringLiteral("access_token")));
        if (stored)
            QCoro::waitFor(_prefs->store()->setString(QStringLiteral("access_token"), QString()));
        test::ConsoleCapture console;
        QCoro::waitFor(_ws->connect());
        // Only the skip line is logged and nothing is scheduled: a missing token is never retried.
        QCOMPARE(console.lines(), QStringList{QStringLiteral("WebSocket: 无 token，跳过连接")});
        QVERIFY(!_ws->isConnecting());
        QVERIFY(!_ws->isReconnectPending());
        QTest::qWait(50);
        QVERIFY(_peers.isEmpty());
    }

    void refusedConnectionSchedulesOneAttemptAndReportsNoSuccess()
    {
        const quint16 port = _server->serverPort();
        // Once closed the server no longer listens, so connecting to the same port is refused.
        _server->close();
        _makeService(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        // 1000 ms per unit makes the first delay 2000 ms, so the timer is still pending when it is
        // read.
        _ws->setReconnectSecondMs(1000); // long enough to observe the pending timer
        test::ConsoleCapture console;
        QCoro::waitFor(_ws->connect());
        QTRY_VERIFY(console.contains(QStringLiteral("WebSocket 连接关闭")));
        QTRY_VERIFY(console.contains(QStringLiteral("WebSocket 错误: ")));
        QTest::qWait(20);
        const QStringList lines = console.lines();
        // Qt reports a refused connection as a close and an error: one failure, one scheduling.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(countLines(lines, QStringLiteral("WebSocket 连接成功")), 0);
        QCOMPARE(countLines(lines, QStringLiteral("WebSocket 将在 ")), 1);
        QVERIFY(lines.contains(QStringLiteral("WebSocket 将在 2 秒后重连（第 1 次）")));
        // Attempt 1 waits 2 units of 1000 ms, and the count of attempts is 1.
        QCOMPARE(_ws->pendingReconnectDelayMs(), 2000);
        QCOMPARE(_ws->reconnectAttempts(), 1);
        QVERIFY(!_ws->hasChannel());
        QVERIFY(!_ws->isHeartbeatActive());
        // No log line may contain the token, checked by its first three letters.
        QVERIFY(!console.joined().contains(QStringLiteral("tok")));
    }

    void setupFailureBacksOffTenTimesThenStops()
    {
        // A base URL that cannot become a WebSocket address makes every set-up throw.
        _makeService(QUrl(QStringLiteral("ftp://127.0.0.1:1")));
        test::ConsoleCapture console;
        const QString failed = QStringLiteral("WebSocket 连接失败: ");
        QCoro::waitFor(_ws->connect());
        QList<int> delays;
        // Each pass reads the pending delay, then waits for one more failure than the attempt
        // number, since the first failure came from the test's own connect.
        for (int attempt = 1; attempt <= 10; ++attempt) {
            QVERIFY(_ws->isReconnectPending());
            delays << _ws->pendingReconnectDelayMs() / kUnitMs;
            QVERIFY(QTest::qWaitFor([&] { return countLines(console.lines(), failed) > attempt; }, 5000));
        }
        // 70 units is longer than the longest 60-unit delay, so an eleventh retry would have shown
        // by now.
        QTest::qWait(70 * kUnitMs);
        QCOMPARE(delays, (QList<int>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
        QVERIFY(!_ws->isReconnectPending());
        // Eleven failures in all: the test's connect plus ten retries, and none is scheduled after
        // the tenth.
        QCOMPARE(countLines(console.lines(), failed), 11);

        QStringList scheduled;
        for (const QString &l : console.lines())
            if (l.startsWith(QStringLiteral("WebSocket 将在 ")))
                scheduled << l;
        QCOMPARE(scheduled.size(), 10);
        QCOMPARE(scheduled.first(), QStringLiteral("WebSocket 将在 2 秒后重连（第 1 次）"));
        QCOMPARE(scheduled.at(4), QStringLiteral("WebSocket 将在 32 秒后重连（第 5 次）"));
        QCOMPARE(scheduled.last(), QStringLiteral("WebSocket 将在 60 秒后重连（第 10 次）"));
        QVERIFY(!console.joined().contains(QStringLiteral("tok")));

        // A caller's connect starts over (and fails again) but schedules no more.
        QCoro::waitFor(_ws->connect());
        // The failure count rises to 12, but nothing is pending afterwards, so this connect does
        // not restart the ten retries.
        QCOMPARE(countLines(console.lines(), failed), 12);
        QVERIFY(!_ws->isReconnectPending());
    }
};

QTEST_GUILESS_MAIN(TestWebSocketFrames)
#include "tst_websocket_frames.moc"
