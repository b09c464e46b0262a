// Preferences against the real Secret Service (run under scripts/with-session).
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include <QCoroTask>
#include <QFile>
#include <QSettings>
#include <QTest>

using namespace zv;

class TestPreferenceStore : public QObject
{
    Q_OBJECT

    static QByteArray fileText(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void plainValuesRoundTripAndSurviveRestart()
    {
        test::TestPrefs prefs;
        test::await(prefs->setString(QStringLiteral("email"), QStringLiteral("a@b.cn")));
        test::await(prefs->setBool(QStringLiteral("is_paid"), true));
        test::await(prefs->setInt(QStringLiteral("device_id"), 4242));
        auto *store = prefs.reopen();
        QCOMPARE(test::await(store->getString(QStringLiteral("email"))), std::optional<QString>(QStringLiteral("a@b.cn")));
        QCOMPARE(test::await(store->getBool(QStringLiteral("is_paid"))), std::optional<bool>(true));
        QCOMPARE(test::await(store->getInt(QStringLiteral("device_id"))), std::optional<qint64>(4242));
        QCOMPARE(test::await(store->getString(QStringLiteral("absent"))), std::nullopt);
        test::await(store->remove(QStringLiteral("email")));
        QCOMPARE(test::await(prefs.reopen()->getString(QStringLiteral("email"))), std::nullopt);
    }

    void credentialsLiveOnlyInTheKeyring_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("access_token") << QStringLiteral("access_token");
        QTest::newRow("token") << QStringLiteral("token");
        QTest::newRow("vpn_config") << QStringLiteral("vpn_config");
    }
    void credentialsLiveOnlyInTheKeyring()
    {
        QFETCH(QString, key);
        test::TestPrefs prefs;
        test::ConsoleCapture console;
        const QString secret = QStringLiteral("s3cr3t-%1-value").arg(key);
        test::await(prefs->setString(key, secret));
        test::await(prefs->setString(QStringLiteral("email"), QStringLiteral("x@y.cn"))); // forces a file
        QVERIFY(prefs->keyringAvailable());
        QVERIFY(!fileText(prefs.settingsPath()).contains(secret.toUtf8()));

        // A new process (new store object) reads it back from the keyring.
        QCOMPARE(test::await(prefs.reopen()->getString(key)), std::optional<QString>(secret));
        test::await(prefs->remove(key));
        QCOMPARE(test::await(prefs.reopen()->getString(key)), std::nullopt);
        QVERIFY(!console.joined().contains(secret));
    }

    void legacyPlainCredentialMovesToTheKeyring()
    {
        test::TestPrefs prefs;
        {
            QSettings legacy(prefs.settingsPath(), QSettings::IniFormat);
            legacy.setValue(QStringLiteral("access_token"), QStringLiteral("legacy-token-123"));
            legacy.setValue(QStringLiteral("email"), QStringLiteral("old@user.cn"));
        }
        auto *store = prefs.reopen();
        QCOMPARE(test::await(store->getString(QStringLiteral("access_token"))),
                 std::optional<QString>(QStringLiteral("legacy-token-123")));
        const QByteArray after = fileText(prefs.settingsPath());
        QVERIFY(!after.contains("legacy-token-123"));
        QVERIFY(after.contains("old@user.cn"));
        // Still there on the next start: it now comes from the keyring.
        QCOMPARE(test::await(prefs.reopen()->getString(QStringLiteral("access_token"))),
                 std::optional<QString>(QStringLiteral("legacy-token-123")));
    }
};

QTEST_GUILESS_MAIN(TestPreferenceStore)
#include "tst_preference_store.moc"
