// Without a reachable Secret Service credentials stay in memory and never reach the file.
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include <QCoroTask>
#include <QFile>
#include <QTest>

using namespace zv;

class TestPreferenceStoreNoKeyring : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secretKeptInMemoryWithOneWarning()
    {
        test::TestPrefs prefs;
        test::ConsoleCapture console;
        test::await(prefs->setString(QStringLiteral("token"), QStringLiteral("mem-only-secret")));
        test::await(prefs->setString(QStringLiteral("vpn_config"), QStringLiteral("[Interface]\nPrivateKey = abc")));
        test::await(prefs->setString(QStringLiteral("email"), QStringLiteral("x@y.cn")));
        QVERIFY(!prefs->keyringAvailable());
        QCOMPARE(test::await(prefs->getString(QStringLiteral("token"))),
                 std::optional<QString>(QStringLiteral("mem-only-secret")));

        QFile f(prefs.settingsPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("x@y.cn"));
        QVERIFY(!text.contains("mem-only-secret"));
        QVERIFY(!text.contains("PrivateKey"));

        int warnings = 0;
        for (const QString &l : console.lines())
            warnings += l.startsWith(QStringLiteral("⚠️")) ? 1 : 0;
        QCOMPARE(warnings, 1);
        QVERIFY(!console.joined().contains(QStringLiteral("mem-only-secret")));
    }
};

int main(int argc, char **argv)
{
    // No session bus: the keyring cannot be reached.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvory-test-bus");
    QCoreApplication app(argc, argv);
    TestPreferenceStoreNoKeyring t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_preference_store_no_keyring.moc"
