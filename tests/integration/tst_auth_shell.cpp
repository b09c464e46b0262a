// Start-up: the shell restores and refreshes the account before the window comes up, and QML
// reads it through the AuthProvider singleton. Needs the keyring (scripts/with-session).
#include "app_boot.h"
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "app/app_shell.h"
#include "providers/auth_provider.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace zv;

class TestAuthShell : public QObject
{
    Q_OBJECT

    test::DevServer _server;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void storedAccountIsReadyBeforeTheWindow()
    {
        const QString email = QStringLiteral("shell@zelvory.test");
        const QString token = _server.registerUser(email, QStringLiteral("secret123"), 30);
        test::TestPrefs prefs;
        test::seedAccount(*prefs.store(), {email, token});
        _server.clearRequests();

        const std::unique_ptr<AppShell> owned = test::makeShell(_server.baseUrl(), prefs.store(), nullptr);
        AppShell &shell = *owned;
        bool readyAtStart = false;
        connect(&shell, &AppShell::started, this, [&] {
            // The user data has been answered before the window exists.
            readyAtStart = shell.authProvider() && shell.authProvider()->isLoggedIn() && shell.authProvider()->isPaid();
        });
        test::await(shell.start());
        QVERIFY(readyAtStart);
        QVERIFY(shell.window());
        QCOMPARE(shell.window()->title(), QStringLiteral("Zelvory VPN"));

        const QJsonArray log = _server.requests();
        // After the first frame the shell's hooks may already have asked for more (pending
        // messages, the channel); the account's request came first and only once.
        int userRequests = 0;
        for (const auto &r : log)
            userRequests += r.toObject().value(QStringLiteral("path")).toString().startsWith(QStringLiteral("/api/user/"));
        QCOMPARE(userRequests, 1);
        QCOMPARE(log[0].toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/api/user/me"));
        QCOMPARE(log[0].toObject().value(QStringLiteral("headers")).toObject().value(QStringLiteral("authorization")).toString(),
                 QStringLiteral("Bearer ") + token);

        QQmlComponent probe(shell.engine());
        probe.setData("import QtQml\nimport Zelvory\nQtObject {\n"
                      "  property string email: AuthProvider.email\n"
                      "  property bool loggedIn: AuthProvider.isLoggedIn\n"
                      "  property bool paid: AuthProvider.isPaid\n"
                      "  property bool hasPaidUntil: AuthProvider.hasPaidUntil\n}",
                      QUrl(QStringLiteral("qrc:/probe.qml")));
        std::unique_ptr<QObject> object(probe.create());
        QVERIFY2(object, qPrintable(probe.errorString()));
        QCOMPARE(object->property("email").toString(), email);
        QVERIFY(object->property("loggedIn").toBool());
        QVERIFY(object->property("paid").toBool());
        QVERIFY(object->property("hasPaidUntil").toBool());

        // The refresh was stored for the next start.
        QCOMPARE(test::await(prefs->getBool(QStringLiteral("is_paid"))), std::optional<bool>(true));
    }
};

QTEST_MAIN(TestAuthShell)
#include "tst_auth_shell.moc"
