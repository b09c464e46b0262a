// The backend client against the stand-in: token header, error kinds, time-outs, request log.
#include "await_task.h"
#include "devserver_fixture.h"
#include "services/api_service.h"
#include "test_prefs.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace zv;

// Runs ApiService and HttpClient against a local dev server that is started once and reset before
// each test, checking what goes on the wire and what comes back. The server's request log, fault
// injection and admin calls let each test shape one answer and inspect the request behind it.
// failure() turns a rejected coroutine into an optional HttpError, and ConsoleCapture collects the
// request log for the masking checks. Each data-driven test pairs a _data table with a body that
// fetches its row.
class TestApiService : public QObject
{
    Q_OBJECT

    test::DevServer server;

    QString lastAuthorization()
    {
        const QJsonArray log = server.requests();
        if (log.isEmpty())
            return QStringLiteral("<no request>");
        const QJsonObject headers = log.last().toObject().value(QStringLiteral("headers")).toObject();
        for (auto it = headers.begin(); it != headers.end(); ++it)
            if (it.key().compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0)
                return it.value().toString();
        return QStringLiteral("<none>");
    }

    // Runs a request and returns the error it raised (fails the test when it succeeds).
    static std::optional<HttpError> failure(QCoro::Task<HttpResponse> task)
    {
        // Only HttpError is caught; any other exception propagates out of the test.
        try {
            test::await(std::move(task));
        } catch (const HttpError &e) {
            return e;
        }
        // Success gives nullopt, so callers that expect a failure check it with QVERIFY(e).
        return std::nullopt;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(server.start()); }
    void init() { server.reset(); }

    void authorizationHeaderFollowsTheStoredToken_data()
    {
        QTest::addColumn<QVariant>("stored");   // null = nothing stored
        QTest::addColumn<QVariant>("setToken"); // null = not called
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing stored") << QVariant() << QVariant() << QStringLiteral("<none>");
        // An empty stored token counts as none: no header is sent, just as when nothing is stored.
        QTest::newRow("empty stored") << QVariant(QString()) << QVariant() << QStringLiteral("<none>");
        QTest::newRow("stored token") << QVariant(QStringLiteral("tok-1")) << QVariant() << QStringLiteral("Bearer tok-1");
        QTest::newRow("set replaces") << QVariant(QStringLiteral("tok-1")) << QVariant(QStringLiteral("tok-2"))
                                      << QStringLiteral("Bearer tok-2");
        // Used unchanged: an empty token still yields the header (the server trims the space).
        QTest::newRow("set empty") << QVariant() << QVariant(QString()) << QStringLiteral("Bearer");
    }
    void authorizationHeaderFollowsTheStoredToken()
    {
        QFETCH(QVariant, stored);
        QFETCH(QVariant, setToken);
        QFETCH(QString, expected);
        test::TestPrefs prefs;
        // Stored under access_token before ApiService exists, so loadToken has a value to read.
        if (!stored.isNull())
            test::await(prefs->setString(QStringLiteral("access_token"), stored.toString()));
        ApiService api;
        api.setPreferenceStore(prefs.store());
        api.init(server.baseUrl());
        // loadToken runs before setToken, so the "set replaces" row shows setToken overriding the
        // loaded value.
        test::await(api.loadToken());
        if (!setToken.isNull()) {
            test::await(api.setToken(setToken.toString()));
            // The new token must be readable from a reopened store, not only from the ApiService.
            QCOMPARE(test::await(prefs.reopen()->getString(QStringLiteral("access_token"))),
                     std::optional<QString>(setToken.toString()));
        }
        // The log is cleared so that lastAuthorization sees only the next request.
        server.clearRequests();
        // The result is ignored because the request may fail; only the header it sent matters.
        failure(api.httpClient()->get(QStringLiteral("/api/user/me")));
        // trimmed() turns the empty-token header "Bearer " into "Bearer", which matches the last
        // row.
        QCOMPARE(lastAuthorization().trimmed(), expected);
    }

    void errorKindsAndDecodedBodies()
    {
        HttpClient client({.baseUrl = server.baseUrl()});
        // A status outside 2xx: bad response, with the decoded "detail".
        auto e = failure(client.get(QStringLiteral("/api/user/me")));
        // With no token, /api/user/me answers 401, which must come back as BadResponse with the
        // response attached.
        QVERIFY(e);
        QCOMPARE(e->kind, HttpErrorKind::BadResponse);
        QVERIFY(e->response);
        QCOMPARE(e->response->statusCode, 401);
        QVERIFY(!e->response->detail().isEmpty());

        // A text body stays text; a JSON body with integers keeps them integral.
        server.fault({{"path", "/api/user/me"}, {"status", 500}, {"body", "plain failure"}});
        e = failure(client.get(QStringLiteral("/api/user/me")));
        QVERIFY(e && e->response);
        QCOMPARE(e->response->data.toString(), QStringLiteral("plain failure"));
        // JSON integers must come back as LongLong and fractions as Double; here n is 5 and x is
        // 2.5.
        server.fault({{"path", "/api/user/me"}, {"status", 200}, {"body", QJsonObject{{"n", 5}, {"x", 2.5}}}});
        const HttpResponse ok = test::await(client.get(QStringLiteral("/api/user/me")));
        QCOMPARE(ok.data.toMap().value(QStringLiteral("n")).typeId(), int(QMetaType::LongLong));
        QCOMPARE(ok.data.toMap().value(QStringLiteral("x")).typeId(), int(QMetaType::Double));

        // Nothing listening: connection error without a response.
        QTcpServer closed;
        // Listening and then closing leaves a port with nothing on it, so the connection is
        // refused.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        HttpClient nowhere({.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port))});
        e = failure(nowhere.get(QStringLiteral("/api/user/me")));
        QVERIFY(e);
        QCOMPARE(e->kind, HttpErrorKind::ConnectionError);
        QVERIFY(!e->response);
    }

    // What the user reads of a failure below HTTP is the app's Chinese text, chosen by its kind;
    // Qt's own message is kept as the cause and reaches the console only.
    void connectionFailuresReadChinese_data()
    {
        QTest::addColumn<QString>("base"); // %P: a closed port, %S: the stand-in's (plain http) port
        QTest::addColumn<QStringList>("texts");
        const QString network = QStringLiteral("网络连接失败，请检查网络");
        QTest::newRow("refused") << "http://127.0.0.1:%P" << QStringList{network};
        QTest::newRow("TLS to a plain server") << "https://127.0.0.1:%S"
                                               << QStringList{QStringLiteral("安全连接失败，请检查网络或系统时间")};
        // Without a resolver the lookup may only time out.
        QTest::newRow("host not found") << "http://no-such-host.invalid" << QStringList{network, QStringLiteral("连接超时")};
    }
    void connectionFailuresReadChinese()
    {
        QFETCH(QString, base);
        QFETCH(QStringList, texts);
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        // Fills %P with the closed port and %S with the dev server's plain-http port.
        base.replace(QStringLiteral("%P"), QString::number(port)).replace(QStringLiteral("%S"), QString::number(server.port()));
        // The 3 s time-outs keep the unresolvable-host row short, since that row may end in a
        // time-out.
        HttpClient client({.baseUrl = QUrl(base), .connectTimeoutMs = 3000, .receiveTimeoutMs = 3000});
        test::ConsoleCapture console;
        const auto e = failure(client.get(QStringLiteral("/api/user/me")));
        QVERIFY(e);
        QVERIFY(!e->response);
        // errorText must be one of the row's texts; on a mismatch the message shows both it and
        // the Qt cause.
        QVERIFY2(texts.contains(errorText(*e)), qPrintable(errorText(*e) + QStringLiteral(" / ") + e->cause));
        static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
        // No Latin letter may appear in the user text, so no Qt wording leaks into it.
        QVERIFY(!errorText(*e).contains(latin));
        // Qt's text is on the console, beside the user's.
        QVERIFY(console.lines().constLast().contains(errorText(*e)));
        if (!e->cause.isEmpty())
            QVERIFY2(console.lines().constLast().contains(e->cause), qPrintable(console.joined()));
    }

    void answersCutShortAreConnectionErrors_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("bodyBytes");
        QTest::newRow("GET, head only") << QByteArray("GET") << 0;
        QTest::newRow("POST, head only") << QByteArray("POST") << 0;
        // drop_after_bytes of 7 makes the peer close after sending 7 bytes of the body.
        QTest::newRow("POST, part of the body") << QByteArray("POST") << 7;
    }
    void answersCutShortAreConnectionErrors()
    {
        // The peer closes after a 200 head that announced a body. Whether Qt reports that as an
        // error depends on timing, so the answer is cut many times; it must never pass for a
        // complete (or empty) success.
        QFETCH(QByteArray, method);
        QFETCH(int, bodyBytes);
        HttpClient client({.baseUrl = server.baseUrl()});
        const QJsonObject body{{"device_id", 1}, {"device_name", "Windows-12345"}};
        // 25 rounds, because whether the cut shows up as an error depends on timing. The fault is
        // set again in each round.
        for (int i = 0; i < 25; ++i) {
            server.fault({{"method", QString::fromLatin1(method)}, {"path", "/api/device/renew"}, {"status", 200},
                          {"body", body}, {"drop_after_bytes", bodyBytes}});
            auto e = failure(method == "GET" ? client.get(QStringLiteral("/api/device/renew"))
                                             : client.post(QStringLiteral("/api/device/renew"), QVariantMap{}));
            QVERIFY2(e, qPrintable(QStringLiteral("attempt %1 passed as a success").arg(i + 1)));
            QCOMPARE(e->kind, HttpErrorKind::ConnectionError);
        }
    }

    void silentServersAreToldApart()
    {
        // Receive: the request went out, the answer never comes.
        HttpClient client({.baseUrl = server.baseUrl(), .connectTimeoutMs = 300, .receiveTimeoutMs = 300});
        // With hang set, the server takes the request and never answers.
        server.fault({{"path", "/api/user/me"}, {"hang", true}});
        QElapsedTimer t;
        t.start();
        auto e = failure(client.get(QStringLiteral("/api/user/me")));
        QVERIFY(e);
        QCOMPARE(e->kind, HttpErrorKind::ReceiveTimeout);
        // An elapsed time under 3 s shows that the 300 ms receive time-out was applied.
        QVERIFY2(t.elapsed() < 3000, "receive time-out not applied");

        // Connect: a proxy that accepts TCP but never completes its handshake keeps the request
        // from ever being sent.
        QTcpServer silentProxy;
        // Accepted sockets are kept in held so they stay open and never reply, which leaves the
        // SOCKS5 handshake pending.
        QList<QTcpSocket *> held;
        connect(&silentProxy, &QTcpServer::newConnection, this, [&] { held << silentProxy.nextPendingConnection(); });
        QVERIFY(silentProxy.listen(QHostAddress::LocalHost));
        // The proxy is set on this client's own manager, so only this client goes through it.
        client.networkAccessManager()->setProxy(
            QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), silentProxy.serverPort()));
        t.restart();
        e = failure(client.get(QStringLiteral("/api/user/me")));
        QVERIFY(e);
        // ConnectionTimeout rather than ReceiveTimeout, because the request never got past the
        // proxy.
        QCOMPARE(e->kind, HttpErrorKind::ConnectionTimeout);
        QVERIFY(!e->response);
        QVERIFY2(t.elapsed() < 3000, "connect time-out not applied");
    }

    void requestLogMasksSecrets()
    {
        // The capture starts before the first request, so both register calls are logged.
        test::ConsoleCapture console;
        HttpClient client({.baseUrl = server.baseUrl()});
        const QString password = QStringLiteral("pa55-word-XYZ");
        const auto reg = test::await(client.post(
            QStringLiteral("/api/user/register"),
            QVariantMap{{QStringLiteral("email"), QStringLiteral("log@test.cn")}, {QStringLiteral("password"), password}}));
        const QString token = reg.data.toMap().value(QStringLiteral("access_token")).toString();
        QVERIFY(!token.isEmpty());
        // The account is granted 30 days through the admin route before the device is registered.
        server.admin(QStringLiteral("grant"), {{"email", "log@test.cn"}, {"days", 30}});
        client.setDefaultHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
        const auto dev = test::await(client.post(QStringLiteral("/api/device/register"),
                                                    QVariantMap{{QStringLiteral("device_name"), QStringLiteral("Windows-12345")}}));
        const QString config = dev.data.toMap().value(QStringLiteral("config")).toString();
        QVERIFY(config.contains(QStringLiteral("PrivateKey")));
        // The private key is the text after the first "=" that follows PrivateKey, up to the end
        // of that line, trimmed.
        const QString privateKey = config.section(QStringLiteral("PrivateKey"), 1).section(QLatin1Char('='), 1).section(QLatin1Char('\n'), 0, 0).trimmed();

        const QString log = console.joined();
        QVERIFY(log.contains(QStringLiteral("/api/user/register")));
        QVERIFY(log.contains(QStringLiteral("/api/device/register")));
        QVERIFY(!log.contains(password));
        QVERIFY(!log.contains(token));
        // The paths must appear in the log, but neither the secret values nor the PrivateKey label
        // may.
        QVERIFY(!privateKey.isEmpty() && !log.contains(privateKey));
        QVERIFY(!log.contains(QStringLiteral("PrivateKey")));
    }

    // Answers not labelled as JSON (or not parsing as it) never put their secrets on the console:
    // JSON text is masked like JSON, anything else is left out.
    void rawBodiesAreMaskedOrLeftOut_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("logged"); // a piece the log must show

        const QString key = QStringLiteral("yAcw9WP+mRLZim57tji3zlMNq+hd2rYUIgJBgB3fBmk=");
        const QString config = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32\n").arg(key);
        const QString json = QStringLiteral(R"({"device_id":1,"private_key":"%1","access_token":"tok-secret-123456","config":"[Interface]\nPrivateKey = %1"})").arg(key);
        // The test body replaces %1 with the body's UTF-8 byte count.
        QTest::newRow("configuration as text") << 200 << "text/plain" << config << "<%1 字节的非 JSON 内容，不记录>";
        QTest::newRow("JSON as text") << 200 << "text/plain" << json << R"("private_key":"***")";
        QTest::newRow("JSON as octet-stream") << 200 << "application/octet-stream" << json << R"("access_token":"***")";
        // JSON cut to 60 characters no longer parses, so it is left out even under a JSON content
        // type.
        QTest::newRow("cut JSON labelled as JSON") << 200 << "application/json" << json.left(60) << "<60 字节的非 JSON 内容，不记录>";
        QTest::newRow("error page with the configuration") << 500 << "text/html" << QStringLiteral("<pre>%1</pre>").arg(config)
                                                           << "失败 [bad response]";
    }
    void rawBodiesAreMaskedOrLeftOut()
    {
        QFETCH(int, status);
        QFETCH(QString, contentType);
        QFETCH(QString, body);
        QFETCH(QString, logged);
        // For example, the cut JSON row has 60 ASCII characters, which gives 60 bytes.
        logged.replace(QStringLiteral("%1"), QString::number(body.toUtf8().size()));
        QJsonObject fault{{"method", "POST"}, {"path", "/api/device/register"}, {"status", status}, {"body", body}};
        // The content type is added only when the row gives one.
        if (!contentType.isEmpty())
            fault.insert(QStringLiteral("content_type"), contentType);
        server.fault(fault);
        HttpClient client({.baseUrl = server.baseUrl()});
        test::ConsoleCapture console;
        // Errors are swallowed because the 500 row fails by design; only the log is checked.
        try {
            test::await(client.post(QStringLiteral("/api/device/register"), QVariantMap{{QStringLiteral("device_name"), QStringLiteral("Windows-1")}}));
        } catch (const HttpError &) {
        }
        const QString log = console.joined();
        QVERIFY2(log.contains(logged), qPrintable(log));
        // The key prefix, the token, the config header and the PrivateKey label must all be absent
        // from the log.
        for (const QString &secret : {QStringLiteral("yAcw9WP+mRLZim57"), QStringLiteral("tok-secret-123456"),
                                      QStringLiteral("[Interface]"), QStringLiteral("PrivateKey")})
            QVERIFY2(!log.contains(secret), qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestApiService)
#include "tst_api_service.moc"
