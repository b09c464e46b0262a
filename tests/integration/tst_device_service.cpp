// Device session endpoints and the device name, against the stand-in.
#include "await_task.h"
#include "devserver_fixture.h"
#include "models/json_reader.h"
#include "platform/clock.h"
#include "services/api_service.h"
#include "services/device_service.h"
#include "test_prefs.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

using namespace zv;

// Drives DeviceService against a local DevServer; init() gives each test a fresh server state,
// clock, preference store and authenticated ApiService, so rows of the data-driven tests never see
// each other's devices or names.
class TestDeviceService : public QObject
{
    Q_OBJECT

    test::DevServer server;
    // Rebuilt for every test; service keeps raw pointers into api and prefs, so cleanup() destroys
    // them in reverse order.
    std::unique_ptr<test::TestPrefs> prefs;
    std::unique_ptr<ApiService> api;
    std::unique_ptr<DeviceService> service;

    // What a call raised: the text a user reads, the HTTP status (0 for other failures).
    template<typename T>
    static std::pair<QString, int> failure(QCoro::Task<T> task)
    {
        try {
            test::await(std::move(task));
        } catch (const HttpError &e) {
            return {e.message, e.statusCode()};
        } catch (const std::exception &e) {
            return {errorText(e), 0};
        }
        // A task that finishes normally yields a marker with -1, a status no failure returns, so
        // renewalAnswers can tell success from a non-HTTP failure (0).
        return {QStringLiteral("<succeeded>"), -1};
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(server.start()); }

    void init()
    {
        // Resets the server and the clock so a registered device or fixed time from the previous
        // test does not carry over.
        server.reset();
        Clock::reset();
        prefs = std::make_unique<test::TestPrefs>();
        api = std::make_unique<ApiService>();
        api->setPreferenceStore(prefs->store());
        api->init(server.baseUrl());
        const QString token = server.registerUser(QStringLiteral("dev@test.cn"), QStringLiteral("secret123"), 30);
        QVERIFY(!token.isEmpty());
        // Awaited so every request below carries the token; registrationFromTheStandIn checks the
        // Bearer header it produces.
        test::await(api->setToken(token));
        service = std::make_unique<DeviceService>(api.get(), prefs->store());
    }

    void cleanup()
    {
        // Destroyed in reverse of creation, service first, since it holds pointers into api and
        // prefs; the clock is reset so a fixed time never reaches the next test's init.
        service.reset();
        api.reset();
        prefs.reset();
        Clock::reset();
    }

    void deviceNameIsMadeOnceAndKept()
    {
        // With the clock fixed at 1712345678901 ms the expected name is "Windows-" plus the last
        // five digits, 78901.
        Clock::setFixed(QDateTime::fromMSecsSinceEpoch(1712345678901));
        const QString name = test::await(service->getDeviceName());
        QCOMPARE(name, QStringLiteral("Windows-78901"));
        // Advancing 1234 ms would give 80135, yet the second call returns the first name: once
        // made, the name is read back from the store.
        Clock::advance(1234);
        QCOMPARE(test::await(service->getDeviceName()), name);
        QCOMPARE(test::await(prefs->store()->getString(QStringLiteral("device_name"))), std::optional<QString>(name));

        // Removed (or stored empty): a new one from the clock of that moment.
        test::await(prefs->store()->remove(QStringLiteral("device_name")));
        // After removal the name is made again from the advanced clock: 1712345678901 + 1234 =
        // 1712345680135, giving 80135.
        QCOMPARE(test::await(service->getDeviceName()), QStringLiteral("Windows-80135"));
        test::await(prefs->store()->setString(QStringLiteral("device_name"), QString()));
        // The expected 00042 shows the digits are zero-padded to five, and that an empty stored
        // string counts as no name.
        Clock::reset();
        Clock::setFixed(QDateTime::fromMSecsSinceEpoch(1712345600042));
        QCOMPARE(test::await(service->getDeviceName()), QStringLiteral("Windows-00042"));
    }

    void liveNamesHaveFiveDigits()
    {
        // With the live clock the digits can't be predicted, so only the shape is checked.
        QVERIFY(QRegularExpression(QStringLiteral("^Windows-\\d{5}$")).match(test::await(service->getDeviceName())).hasMatch());
    }

    void registrationFromTheStandIn()
    {
        // No fault is set here, so this is the server's own answer.
        const DeviceRegisterResponse r = test::await(service->registerDevice(QStringLiteral("Windows-12345")));
        QVERIFY(r.deviceId > 0);
        QCOMPARE(r.ipAddress, QStringLiteral("10.66.0.2"));
        QVERIFY(r.config.contains(QStringLiteral("[Interface]")));
        // Exactly one POST is logged, with the name as the only body field and a Bearer
        // authorization header from the token set in init().
        const QJsonArray sent = server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/register"));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].toObject().value(QStringLiteral("body")).toObject(),
                 (QJsonObject{{QStringLiteral("device_name"), QStringLiteral("Windows-12345")}}));
        QVERIFY(sent[0].toObject().value(QStringLiteral("headers")).toObject().value(QStringLiteral("authorization"))
                    .toString().startsWith(QStringLiteral("Bearer ")));
    }

    void registrationAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<qint64>("deviceId"); // -1: fails
        QTest::addColumn<QString>("text");    // ip address on success, failure text otherwise
        QTest::addColumn<int>("httpStatus");  // status of an HTTP client error, 0 for others
        // A complete success body, sent with status 201 to show it is accepted like 200.
        const QJsonObject full{{"device_id", 9}, {"device_name", "Windows-1"}, {"ip_address", "10.66.0.9"},
                               {"config", "[Interface]\n"}, {"private_key", "k"}};
        QTest::newRow("201 like 200") << 201 << QJsonValue(full) << qint64(9) << "10.66.0.9" << 0;
        // Absent or null fields don't fail: deviceId reads as 0 and the ip address as empty.
        QTest::newRow("keys absent") << 200 << QJsonValue(QJsonObject{}) << qint64(0) << "" << 0;
        QTest::newRow("nulls") << 200 << QJsonValue(QJsonObject{{"device_id", QJsonValue::Null}, {"config", QJsonValue::Null}})
                               << qint64(0) << "" << 0;
        // A 202 fails with status 0, not as an HTTP error; its detail is appended to the failure
        // prefix, or a fixed fallback text when detail is missing.
        QTest::newRow("202 with detail") << 202 << QJsonValue(QJsonObject{{"detail", "排队中"}}) << qint64(-1)
                                         << "设备注册失败: 排队中" << 0;
        QTest::newRow("202 empty object") << 202 << QJsonValue(QJsonObject{}) << qint64(-1) << "设备注册失败: 未知错误" << 0;
        // Wrong value types and a non-object body fail with a format text naming the field, also
        // with status 0.
        QTest::newRow("device_id as text") << 200 << QJsonValue(QJsonObject{{"device_id", "9"}}) << qint64(-1)
                                           << "数据格式错误: 字段 \"device_id\" 应为整数" << 0;
        QTest::newRow("private_key as number") << 200 << QJsonValue(QJsonObject{{"private_key", 5}}) << qint64(-1)
                                               << "数据格式错误: 字段 \"private_key\" 应为文本" << 0;
        QTest::newRow("not an object") << 200 << QJsonValue(QJsonArray{1}) << qint64(-1)
                                       << "数据格式错误: response 不是 JSON 对象" << 0;
        // The 403 reaches the caller as an HttpError with its status and the client's generic
        // text; the body's detail is not used.
        QTest::newRow("403 passes unchanged") << 403 << QJsonValue(QJsonObject{{"detail", "x"}}) << qint64(-1)
                                              << "服务器返回状态码 403" << 403;
    }
    void registrationAnswers()
    {
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(qint64, deviceId);
        QFETCH(QString, text);
        QFETCH(int, httpStatus);
        // Replaces the server's answer to POST /api/device/register with this row's status and
        // body.
        server.fault({{"method", "POST"}, {"path", "/api/device/register"}, {"status", status}, {"body", body}});
        // A non-negative deviceId marks a success row, whose text column then holds the expected
        // ip address.
        if (deviceId >= 0) {
            const DeviceRegisterResponse r = test::await(service->registerDevice(QStringLiteral("Windows-1")));
            QCOMPARE(r.deviceId, deviceId);
            QCOMPARE(r.ipAddress, text);
        } else {
            const auto [message, code] = failure(service->registerDevice(QStringLiteral("Windows-1")));
            QCOMPARE(message, text);
            QCOMPARE(code, httpStatus);
        }
    }

    void renewalAnswers_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // empty: the stand-in's own answer
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("text");      // "" on success
        QTest::addColumn<int>("httpStatus");
        QTest::newRow("200") << QJsonObject{} << true << "" << 0;
        QTest::newRow("204") << QJsonObject{{"status", 204}} << true << "设备失效" << 0;
        QTest::newRow("200 without body") << QJsonObject{{"status", 200}, {"body", ""}} << true << "设备失效" << 0;
        QTest::newRow("202") << QJsonObject{{"status", 202}, {"body", QJsonObject{}}} << true << "设备失效" << 0;
        QTest::newRow("wrong kind inside") << QJsonObject{{"status", 200}, {"body", QJsonObject{{"renewed_at", 5}}}}
                                           << true << "设备失效" << 0;
        QTest::newRow("404 when the session is gone") << QJsonObject{} << false << "服务器返回状态码 404" << 404;
    }
    void renewalAnswers()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, registered);
        QFETCH(QString, text);
        QFETCH(int, httpStatus);
        // Without a registration the server has no session for this name, which gives the 404 row.
        if (registered)
            test::await(service->registerDevice(QStringLiteral("Windows-22222")));
        // An empty fault leaves the server's own answer; otherwise only the path is added, and the
        // row supplies status and body.
        if (!fault.isEmpty()) {
            fault.insert(QStringLiteral("path"), QStringLiteral("/api/device/renew"));
            server.fault(fault);
        }
        test::ConsoleCapture console;
        const auto [message, code] = failure(service->renewDevice(QStringLiteral("Windows-22222")));
        // On success failure() gives "<succeeded>" and -1; every failing row but the 404 expects
        // status 0, so odd success statuses and bad bodies are not HTTP errors.
        QCOMPARE(message, text.isEmpty() ? QStringLiteral("<succeeded>") : text);
        QCOMPARE(code, text.isEmpty() ? -1 : httpStatus);
        // The log line is checked on every row, including the failing ones.
        QVERIFY(console.lines().contains(QStringLiteral("📤 请求刷新设备: deviceName=Windows-22222")));
        const QJsonArray sent = server.requests(QStringLiteral("POST"), QStringLiteral("/api/device/renew"));
        // Exactly one renew POST, with the device name as the only body field, whether or not its
        // answer was accepted.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].toObject().value(QStringLiteral("body")).toObject(),
                 (QJsonObject{{QStringLiteral("device_name"), QStringLiteral("Windows-22222")}}));
    }

    void deletionSendsTheIdWithoutBody()
    {
        const DeviceRegisterResponse r = test::await(service->registerDevice(QStringLiteral("Windows-33333")));
        // Deletes by the id the server assigned at registration, not by name.
        test::await(service->deleteDevice(r.deviceId));
        const QJsonArray sent = server.requests(QStringLiteral("DELETE"), QStringLiteral("/api/device/%1").arg(r.deviceId));
        QCOMPARE(sent.size(), 1);
        // The recorded body is null: the DELETE carries no body.
        QVERIFY(sent[0].toObject().value(QStringLiteral("body")).isNull());
        // Deleting the only device also leaves the server's peer list empty.
        QVERIFY(server.wg().value(QStringLiteral("peers")).toArray().isEmpty());

        // Id 7 is not this account's: the HTTP client's own message.
        const auto [message, code] = failure(service->deleteDevice(7));
        // The 404 keeps the HTTP client's text but arrives with status 0, so failure() took the
        // std::exception branch.
        QCOMPARE(message, QStringLiteral("服务器返回状态码 404"));
        QCOMPARE(code, 0); // no longer an HTTP client error: a text for the caller's log
        // The request still reached the server exactly once; the failure comes from its answer.
        QCOMPARE(server.requests(QStringLiteral("DELETE"), QStringLiteral("/api/device/7")).size(), 1);
    }
};

// No GUI application is needed; the awaited tasks only need an event loop.
QTEST_GUILESS_MAIN(TestDeviceService)
#include "tst_device_service.moc"
