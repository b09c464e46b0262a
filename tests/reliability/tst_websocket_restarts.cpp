// The notification channel while the stand-in is restarted ten times, half of them staying down
// for a while: the channel comes back after each restart, never holds two sockets (on either
// side), and every reconnect follows the back-off schedule. Shortened back-off; needs the keyring
// (scripts/with-session).
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "platform/console.h"
#include "services/api_service.h"
#include "services/websocket_service.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <memory>

using namespace zv;

namespace {
constexpr int kUnitMs = 50;      // one back-off "second"
constexpr int kRestarts = 10;
constexpr int kSlackMs = 400;    // timer and scheduling latitude on a busy machine

struct Line
{
    qint64 at;
    QString text;
};
} // namespace

class TestWebSocketRestarts : public QObject
{
    Q_OBJECT

    QTemporaryDir _data; // the account and its token survive the restarts
    test::DevServer _server{{QStringLiteral("--data"), _data.path()}};

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void tenRestarts()
    {
        test::TestPrefs prefs;
        const QString email = QStringLiteral("restarts@zelvory.test");
        const QString token = _server.registerUser(email);
        QVERIFY(!token.isEmpty());
        test::await(prefs->setString(QStringLiteral("access_token"), token));
        ApiService api;
        api.init(_server.baseUrl());
        api.setPreferenceStore(prefs.store());
        WebSocketService ws;
        ws.setApiService(&api);
        ws.setPreferenceStore(prefs.store());
        ws.setReconnectSecondMs(kUnitMs);
        ws.setHandshakeTimeoutMs(2000);
        int calls = 0;
        ws.setOnNewPendingMessage([&] { ++calls; });

        QElapsedTimer clock;
        clock.start();
        QList<Line> lines;
        setConsoleSink([&](const QString &l) { lines.append({clock.elapsed(), l}); });
        const auto restoreConsole = qScopeGuard([] { setConsoleSink({}); });

        // Sockets of the client that are not closed, checked every few milliseconds throughout.
        int maxLive = 0;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            int live = 0;
            for (const QWebSocket *s : ws.findChildren<QWebSocket *>())
                live += s->state() != QAbstractSocket::UnconnectedState ? 1 : 0;
            maxLive = qMax(maxLive, live);
        });
        watch.start(5);
        const auto openOnce = [&] {
            return QTest::qWaitFor([&] { return ws.isChannelOpen() && _server.openWebSockets() == 1; }, 20000);
        };

        test::await(ws.connect());
        QVERIFY(openOnce());
        for (int i = 0; i < kRestarts; ++i) {
            _server.stop();
            if (i % 2 == 1)
                QTest::qWait(20 * kUnitMs); // down for a while: several attempts fail
            QVERIFY(_server.start());
            QVERIFY2(openOnce(), qPrintable(QStringLiteral("restart %1").arg(i + 1)));
            // Stays one socket.
            for (int k = 0; k < 4; ++k) {
                QTest::qWait(2 * kUnitMs);
                QCOMPARE(_server.openWebSockets(), 1);
            }
        }
        QCOMPARE(maxLive, 1);

        // The channel still works.
        _server.admin(QStringLiteral("message"), {{QStringLiteral("email"), email}, {QStringLiteral("type"), QStringLiteral("notice")}});
        QTRY_COMPARE(calls, 1);
        ws.disconnect();

        // Every scheduling follows the schedule, and the attempt comes after the announced delay.
        static const QRegularExpression scheduled(QStringLiteral("^WebSocket 将在 (\\d+) 秒后重连（第 (\\d+) 次）$"));
        int schedulings = 0;
        for (int i = 0; i < lines.size(); ++i) {
            const auto m = scheduled.match(lines[i].text);
            if (!m.hasMatch())
                continue;
            ++schedulings;
            const int seconds = m.captured(1).toInt();
            const int attempt = m.captured(2).toInt();
            QVERIFY2(attempt >= 1 && attempt <= WebSocketService::kMaxReconnectAttempts, qPrintable(lines[i].text));
            QCOMPARE(seconds, WebSocketService::reconnectDelaySeconds(attempt - 1));
            // The next line of the channel: a newer scheduling (which replaces this one) or the attempt.
            for (int j = i + 1; j < lines.size(); ++j) {
                if (scheduled.match(lines[j].text).hasMatch())
                    break;
                if (lines[j].text.startsWith(QStringLiteral("WebSocket 连接中: "))) {
                    const qint64 waited = lines[j].at - lines[i].at;
                    // Coarse timers may fire up to 5 % early.
                    QVERIFY2(waited >= seconds * kUnitMs * 95 / 100 - 5 && waited <= seconds * kUnitMs + kSlackMs,
                             qPrintable(QStringLiteral("%1 -> attempt after %2 ms").arg(lines[i].text).arg(waited)));
                    break;
                }
            }
        }
        qInfo("%d schedulings of a reconnect", schedulings);
        QVERIFY(schedulings >= kRestarts);
        for (const Line &l : lines)
            QVERIFY2(!l.text.contains(token), "the token is never on the console");
    }
};

QTEST_GUILESS_MAIN(TestWebSocketRestarts)
#include "tst_websocket_restarts.moc"
