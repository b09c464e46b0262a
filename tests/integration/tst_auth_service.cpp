// The account endpoints against the backend stand-in: answers, statuses and the texts users read.
#include "await_task.h"
#include "devserver_fixture.h"

#include "models/json_reader.h"
#include "services/api_service.h"
#include "services/auth_service.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>
#include <memory>

using namespace zv;

namespace {
// Password used for every account these tests register.
const QString kPassword = QStringLiteral("secret123");

// The text a user would read, or "<ok>" when the call succeeded.
template <typename T>
QString outcome(QCoro::Task<T> task)
{
    try {
        test::await(std::move(task));
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return QStringLiteral("<ok>");
}

// Picks a free local port and closes it again, so connections to the returned URL fail; used for
// the unreachable-server cases.
QUrl closedPortUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

// Turns a raw body into the JSON value the fault object carries. Empty text gives a null value, an
// object or array is kept as parsed, and anything else becomes a JSON string, such as "Internal
// Server Error".
QJsonValue jsonValue(const QByteArray &text)
{
    if (text.isEmpty())
        return QJsonValue();
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    return QString::fromUtf8(text); // plain text body
}
} // namespace

// Each test gets a new ApiService and an AuthService that holds a raw pointer to it, both built
// against the one server started in initTestCase.
class TestAuthService : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<AuthService> _auth;
    int _userCounter = 0;

    QString _newEmail() { return QStringLiteral("user%1@zelvory.test").arg(++_userCounter); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void init()
    {
        _server.clearFaults();
        _server.clearRequests();
        _api = std::make_unique<ApiService>();
        _api->init(_server.baseUrl());
        _auth = std::make_unique<AuthService>(_api.get());
    }

    void loginAndRegisterSucceed()
    {
        const QString email = _newEmail();
        const TokenResponse reg = test::await(_auth->registerUser(email, kPassword)); // 201
        QVERIFY(!reg.accessToken.isEmpty());
        QCOMPARE(reg.email, email);
        // The login below reports 30 days, matching the default expiry.
        QVERIFY(reg.userId > 0);

        const TokenResponse login = test::await(_auth->login(email, kPassword)); // 200
        QVERIFY(!login.accessToken.isEmpty());
        QCOMPARE(login.email, email);
        QCOMPARE(login.expiresInDays, 30);

        // The body carries exactly the two fields, as given.
        const QJsonArray log = _server.requests();
        QCOMPARE(log.size(), 2);
        for (const auto &entry : log) {
            const QJsonObject body = entry.toObject().value(QStringLiteral("body")).toObject();
            QCOMPARE(body, (QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), kPassword}}));
        }
        QCOMPARE(log[0].toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/api/user/register"));
        QCOMPARE(log[1].toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/api/user/login"));
    }

    void serverRefusalsShowTheServersDetail()
    {
        const QString email = _newEmail();
        test::await(_auth->registerUser(email, kPassword));
        // The server's own wording, with nothing in front of it.
        const QString wrongPassword = _server.request("POST", QStringLiteral("/api/user/login"),
                                                      QJsonObject{{QStringLiteral("email"), email},
                                                                  {QStringLiteral("password"), QStringLiteral("nope1234")}})
                                          .body.toObject().value(QStringLiteral("detail")).toString();
        QVERIFY(!wrongPassword.isEmpty());
        QCOMPARE(outcome(_auth->login(email, QStringLiteral("nope1234"))), wrongPassword);
        // A second registration of the same email is refused as a duplicate.
        QCOMPARE(outcome(_auth->registerUser(email, kPassword)), QStringLiteral("该邮箱已被注册"));
    }

    // Worked cases from the rows: login succeeds only on 200 and register on 200 or 201. A success
    // status with no usable token gives the operation's prefix plus the detail or the
    // unknown-error text. Error statuses show a string detail alone, the msg of the first entry of
    // a detail list, or the generic network text when there is no detail. The /me call ignores the
    // detail.
    void answersAreMapped_data()
    {
        QTest::addColumn<QString>("op"); // login | register | me
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");

        QTest::newRow("login 201 no detail") << "login" << 201 << QByteArray(R"({"access_token":"t"})") << "登录失败: 未知错误";
        QTest::newRow("login 202 detail") << "login" << 202 << QByteArray(R"({"detail":"稍后再试"})") << "登录失败: 稍后再试";
        QTest::newRow("register 202") << "register" << 202 << QByteArray(R"({})") << "注册失败: 未知错误";
        QTest::newRow("register 200") << "register" << 200 << QByteArray(R"({"access_token":"tok","email":"x@y.cn"})") << "<ok>";
        QTest::newRow("login 200 no token") << "login" << 200 << QByteArray(R"({"email":"x@y.cn"})") << "登录失败: 未知错误";
        QTest::newRow("login 200 empty token") << "login" << 200 << QByteArray(R"({"access_token":""})") << "登录失败: 未知错误";
        QTest::newRow("register 201 no token") << "register" << 201 << QByteArray(R"({"access_token":null})") << "注册失败: 未知错误";
        QTest::newRow("login 401 detail") << "login" << 401 << QByteArray(R"({"detail":"邮箱或密码错误"})") << "邮箱或密码错误";
        QTest::newRow("register 422 detail list")
            << "register" << 422
            << QByteArray(R"({"detail":[{"loc":["body","email"],"msg":"value is not a valid email address","type":"value_error"}]})")
            << "value is not a valid email address";
        QTest::newRow("login 500 text body") << "login" << 500 << QByteArray("Internal Server Error") << "网络错误";
        QTest::newRow("login 400 no detail") << "login" << 400 << QByteArray(R"({"error":"x"})") << "网络错误";
        QTest::newRow("me 204") << "me" << 204 << QByteArray() << "获取用户信息失败";
        QTest::newRow("me 401 uses the client's message") << "me" << 401 << QByteArray(R"({"detail":"无效的凭证"})") << "服务器返回状态码 401";
    }
    void answersAreMapped()
    {
        QFETCH(QString, op);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // For example, op "register" maps to /api/user/register.
        const QString path = op == QLatin1String("me") ? QStringLiteral("/api/user/me") : QStringLiteral("/api/user/") + op;
        QJsonObject fault{{QStringLiteral("path"), path}, {QStringLiteral("status"), status}};
        // An empty body is left out of the fault entirely, as with "me 204".
        if (!body.isEmpty())
            fault.insert(QStringLiteral("body"), jsonValue(body));
        _server.fault(fault);
        QString result;
        if (op == QLatin1String("login"))
            result = outcome(_auth->login(QStringLiteral("a@b.cn"), kPassword));
        else if (op == QLatin1String("register"))
            result = outcome(_auth->registerUser(QStringLiteral("a@b.cn"), kPassword));
        else
            result = outcome(_auth->getUserInfo(QStringLiteral("whatever")));
        QCOMPARE(result, expected);
    }

    // Each row has one field of the wrong JSON type: "7" as text, 12 as a number, "yes" for a
    // boolean and 1.5 for an integer.
    void wrongTypedFieldPassesThrough_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("login user_id text") << "login" << QByteArray(R"({"access_token":"t","user_id":"7"})");
        QTest::newRow("register token number") << "register" << QByteArray(R"({"access_token":12})");
        QTest::newRow("me is_paid text") << "me" << QByteArray(R"({"email":"a@b.cn","is_paid":"yes"})");
        QTest::newRow("me id fractional") << "me" << QByteArray(R"({"id":1.5})");
    }
    // These errors reach the caller as json::FormatError and are not mapped to user text.
    void wrongTypedFieldPassesThrough()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, body);
        const QString path = op == QLatin1String("me") ? QStringLiteral("/api/user/me") : QStringLiteral("/api/user/") + op;
        _server.fault({{QStringLiteral("path"), path}, {QStringLiteral("status"), 200}, {QStringLiteral("body"), jsonValue(body)}});
        if (op == QLatin1String("login"))
            QVERIFY_THROWS_EXCEPTION(json::FormatError, test::await(_auth->login(QStringLiteral("a@b.cn"), kPassword)));
        else if (op == QLatin1String("register"))
            QVERIFY_THROWS_EXCEPTION(json::FormatError, test::await(_auth->registerUser(QStringLiteral("a@b.cn"), kPassword)));
        else
            QVERIFY_THROWS_EXCEPTION(json::FormatError, test::await(_auth->getUserInfo(QStringLiteral("t"))));
    }

    void userInfoUsesTheGivenToken()
    {
        const QString email = _newEmail();
        // registerUser with 30 returns a token for a paid account.
        const QString token = _server.registerUser(email, kPassword, 30);
        // A stale default header shows that getUserInfo sends its own argument, not the client's
        // default header.
        _api->httpClient()->setDefaultHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer stale"));
        _server.clearRequests();
        const UserInfoResponse info = test::await(_auth->getUserInfo(token));
        QCOMPARE(info.email, email);
        QVERIFY(info.isPaid);
        QVERIFY(info.paidUntil && !info.paidUntil->isEmpty());
        QVERIFY(info.id > 0);
        const QJsonObject entry = _server.requests().last().toObject();
        QCOMPARE(entry.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
        QCOMPARE(entry.value(QStringLiteral("headers")).toObject().value(QStringLiteral("authorization")).toString(),
                 QStringLiteral("Bearer ") + token);

        // Without a membership the date is absent, not empty text.
        const UserInfoResponse free = test::await(_auth->getUserInfo(_server.registerUser(_newEmail(), kPassword)));
        QVERIFY(!free.isPaid);
        QVERIFY(!free.paidUntil);
    }

    void unreachableServer()
    {
        // Login and register map a failed connection to the network text. getUserInfo keeps the
        // client's own message, so only its presence and its difference from that text are
        // checked.
        _api->init(closedPortUrl());
        QCOMPARE(outcome(_auth->login(QStringLiteral("a@b.cn"), kPassword)), QStringLiteral("网络连接失败，请检查网络"));
        QCOMPARE(outcome(_auth->registerUser(QStringLiteral("a@b.cn"), kPassword)), QStringLiteral("网络连接失败，请检查网络"));
        // The user data shows the client's own message.
        const QString me = outcome(_auth->getUserInfo(QStringLiteral("t")));
        QVERIFY(!me.isEmpty());
        QVERIFY(me != QLatin1String("<ok>"));
        QVERIFY(me != QLatin1String("网络连接失败，请检查网络"));
    }

    void silentServerTimesOut()
    {
        // With a 300 ms receive timeout and a server that never answers, the timeout is reported
        // as the same network text.
        _api->httpClient()->setReceiveTimeout(300);
        _server.fault({{QStringLiteral("path"), QStringLiteral("/api/user/login")}, {QStringLiteral("hang"), true}});
        QCOMPARE(outcome(_auth->login(QStringLiteral("a@b.cn"), kPassword)), QStringLiteral("网络连接失败，请检查网络"));
    }
};

// Runs under a QCoreApplication with no GUI, which the awaited network tasks need.
QTEST_GUILESS_MAIN(TestAuthService)
#include "tst_auth_service.moc"
