// The pending-message endpoints and state object against the backend stand-in.
#include "await_task.h"
#include "devserver_fixture.h"
#include "models/json_reader.h"
#include "providers/pending_message_provider.h"
#include "services/api_service.h"
#include "services/pending_message_service.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace zv;
using zv::test::DevServer;

namespace {
// The account init() registers and queue() sends its admin messages to.
const QString kEmail = QStringLiteral("queue@zelvory.test");

// Builds a server fault answering method and path with the given status and body; failureTexts
// puts "*" in the path to match any message id.
QJsonObject faultOn(const QString &method, const QString &path, int status, const QJsonValue &body)
{
    return {{QStringLiteral("method"), method}, {QStringLiteral("path"), path}, {QStringLiteral("status"), status},
            {QStringLiteral("body"), body}};
}
} // namespace

// Each test starts from a reset server with one registered user and an ApiService that sends its
// token as a default header; providers are made per test over that service, so lists, errors and
// loading flags start empty.
class TestPendingMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
    }

    void init()
    {
        _server.reset();
        const QString token = _server.registerUser(kEmail);
        QVERIFY(!token.isEmpty());
        _api = std::make_unique<ApiService>();
        _api->init(_server.baseUrl());
        // The header is set on the HTTP client directly, with no preference store, so these tests
        // never touch the keyring.
        _api->httpClient()->setDefaultHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
        // Drops the registration from the request log, so acknowledgeRemovesEveryEntryWithThatId
        // counts only this test's POSTs.
        _server.clearRequests();
    }

    void emptyQueue()
    {
        // The provider owns its service through the unique_ptr; the service holds the raw
        // ApiService pointer owned by the test.
        PendingMessageProvider provider(std::make_unique<PendingMessageService>(_api.get()));
        QSignalSpy changed(&provider, &PendingMessageProvider::changed);
        test::await(provider.fetchPendingMessages());
        QVERIFY(provider.messages().isEmpty());
        QVERIFY(!provider.error().has_value());
        QVERIFY(!provider.isLoading());
        // One change when loading begins and one when it ends, even though the list stays empty.
        QCOMPARE(changed.count(), 2); // start and end
    }

    void fetchKeepsServerOrderAndKeys()
    {
        // Queued in this order; the provider must list them the same way.
        queue(QStringLiteral("system"), QStringLiteral("一"), QStringLiteral("甲"));
        queue(QStringLiteral("vpn_payment_success"), QStringLiteral("二"), QStringLiteral("乙"));
        PendingMessageProvider provider(std::make_unique<PendingMessageService>(_api.get()));
        test::await(provider.fetchPendingMessages());
        const QVariantList messages = provider.messages();
        QCOMPARE(messages.size(), 2);
        const QVariantMap first = messages.at(0).toMap();
        QCOMPARE(first.value("title").toString(), QStringLiteral("一"));
        // Checks the id kept an integer type after conversion into the QVariantMap.
        QVERIFY(json::isInteger(first.value("id")));
        QVERIFY(first.contains("created_at")); // other keys are kept
        QCOMPARE(messages.at(1).toMap().value("type").toString(), QStringLiteral("vpn_payment_success"));
    }

    // How each failure reads, for both endpoints.
    void failureTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<QString>("text");
        // A string detail is shown as it is; any other body, or a null detail, falls back to a
        // generic text carrying the status, e.g. 500 for the text body.
        QTest::newRow("detail text") << 403 << QJsonValue(QJsonObject{{"detail", "消息已过期"}}) << "消息已过期";
        QTest::newRow("500 text body") << 500 << QJsonValue("Internal Server Error") << "请求失败：500";
        QTest::newRow("500 list body") << 500 << QJsonValue(QJsonArray{1, 2}) << "请求失败：500";
        QTest::newRow("null detail") << 404 << QJsonValue(QJsonObject{{"detail", QJsonValue::Null}}) << "请求失败：404";
        QTest::newRow("object without detail") << 502 << QJsonValue(QJsonObject{{"error", "x"}}) << "请求失败：502";
    }

    void failureTexts()
    {
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(QString, text);
        const qint64 id = queue(QStringLiteral("system"), {}, {});
        PendingMessageProvider provider(std::make_unique<PendingMessageService>(_api.get()));
        test::await(provider.fetchPendingMessages());
        QCOMPARE(provider.messages().size(), 1);

        // The wildcard path makes the acknowledge POST fail with this row's answer whatever the
        // id.
        _server.fault(faultOn("POST", QStringLiteral("/api/pending-messages/*"), status, body));
        // A failed acknowledgement returns false and sets the error text but leaves the list as it
        // was.
        QCOMPARE(test::await(provider.acknowledgeMessage(id)), false);
        QCOMPARE(provider.error().value_or(QString()), text);
        QCOMPARE(provider.messages().size(), 1); // unchanged

        _server.fault(faultOn("GET", QStringLiteral("/api/pending-messages"), status, body));
        // A failed fetch sets the same error text but empties the list and clears the loading
        // flag.
        test::await(provider.fetchPendingMessages());
        QCOMPARE(provider.error().value_or(QString()), text);
        QVERIFY(provider.messages().isEmpty());
        QVERIFY(!provider.isLoading());
    }

    void unreachableServer()
    {
        ApiService api;
        // Nothing normally listens on port 1 of loopback, so there is no HTTP status and an
        // AppError with the network text is thrown.
        api.init(QUrl(QStringLiteral("http://127.0.0.1:1")));
        PendingMessageService service(&api);
        try {
            test::await(service.getPendingMessages());
            QFAIL("no failure");
        } catch (const AppError &e) {
            QCOMPARE(e.message, QStringLiteral("网络错误，请检查网络连接"));
        }
    }

    // An answer of the wrong shape is not an HTTP failure: its own text comes through.
    void wrongShapePassesThrough()
    {
        // A 200 whose messages field is a number is a shape error: json::FormatError passes
        // through instead of becoming a request failure text.
        _server.fault(faultOn("GET", QStringLiteral("/api/pending-messages"), 200, QJsonObject{{"messages", 1}}));
        PendingMessageService service(_api.get());
        try {
            test::await(service.getPendingMessages());
            QFAIL("no failure");
        } catch (const json::FormatError &e) {
            QVERIFY(e.message.contains(QStringLiteral("格式")));
        }
    }

    void acknowledgeRemovesEveryEntryWithThatId()
    {
        const qint64 id = queue(QStringLiteral("system"), QStringLiteral("a"), {});
        const QJsonObject dup{{"id", id}, {"title", "a"}};
        const QJsonObject other{{"id", id + 100}, {"title", "b"}};
        // The fault returns the same entry twice around another, so the list holds a duplicate id.
        _server.fault(faultOn("GET", QStringLiteral("/api/pending-messages"), 200, QJsonArray{dup, other, dup}));
        PendingMessageProvider provider(std::make_unique<PendingMessageService>(_api.get()));
        test::await(provider.fetchPendingMessages());
        QCOMPARE(provider.messages().size(), 3);

        // Acknowledging id removes both copies and leaves only the entry with id + 100.
        QVERIFY(test::await(provider.acknowledgeMessage(id)));
        QCOMPARE(provider.messages().size(), 1);
        QCOMPARE(provider.messages().at(0).toMap().value("id").toLongLong(), id + 100);
        // The server saw exactly one acknowledgement, for that id.
        QStringList posts;
        // Only POSTs are collected; init() cleared the log, so registration requests are not among
        // them.
        for (const auto &r : _server.requests())
            if (r.toObject().value("method").toString() == "POST")
                posts << r.toObject().value("path").toString();
        QCOMPARE(posts, QStringList{QStringLiteral("/api/pending-messages/%1/acknowledge").arg(id)});
    }

    // A fetch asked for while one runs returns at once; the running one looks once more so that
    // a message queued meanwhile is in the list when it ends.
    void fetchDuringFetch()
    {
        queue(QStringLiteral("system"), QStringLiteral("first"), {});
        // The first answer is the queue as it was before "second" arrived.
        _server.fault({{"method", "GET"}, {"path", "/api/pending-messages"}, {"delay_ms", 300}, {"status", 200},
                       {"body", QJsonArray{}}});
        PendingMessageProvider provider(std::make_unique<PendingMessageService>(_api.get()));
        // Started but not awaited; the 300 ms delay keeps this fetch in flight.
        auto running = provider.fetchPendingMessages();
        QVERIFY(provider.isLoading());
        // Waits 50 ms, inside that delay, before queuing the second message on the server.
        QTest::qWait(50);
        queue(QStringLiteral("system"), QStringLiteral("second"), {});
        // No new fetch starts; the running one is still loading afterwards.
        test::await(provider.fetchPendingMessages()); // returns at once
        QVERIFY(provider.isLoading());
        test::await(std::move(running));
        // Two messages although the delayed answer was an empty array: the running fetch asked
        // once more and that answer was not the faulted one.
        QCOMPARE(provider.messages().size(), 2);
        QVERIFY(!provider.isLoading());
    }

    // A check that starts while a fetch is under way shows what that fetch brings, never the list
    // from before it: a message acknowledged elsewhere meanwhile does not come back.
    void checkDuringFetchWaitsForIt()
    {
        const qint64 old = queue(QStringLiteral("system"), QStringLiteral("旧"), {});
        PendingMessageProvider provider(std::make_unique<PendingMessageService>(_api.get()));
        test::await(provider.fetchPendingMessages());
        QCOMPARE(provider.messages().size(), 1);
        // A separate service acknowledges the old message on the server, so the provider's list is
        // now stale.
        PendingMessageService elsewhere(_api.get());
        test::await(elsewhere.acknowledgeMessage(old));
        queue(QStringLiteral("system"), QStringLiteral("新"), {});

        // Only a delay is set, so the fetch gets the server's real queue, just the new message,
        // 300 ms late.
        _server.fault({{"method", "GET"}, {"path", "/api/pending-messages"}, {"delay_ms", 300}});
        auto running = provider.fetchPendingMessages();
        QObject context;
        // Started while the fetch is in flight; the dialog stays hidden until that fetch ends.
        auto check = provider.checkAndShowDialog(&context);
        QVERIFY(!provider.dialogVisible());
        QTRY_VERIFY(provider.dialogVisible());
        // The dialog shows the new message, not the acknowledged one still in the earlier list.
        QCOMPARE(provider.dialogTitle(), QStringLiteral("新"));
        test::await(std::move(running));

        // Confirming closes the dialog, lets the check finish and leaves the list empty.
        provider.confirmDialog();
        QTRY_VERIFY(check.isReady());
        QVERIFY(!provider.dialogVisible());
        QVERIFY(provider.messages().isEmpty());
    }

    // A check waiting for its dialog ends when the provider goes away (nothing is left suspended).
    void teardownEndsTheWait()
    {
        queue(QStringLiteral("system"), QStringLiteral("未读"), {});
        // Held on the heap so it can be destroyed while the check still waits.
        auto provider = std::make_unique<PendingMessageProvider>(std::make_unique<PendingMessageService>(_api.get()));
        QObject context;
        auto check = provider->checkAndShowDialog(&context);
        QTRY_VERIFY(provider->dialogVisible());
        QCOMPARE(provider->dialogTitle(), QStringLiteral("未读"));
        // The check is suspended on the open dialog, since nothing has been confirmed.
        QVERIFY(!check.isReady());
        // Destroying the provider completes the waiting check at once, with no event-loop wait.
        provider.reset();
        QVERIFY(check.isReady());
    }

private:
    // Queues a message for kEmail through the server's admin call and returns its id.
    qint64 queue(const QString &type, const QString &title, const QString &content)
    {
        QJsonObject args{{"email", kEmail}, {"type", type}};
        // Empty title or content are left out of the request, so the server supplies its own.
        if (!title.isEmpty())
            args.insert("title", title);
        if (!content.isEmpty())
            args.insert("content", content);
        // toInteger gives 0 when the answer has no numeric message_id.
        return _server.admin(QStringLiteral("message"), args).value("message_id").toInteger();
    }

    // Started once in initTestCase and reset per test; declared before _api, so it is destroyed
    // after it.
    DevServer _server;
    std::unique_ptr<ApiService> _api;
};

// No GUI application is needed; the tests only need an event loop for awaited tasks, timers and
// QTRY waits.
QTEST_GUILESS_MAIN(TestPendingMessages)
#include "tst_pending_messages.moc"
