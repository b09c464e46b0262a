// The account state against the stand-in and the real keyring (scripts/with-session): login,
// registration, what is stored, restoring after a restart, and refresh failures.
#include "release_gate.h"
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "providers/auth_provider.h"
#include "services/api_service.h"
#include "services/websocket_service.h"

#include <QCoroTask>
#include <QFile>
#include <QCoroSignal>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <memory>

using namespace zv;

namespace {
// Shared password for every account these tests create; the success test also checks that it never
// appears in the console output.
const QString kPassword = QStringLiteral("secret123");

// Builds a base URL on a local port with no listener. Binding port 0 lets the system pick a free
// port, and closing the probe before returning leaves that port unused, so requests to it fail to
// connect. This is how the tests make the server unreachable.
QUrl closedPortUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

// Reads one preference and blocks on the store's coroutine through test::await; nullopt means
// nothing is stored under that key.
std::optional<QString> stored(PreferenceStore *store, const QString &key) { return test::await(store->getString(key)); }
} // namespace

// One DevServer runs for the whole case, while init builds fresh preferences and a freshly wired
// ApiService, WebSocketService and AuthProvider through _restart for every test function and data
// row. Cleanup destroys them in reverse order and waits until the server sees no open sockets.
class TestAuthProvider : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    // The provider is built with raw pointers to _ws and to _api (through the context), so
    // _restart and cleanup reset _auth before _ws and before _api is replaced.
    std::unique_ptr<test::TestPrefs> _prefs;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<WebSocketService> _ws;
    std::unique_ptr<AuthProvider> _auth;
    // init clears only faults and the request log, never the server's accounts, so this counter
    // keeps each generated email unique across tests and rows.
    int _counter = 0;

    // The first call gives acct1, the second acct2, and so on.
    QString _newEmail() { return QStringLiteral("acct%1@zelvory.test").arg(++_counter); }

    // A process start on the same stored data (the same settings file and keyring entries).
    void _restart(const QUrl &base)
    {
        // Skipped when no store exists; otherwise pending credential writes must finish before
        // reopen reads the same data.
        if (_prefs->store())
            test::await(_prefs->store()->settle()); // credential saves still under way end first
        // The provider goes first because it points at the WebSocketService and at the old
        // ApiService.
        _auth.reset();
        _ws.reset();
        _prefs->reopen();
        _api = std::make_unique<ApiService>();
        _api->init(base);
        _api->setPreferenceStore(_prefs->store());
        _ws = std::make_unique<WebSocketService>();
        _ws->setApiService(_api.get());
        _ws->setPreferenceStore(_prefs->store());
        // Set on every fresh WebSocketService, so each test uses this value rather than the
        // service's own default.
        _ws->setReconnectSecondMs(5);
        // The context from the preferences is copied and its api is replaced, so the provider
        // talks to the ApiService built here.
        AppContext context = _prefs->context();
        context.api = _api.get();
        _auth = std::make_unique<AuthProvider>(context, _ws.get());
        // Awaited so that any stored token is loaded into the client before the test continues, as
        // it would be at a process start.
        test::await(_api->loadToken());
    }

    // Returns an empty QString when no Authorization header is set, which failuresStoreNothing
    // compares against.
    QString _authHeader() const
    {
        return _api->httpClient()->defaultHeaders().value(QStringLiteral("Authorization"));
    }

    // Counts logged GET or other requests to /api/user/me since the last clearRequests; init
    // clears the log, so the count starts at zero in each test.
    int _meRequests()
    {
        int n = 0;
        for (const auto &e : _server.requests())
            n += e.toObject().value(QStringLiteral("path")).toString() == QLatin1String("/api/user/me") ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    // The server is started once; if this fails, every test in the case fails.
    void initTestCase() { QVERIFY(_server.start()); }

    void init()
    {
        _server.clearFaults();
        _server.clearRequests();
        _prefs = std::make_unique<test::TestPrefs>();
        _restart(_server.baseUrl());
    }

    // The sockets are closed before the preferences are dropped. QTRY_COMPARE then polls until the
    // server counts no open WebSockets, so a channel left over from one test is not counted in the
    // next.
    void cleanup()
    {
        _auth.reset();
        if (_ws)
            _ws->disconnect();
        _ws.reset();
        _api.reset();
        _prefs.reset();
        QTRY_COMPARE(_server.openWebSockets(), 0);
    }

    // With empty preferences, init logs exactly one line, makes no /me request and emits changed
    // exactly once.
    void firstStartHasNoAccount()
    {
        test::ConsoleCapture console;
        QSignalSpy changed(_auth.get(), &AuthProvider::changed);
        test::await(_auth->init());
        QVERIFY(!_auth->accessToken());
        QVERIFY(!_auth->email());
        QVERIFY(!_auth->paidUntil());
        QVERIFY(!_auth->isPaid());
        QVERIFY(!_auth->isLoggedIn());
        QCOMPARE(console.lines(), QStringList{QStringLiteral("Token is null? true")});
        QCOMPARE(_meRequests(), 0);
        QCOMPARE(changed.size(), 1);
    }

    // Each row runs the same checks through either loginAsync or registerAsync.
    void successStoresTheAccountAndOpensTheChannel_data()
    {
        QTest::addColumn<bool>("registration");
        QTest::newRow("login") << false;
        QTest::newRow("register") << true;
    }
    void successStoresTheAccountAndOpensTheChannel()
    {
        QFETCH(bool, registration);
        const QString email = _newEmail();
        // The login row needs an existing account. The third argument 30 makes it paid, which is
        // why isPaid equals !registration below. The log is cleared so that the later /me scan
        // sees only this login's traffic.
        if (!registration) {
            _server.registerUser(email, kPassword, 30);
            _server.clearRequests();
        }
        test::ConsoleCapture console;
        QSignalSpy changed(_auth.get(), &AuthProvider::changed);
        // The finished signal carries (success, error text).
        QSignalSpy finished(_auth.get(), registration ? &AuthProvider::registerFinished : &AuthProvider::loginFinished);
        if (registration)
            _auth->registerAsync(email, kPassword);
        else
            _auth->loginAsync(email, kPassword);
        // isLoading is already true when the async call returns, before any reply arrives.
        QVERIFY(_auth->isLoading());
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.constFirst().at(0).toBool(), true);
        QCOMPARE(finished.constFirst().at(1).toString(), QString());
        QVERIFY(!_auth->isLoading());
        QCOMPARE(_auth->errorMessage(), QString());

        const QString token = _auth->accessToken().value_or(QString());
        QVERIFY(!token.isEmpty());
        QVERIFY(_auth->isLoggedIn());
        QCOMPARE(_auth->email(), std::optional<QString>(email));
        QCOMPARE(_auth->isPaid(), !registration);
        QCOMPARE(_auth->paidUntil().has_value(), !registration);
        // At least three emissions: loading on, user data applied, loading off.
        QVERIFY(changed.size() >= 3); // start, user data, end

        // Both token keys agree with the header; the token is in the keyring, not the file.
        QCOMPARE(stored(_prefs->store(), QStringLiteral("token")), std::optional<QString>(token));
        QCOMPARE(stored(_prefs->store(), QStringLiteral("access_token")), std::optional<QString>(token));
        QCOMPARE(stored(_prefs->store(), QStringLiteral("email")), std::optional<QString>(email));
        QCOMPARE(test::await(_prefs->store()->getBool(QStringLiteral("is_paid"))), std::optional<bool>(!registration));
        QCOMPARE(_authHeader(), QStringLiteral("Bearer ") + token);
        // The settings file is read raw, so the check catches the token in any form the store
        // writes as plain bytes.
        QFile file(_prefs->settingsPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(token.toUtf8()));

        // The user data was fetched with the new token, and the channel opened.
        QString meAuthorization;
        // The loop keeps the Authorization header of the last /me request. The server logs header
        // names in lowercase.
        for (const auto &e : _server.requests())
            if (e.toObject().value(QStringLiteral("path")).toString() == QLatin1String("/api/user/me"))
                meAuthorization = e.toObject().value(QStringLiteral("headers")).toObject().value(QStringLiteral("authorization")).toString();
        QCOMPARE(meAuthorization, QStringLiteral("Bearer ") + token);
        QTRY_VERIFY(_ws->isChannelOpen());
        QTRY_COMPARE(_server.openWebSockets(), 1);
        QVERIFY(console.contains(QStringLiteral("Token is null? false")));
        // Neither the token nor the password may reach the console.
        QVERIFY(!console.joined().contains(token));
        QVERIFY(!console.joined().contains(kPassword));
    }

    // fault is a JSON object the server answers with (path, status, body), and an empty object
    // means no fault. unreachable points the ApiService at a closed port. expected is the exact
    // text the user sees.
    void failuresStoreNothing_data()
    {
        QTest::addColumn<bool>("registration");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("unreachable");
        QTest::addColumn<QString>("expected");
        // Builds a fault object for one path with a fixed status and body.
        const auto answer = [](const char *path, int status, const QJsonObject &body) {
            return QJsonObject{{QStringLiteral("path"), QString::fromLatin1(path)},
                               {QStringLiteral("status"), status},
                               {QStringLiteral("body"), body}};
        };
        QTest::newRow("wrong password") << false << QJsonObject() << false << QStringLiteral("邮箱或密码错误");
        QTest::newRow("address taken") << true << QJsonObject() << false << QStringLiteral("该邮箱已被注册");
        // Login accepts only status 200, so a 201 carrying a token still fails with the generic
        // text.
        QTest::newRow("login answered 201")
            << false << answer("/api/user/login", 201, {{QStringLiteral("access_token"), QStringLiteral("t201")}})
            << false << QStringLiteral("登录失败: 未知错误");
        QTest::newRow("login without token")
            << false << answer("/api/user/login", 200, {{QStringLiteral("email"), QStringLiteral("x@y.cn")}})
            << false << QStringLiteral("登录失败: 未知错误");
        QTest::newRow("register with empty token")
            << true << answer("/api/user/register", 201, {{QStringLiteral("access_token"), QString()}})
            << false << QStringLiteral("注册失败: 未知错误");
        // user_id given as 1.5 produces a format message that names the field.
        QTest::newRow("login wrong-typed field")
            << false << answer("/api/user/login", 200, {{QStringLiteral("access_token"), QStringLiteral("t")}, {QStringLiteral("user_id"), 1.5}})
            << false << QStringLiteral("数据格式错误: 字段 \"user_id\" 应为整数");
        QTest::newRow("login unreachable") << false << QJsonObject() << true << QStringLiteral("网络连接失败，请检查网络");
        QTest::newRow("register unreachable") << true << QJsonObject() << true << QStringLiteral("网络连接失败，请检查网络");
    }
    void failuresStoreNothing()
    {
        QFETCH(bool, registration);
        QFETCH(QJsonObject, fault);
        QFETCH(bool, unreachable);
        QFETCH(QString, expected);
        const QString email = _newEmail();
        // Every row pre-registers the email. The register rows that have neither a fault nor an
        // unreachable server therefore meet an existing account.
        _server.registerUser(email, kPassword);
        if (!fault.isEmpty())
            _server.fault(fault);
        // The provider keeps the same ApiService pointer, so re-initialising it redirects the
        // provider too.
        if (unreachable)
            _api->init(closedPortUrl());
        // Only the plain login row uses a wrong password. For example, "wrong password" has
        // registration false, an empty fault and unreachable false, so it gets "wrong-pass". Every
        // other row uses kPassword, so its failure comes only from the fault, the unreachable
        // server or the duplicate account.
        const QString password = registration || !fault.isEmpty() || unreachable ? kPassword : QStringLiteral("wrong-pass");

        QSignalSpy changed(_auth.get(), &AuthProvider::changed);
        QString message;
        try {
            // Success is itself a failure of the test. The thrown exception is turned into display
            // text with errorText.
            test::await(registration ? _auth->registerUser(email, password) : _auth->login(email, password));
            QFAIL("succeeded");
        } catch (const std::exception &e) {
            message = errorText(e);
        }
        // The failure's own text, once, with no prefix.
        QCOMPARE(message, expected);
        QCOMPARE(_auth->errorMessage(), expected);
        QVERIFY(!_auth->isLoading());
        // Exactly two emissions, loading on and loading off, with nothing applied in between.
        QCOMPARE(changed.size(), 2);

        QVERIFY(!_auth->isLoggedIn());
        QVERIFY(!_auth->accessToken());
        QCOMPARE(stored(_prefs->store(), QStringLiteral("token")), std::nullopt);
        QCOMPARE(stored(_prefs->store(), QStringLiteral("access_token")), std::nullopt);
        QCOMPARE(stored(_prefs->store(), QStringLiteral("email")), std::nullopt);
        QCOMPARE(_authHeader(), QString());
        // The pause gives a wrongly started channel time to show up before the checks below.
        QTest::qWait(50);
        QVERIFY(!_ws->hasChannel());
        QCOMPARE(_server.openWebSockets(), 0);

        // The QML entry point reports the same text.
        QSignalSpy finished(_auth.get(), registration ? &AuthProvider::registerFinished : &AuthProvider::loginFinished);
        if (!fault.isEmpty())
            _server.fault(fault);
        if (registration)
            _auth->registerAsync(email, password);
        else
            _auth->loginAsync(email, password);
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.constFirst().at(0).toBool(), false);
        QCOMPARE(finished.constFirst().at(1).toString(), expected);
    }

    // A keyring that never answers (a prompt nobody sees, a hung service): the login ends at
    // once with the token in use, and the user is told once the bounded save gives up.
    void loginDoesNotWaitOnTheKeyring()
    {
        // The gate holds every keyring reply until it is released at the end of the test.
        test::ReleaseGate gate;
        int asked = 0;
        // Each keyring request is counted and then suspended until the gate releases it.
        _prefs->store()->setKeyringCall([&](PreferenceStore::KeyringRequest) -> QCoro::Task<PreferenceStore::KeyringReply> {
            ++asked;
            co_await qCoro(&gate, &test::ReleaseGate::released);
            co_return PreferenceStore::KeyringReply{};
        });
        // With these timeouts, the login must still finish in under 4000 ms and the warning must
        // arrive within 12000 ms.
        _prefs->store()->setKeyringTimeouts(6000, 60000);
        QSignalSpy warned(_auth.get(), &AuthProvider::keyringWarningChanged);
        const QString email = _newEmail();
        _server.registerUser(email, kPassword, 30);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(test::await(_auth->login(email, kPassword)));
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(asked >= 1);
        const QString token = *_auth->accessToken();
        QVERIFY(_auth->isLoggedIn());
        QCOMPARE(_authHeader(), QStringLiteral("Bearer ") + token);
        // getString already returns the token even though the keyring has not answered.
        QCOMPARE(stored(_prefs->store(), QStringLiteral("token")), std::optional<QString>(token));
        QCOMPARE(_auth->keyringWarning(), QString());

        // The warning is emitted once, after the login has finished, and the user stays logged in.
        QVERIFY(warned.wait(12000));
        QCOMPARE(warned.size(), 1);
        QVERIFY(_auth->keyringWarning().startsWith(QStringLiteral("无法保存登录状态")));
        QVERIFY(_auth->isLoggedIn());
        QFile file(_prefs->settingsPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(token.toUtf8()));
        // Releasing the gate and pausing briefly lets the held keyring coroutines resume before
        // cleanup destroys the store.
        gate.release();
        QTest::qWait(10);
    }

    void theContextsStoreTakesTheAccount()
    {
        // Installed after the provider was built, so the process-wide store is another one.
        test::TestPrefs processWide;
        // Constructing a TestPrefs installs its store as the process-wide instance, which now
        // differs from the one in the provider's context.
        QCOMPARE(PreferenceStore::instance(), processWide.store());
        const QString email = _newEmail();
        _server.registerUser(email, kPassword, 30);
        QSignalSpy finished(_auth.get(), &AuthProvider::loginFinished);
        _auth->loginAsync(email, kPassword);
        QVERIFY(finished.wait(10000));
        QVERIFY(finished.constFirst().at(0).toBool());
        // Pending writes finish before the two stores are read.
        test::await(_prefs->store()->settle());

        QCOMPARE(stored(_prefs->store(), QStringLiteral("email")), std::optional<QString>(email));
        QCOMPARE(stored(_prefs->store(), QStringLiteral("access_token")), _auth->accessToken());
        QCOMPARE(stored(processWide.store(), QStringLiteral("email")), std::nullopt);
        QCOMPARE(stored(processWide.store(), QStringLiteral("access_token")), std::nullopt);
    }

    void accountSurvivesRestart()
    {
        const QString email = _newEmail();
        _server.registerUser(email, kPassword, 30);
        QVERIFY(test::await(_auth->login(email, kPassword)));
        const QString token = *_auth->accessToken();
        const QString paidUntil = _auth->paidUntil().value_or(QString());
        QVERIFY(!paidUntil.isEmpty());

        // Next start, server reachable: restored, then refreshed with the stored token.
        _restart(_server.baseUrl());
        // The log is cleared after the restart, so the single /me request counted below is the
        // refresh made by init.
        _server.clearRequests();
        test::await(_auth->init());
        QCOMPARE(_auth->accessToken(), std::optional<QString>(token));
        QCOMPARE(_auth->email(), std::optional<QString>(email));
        QVERIFY(_auth->isPaid());
        QCOMPARE(_auth->paidUntil(), std::optional<QString>(paidUntil));
        QCOMPARE(_meRequests(), 1);
        QCOMPARE(_authHeader(), QStringLiteral("Bearer ") + token);

        // Next start, server unreachable: the stored values stay and the failure is only logged.
        _restart(closedPortUrl());
        test::ConsoleCapture console;
        test::await(_auth->init());
        QVERIFY(_auth->isLoggedIn());
        QCOMPARE(_auth->accessToken(), std::optional<QString>(token));
        QCOMPARE(_auth->email(), std::optional<QString>(email));
        QVERIFY(_auth->isPaid());
        QCOMPARE(_auth->paidUntil(), std::optional<QString>(paidUntil));
        QCOMPARE(_auth->errorMessage(), QString());
        QCOMPARE(console.lines().first(), QStringLiteral("Token is null? false"));
        QVERIFY(console.lines().last().startsWith(QStringLiteral("获取用户信息失败: ")));
        QVERIFY(!console.joined().contains(token));
    }

    void nullPaidUntilKeepsTheStoredDate()
    {
        const QString email = _newEmail();
        _server.registerUser(email, kPassword, 30);
        QVERIFY(test::await(_auth->login(email, kPassword)));
        const auto paidUntil = _auth->paidUntil();
        QVERIFY(paidUntil);

        // /me now answers with paid_until null and is_paid false for the same account.
        _server.fault({{QStringLiteral("method"), QStringLiteral("GET")},
                       {QStringLiteral("path"), QStringLiteral("/api/user/me")},
                       {QStringLiteral("status"), 200},
                       {QStringLiteral("body"), QJsonObject{{QStringLiteral("id"), 1},
                                                            {QStringLiteral("email"), email},
                                                            {QStringLiteral("is_paid"), false},
                                                            {QStringLiteral("paid_until"), QJsonValue::Null}}}});
        QSignalSpy changed(_auth.get(), &AuthProvider::changed);
        test::await(_auth->fetchUserInfo());
        // One change: the in-memory date and paid flag are cleared, but the stored date is kept
        // while the stored is_paid becomes false.
        QCOMPARE(changed.size(), 1);
        QVERIFY(!_auth->paidUntil());
        QVERIFY(!_auth->isPaid());
        QCOMPARE(stored(_prefs->store(), QStringLiteral("paid_until")), paidUntil);
        QCOMPARE(test::await(_prefs->store()->getBool(QStringLiteral("is_paid"))), std::optional<bool>(false));

        // The next restore brings the stored text back.
        test::await(_auth->loadUser());
        QCOMPARE(_auth->paidUntil(), paidUntil);
    }

    void refreshFailureKeepsFields()
    {
        const QString email = _newEmail();
        _server.registerUser(email, kPassword, 30);
        QVERIFY(test::await(_auth->login(email, kPassword)));
        // A 401 on refresh changes nothing in memory and emits no change. The logged text uses the
        // client's status message, not the server's detail.
        _server.fault({{QStringLiteral("path"), QStringLiteral("/api/user/me")},
                       {QStringLiteral("status"), 401},
                       {QStringLiteral("body"), QJsonObject{{QStringLiteral("detail"), QStringLiteral("登录已失效")}}}});
        test::ConsoleCapture console;
        QSignalSpy changed(_auth.get(), &AuthProvider::changed);
        test::await(_auth->fetchUserInfo());
        QCOMPARE(changed.size(), 0);
        QVERIFY(_auth->isPaid());
        QCOMPARE(_auth->email(), std::optional<QString>(email));
        QCOMPARE(console.lines().last(), QStringLiteral("获取用户信息失败: 服务器返回状态码 401"));
    }
};

// Runs under a QCoreApplication with no GUI, which the event loop and the sockets need.
QTEST_GUILESS_MAIN(TestAuthProvider)
#include "tst_auth_provider.moc"
