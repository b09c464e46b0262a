/*
 * Drives the register screen end to end through one shared UI session against the development
 * server, clicking and typing into items found by object name and checking what the screen shows
 * and which requests reach the server. openRegister gives each test a newly pushed screen, and
 * init clears server faults and recorded requests so results from one test do not carry into the
 * next. The screen opens in login mode and switches between login and registration through its
 * mode link. authRequests, barText and barTone read the outcome from the server's request log and
 * from the message bar.
 */
#include "providers/auth_provider.h"
#include "ui_session.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
const QString kInvalidEmail = QStringLiteral("请输入有效的邮箱地址（如 user@example.com）");
const QString kKnownEmail = QStringLiteral("known@example.com");
const QString kKnownPassword = QStringLiteral("right-pass");
} // namespace

class TestRegisterScreen : public QObject
{
    Q_OBJECT

private:
    DevServer _server;
    // One session and one shell serve every test; it is created in initTestCase and ended in
    // cleanupTestCase.
    std::unique_ptr<UiSession> _session;
    QuickDriver &d() { return _session->driver(); }

    void openRegister()
    {
        // A screen left open by an earlier test is closed through its back button first, so the
        // newly pushed one starts with empty fields and no errors shown.
        if (d().find(QStringLiteral("registerScreen"))) {
            QVERIFY(_session->waitNavigatorIdle());
            QVERIFY(d().click(QStringLiteral("registerBackButton")));
            QVERIFY(d().waitGone(QStringLiteral("registerScreen")));
        }
        _session->call("pushRoute", {QStringLiteral("/register"), QVariant()});
        QVERIFY(d().waitFor(QStringLiteral("registerScreen")));
        // Waiting for the navigator to go idle lets the push animation finish before typing, so
        // input reaches the settled screen.
        QVERIFY(_session->waitNavigatorIdle());
        QVERIFY(d().waitFor(QStringLiteral("registerEmailField")));
    }

    QStringList authRequests()
    {
        QStringList out;
        // Only paths starting with the login or register prefix count, in the order the server
        // recorded them; because init clears the log, the list covers the current test only.
        for (const QJsonValue &r : _server.requests()) {
            const QString path = r[QStringLiteral("path")].toString();
            if (path.startsWith(QStringLiteral("/api/user/login")) || path.startsWith(QStringLiteral("/api/user/register")))
                out << path;
        }
        return out;
    }

    QString barText() { return d().text(QStringLiteral("messageBarText")); }
    QString barTone() { return d().find(QStringLiteral("messageBar"), false)->property("tone").toString(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        // The known account exists before any screen opens, so the login tests can succeed with
        // kKnownPassword and fail with any other password.
        QVERIFY(!_server.registerUser(kKnownEmail, kKnownPassword).isEmpty());
        _session = std::make_unique<UiSession>(&_server);
        // 390 by 844 is the reference size, at which scaleFollowsTheWindow expects a scale of
        // exactly 1.0.
        QVERIFY(_session->start(390, 844));
    }
    void cleanupTestCase() { _session.reset(); }
    void init()
    {
        // The delay fault from spinnerWhileLoadingAndModeSwitchDuringLogin would otherwise slow
        // every later login.
        _server.clearFaults();
        _server.clearRequests();
    }

    void validation_data()
    {
        // Each step replaces the field's text, so the steps "x" then "" leave the field empty
        // after it has been touched.
        QTest::addColumn<QStringList>("emailSteps");
        QTest::addColumn<QStringList>("passwordSteps");
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("passwordError");
        const QString ok = QStringLiteral("user@example.com");
        // Touching the e-mail field alone is enough to show the password error as well.
        QTest::newRow("first e-mail character shows the untouched password's error")
            << QStringList{"a"} << QStringList{} << kInvalidEmail << "请输入密码";
        QTest::newRow("both emptied again") << QStringList{"x", ""} << QStringList{"y", ""} << "请输入邮箱" << "请输入密码";
        // These rows show that the e-mail is checked as typed, without trimming, and that it needs
        // an ending of at least two letters.
        QTest::newRow("one-letter ending") << QStringList{"user@example.c"} << QStringList{"abcd"} << kInvalidEmail << "";
        QTest::newRow("leading space") << QStringList{" user@example.com"} << QStringList{"abcd"} << kInvalidEmail << "";
        QTest::newRow("trailing space") << QStringList{"user@example.com "} << QStringList{"abcd"} << kInvalidEmail << "";
        QTest::newRow("dots and two-letter ending") << QStringList{"first.last@mail.co"} << QStringList{"abcd"} << "" << "";
        // The password bounds are inclusive: 4 and 50 characters pass, while 3 and 51 fail with
        // their own messages.
        QTest::newRow("password 3") << QStringList{ok} << QStringList{"abc"} << "" << "密码至少4位";
        QTest::newRow("password 4") << QStringList{ok} << QStringList{"abcd"} << "" << "";
        QTest::newRow("password 50") << QStringList{ok} << QStringList{QString(50, u'x')} << "" << "";
        QTest::newRow("password 51") << QStringList{ok} << QStringList{QString(51, u'x')} << "" << "密码不能超过50位";
        QTest::newRow("password of four spaces") << QStringList{ok} << QStringList{"    "} << "" << "";
    }
    void validation()
    {
        QFETCH(QStringList, emailSteps);
        QFETCH(QStringList, passwordSteps);
        QFETCH(QString, emailError);
        QFETCH(QString, passwordError);
        openRegister();
        // Nothing is shown before the first change.
        QVERIFY(!d().exists(QStringLiteral("registerEmailError")));
        QVERIFY(!d().exists(QStringLiteral("registerPasswordError")));
        for (const QString &text : emailSteps)
            QVERIFY(d().type(QStringLiteral("registerEmailField"), text));
        for (const QString &text : passwordSteps)
            QVERIFY(d().type(QStringLiteral("registerPasswordField"), text));
        QCOMPARE(d().exists(QStringLiteral("registerEmailError")) ? d().text(QStringLiteral("registerEmailError")) : QString(),
                 emailError);
        QCOMPARE(d().exists(QStringLiteral("registerPasswordError")) ? d().text(QStringLiteral("registerPasswordError"))
                                                                     : QString(),
                 passwordError);
        // A submit click on invalid input must leave no request in the log after 100 ms, and the
        // label must still be showing rather than the spinner.
        if (!emailError.isEmpty() || !passwordError.isEmpty()) {
            // Invalid input sends nothing.
            QVERIFY(d().click(QStringLiteral("registerSubmitButton")));
            QTest::qWait(100);
            QCOMPARE(authRequests(), QStringList());
            QVERIFY(d().exists(QStringLiteral("registerSubmitLabel")));
        }
    }

    // The four spaces pass the length check on screen, but the request body carries an empty
    // password, and the server's rejection turns the bar to the error tone.
    void fourSpacesAreSentAsTheEmptyText()
    {
        openRegister();
        QVERIFY(d().type(QStringLiteral("registerEmailField"), QStringLiteral("  spaces@example.com")));
        QVERIFY(d().type(QStringLiteral("registerPasswordField"), QStringLiteral("    ")));
        // The leading spaces make the e-mail invalid: fix it, the password stays four spaces.
        QVERIFY(d().type(QStringLiteral("registerEmailField"), QStringLiteral("spaces@example.com")));
        QVERIFY(d().click(QStringLiteral("registerSubmitButton")));
        QTRY_COMPARE(authRequests(), QStringList{QStringLiteral("/api/user/login")});
        // The login request is the last one recorded, so its body holds the texts that were sent.
        const QJsonObject body = _server.requests().last()[QStringLiteral("body")].toObject();
        QCOMPARE(body[QStringLiteral("email")].toString(), QStringLiteral("spaces@example.com"));
        QCOMPARE(body[QStringLiteral("password")].toString(), QString());
        QTRY_COMPARE(barTone(), QStringLiteral("error"));
    }

    // After a failed login the screen stays open with both texts kept, and it becomes ready to
    // submit again once the label returns and the button is enabled.
    void wrongPasswordShowsDetailAndKeepsTexts()
    {
        openRegister();
        QVERIFY(d().type(QStringLiteral("registerEmailField"), kKnownEmail));
        QVERIFY(d().type(QStringLiteral("registerPasswordField"), QStringLiteral("wrong-pass")));
        QVERIFY(d().click(QStringLiteral("registerSubmitButton")));
        QTRY_COMPARE(barText(), QStringLiteral("邮箱或密码错误"));
        QCOMPARE(barTone(), QStringLiteral("error"));
        QVERIFY(d().exists(QStringLiteral("registerScreen")));
        QCOMPARE(d().text(QStringLiteral("registerEmailField")), kKnownEmail);
        QCOMPARE(d().text(QStringLiteral("registerPasswordField")), QStringLiteral("wrong-pass"));
        QTRY_VERIFY(d().exists(QStringLiteral("registerSubmitLabel")));
        QVERIFY(d().find(QStringLiteral("registerSubmitButton"))->isEnabled());
    }

    void eyeTogglesThePassword()
    {
        openRegister();
        QQuickItem *field = d().find(QStringLiteral("registerPasswordField"));
        QCOMPARE(field->property("echoMode").toInt(), 2); // Password
        QVERIFY(d().click(QStringLiteral("registerEyeButton")));
        QTRY_COMPARE(field->property("echoMode").toInt(), 0); // Normal
        QVERIFY(d().click(QStringLiteral("registerEyeButton")));
        QTRY_COMPARE(field->property("echoMode").toInt(), 2);
    }

    // The screen opens in login mode with a subtitle; switching modes hides the subtitle and
    // changes the title, label and link, but the typed e-mail and its error stay.
    void modeLinkSwitchesAndKeepsTexts()
    {
        openRegister();
        QCOMPARE(d().text(QStringLiteral("registerTitle")), QStringLiteral("登录"));
        QCOMPARE(d().text(QStringLiteral("registerSubtitle")), QStringLiteral("已有账号，直接登录"));
        QVERIFY2(d().allText().contains(QStringLiteral("还没有账号？")), qPrintable(d().allText()));
        QVERIFY(d().type(QStringLiteral("registerEmailField"), QStringLiteral("bad")));
        QVERIFY(d().click(QStringLiteral("registerModeLink")));
        QTRY_COMPARE(d().text(QStringLiteral("registerTitle")), QStringLiteral("注册"));
        QVERIFY(!d().exists(QStringLiteral("registerSubtitle")));
        QCOMPARE(d().text(QStringLiteral("registerSubmitLabel")), QStringLiteral("注册"));
        QCOMPARE(d().text(QStringLiteral("registerModeLink")), QStringLiteral("去登录"));
        QVERIFY(d().allText().contains(QStringLiteral("已有账号？")));
        QCOMPARE(d().text(QStringLiteral("registerEmailField")), QStringLiteral("bad"));
        QCOMPARE(d().text(QStringLiteral("registerEmailError")), kInvalidEmail);
    }

    // The scale is the mean of the width and height ratios to 390 by 844; for 800 by 600 that is
    // (2.051 + 0.711) / 2, about 1.381, so the 52-unit submit button becomes about 71.8 pixels
    // high.
    void scaleFollowsTheWindow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("s");
        QTest::newRow("reference") << 390 << 844 << 1.0;
        QTest::newRow("desktop") << 800 << 600 << (800.0 / 390 + 600.0 / 844) / 2;
    }
    void scaleFollowsTheWindow()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(double, s);
        openRegister();
        d().resize(width, height);
        QTRY_COMPARE(d().find(QStringLiteral("registerScreen"))->property("s").toDouble(), s);
        QCOMPARE(d().find(QStringLiteral("registerSubmitButton"))->height(), 52 * s);
        // The window goes back to the reference size so later tests see a scale of 1.0.
        d().resize(390, 844);
    }

    // Switching the mode while a login runs: the confirmation follows the mode at that moment.
    void spinnerWhileLoadingAndModeSwitchDuringLogin()
    {
        // The 1.5 second delay keeps the login in flight long enough to check the loading state
        // and to switch modes before the reply arrives.
        _server.fault({{"method", "POST"}, {"path", "/api/user/login"}, {"delay_ms", 1500}});
        openRegister();
        QVERIFY(d().type(QStringLiteral("registerEmailField"), kKnownEmail));
        QVERIFY(d().type(QStringLiteral("registerPasswordField"), kKnownPassword));
        QVERIFY(d().click(QStringLiteral("registerSubmitButton")));
        QVERIFY(d().waitFor(QStringLiteral("registerSpinner")));
        QVERIFY(!d().exists(QStringLiteral("registerSubmitLabel")));
        QVERIFY(!d().find(QStringLiteral("registerSubmitButton"))->isEnabled());
        // The mode link still works while the submit button is disabled; the request already sent
        // stays a login, but the success text shown follows the registration mode.
        QVERIFY(d().click(QStringLiteral("registerModeLink")));
        QVERIFY(d().waitGone(QStringLiteral("registerScreen"), 10000));
        QTRY_COMPARE(barText(), QStringLiteral("注册成功"));
        QCOMPARE(authRequests(), QStringList{QStringLiteral("/api/user/login")});
    }

    void successClosesShowsGreenBarAndClearsDeviceKeys()
    {
        // These keys are seeded with stale values, and a successful login must remove all of them
        // from the preferences.
        const QStringList keys{"vpn_config", "device_id", "vpn_ip", "device_name"};
        // QCoro::waitFor blocks until each write has finished, so every key is stored before the
        // screen opens.
        for (const QString &key : keys)
            QCoro::waitFor(_session->prefs().setString(key, QStringLiteral("old")));
        openRegister();
        QVERIFY(d().type(QStringLiteral("registerEmailField"), kKnownEmail));
        QVERIFY(d().type(QStringLiteral("registerPasswordField"), kKnownPassword));
        QVERIFY(d().click(QStringLiteral("registerSubmitButton")));
        QVERIFY(d().waitGone(QStringLiteral("registerScreen"), 10000));
        QTRY_COMPARE(barText(), QStringLiteral("登录成功"));
        QCOMPARE(barTone(), QStringLiteral("success"));
        for (const QString &key : keys)
            QVERIFY2(!_session->prefString(key).has_value(), qPrintable(key));
        QVERIFY(_session->shell().authProvider()->isLoggedIn());
        QCOMPARE(_session->shell().authProvider()->emailText(), kKnownEmail);
    }

    // Registering a new address sends only the register request, and afterwards the shell's auth
    // provider reports that address.
    void registrationCreatesTheAccount()
    {
        openRegister();
        QVERIFY(d().click(QStringLiteral("registerModeLink")));
        QVERIFY(d().type(QStringLiteral("registerEmailField"), QStringLiteral("new.user@example.com")));
        QVERIFY(d().type(QStringLiteral("registerPasswordField"), QStringLiteral("new-pass")));
        QVERIFY(d().click(QStringLiteral("registerSubmitButton")));
        QVERIFY(d().waitGone(QStringLiteral("registerScreen"), 10000));
        QTRY_COMPARE(barText(), QStringLiteral("注册成功"));
        QCOMPARE(authRequests(), QStringList{QStringLiteral("/api/user/register")});
        QCOMPARE(_session->shell().authProvider()->emailText(), QStringLiteral("new.user@example.com"));
    }
};

QTEST_MAIN(TestRegisterScreen)
#include "tst_register_screen.moc"
