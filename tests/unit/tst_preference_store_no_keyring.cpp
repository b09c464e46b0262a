// Without a reachable Secret Service credentials stay in memory and never reach the file.
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include <QCoroTask>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace zv;

// main points the session bus at an address that does not exist, so every keyring call fails and
// the store has to fall back.
class TestPreferenceStoreNoKeyring : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Of three writes, two are secrets (token, vpn_config) and one is plain (email). Only the
    // email reaches the settings file, yet the token still reads back from memory in the same run.
    void secretKeptInMemoryWithOneWarning()
    {
        test::TestPrefs prefs;
        test::ConsoleCapture console;
        QSignalSpy warned(prefs.store(), &PreferenceStore::keyringWarningChanged);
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

        // Counts the console lines that start with the warning sign. Three writes must give
        // exactly one warning, not one per secret.
        int warnings = 0;
        for (const QString &l : console.lines())
            warnings += l.startsWith(QStringLiteral("⚠️")) ? 1 : 0;
        QCOMPARE(warnings, 1);
        QVERIFY(!console.joined().contains(QStringLiteral("mem-only-secret")));
        // The user is told once, in the app's words.
        QCOMPARE(warned.size(), 1);
        QVERIFY(prefs->keyringWarning().startsWith(QStringLiteral("无法保存登录状态")));
        QVERIFY(prefs->hasUnsavedCredentials());
    }

    // Nothing latches: every later operation that needs the keyring asks it again.
    void laterOperationsAskTheKeyringAgain()
    {
        test::TestPrefs prefs;
        // The hook passes each request on to the real system keyring and only records its kind.
        // The test can then count how often the store asks without changing any answer.
        QList<PreferenceStore::KeyringRequest::Kind> asked;
        prefs->setKeyringCall([&asked](PreferenceStore::KeyringRequest r) -> QCoro::Task<PreferenceStore::KeyringReply> {
            asked << r.kind;
            co_return co_await PreferenceStore::systemKeyring(r);
        });
        test::await(prefs->setString(QStringLiteral("token"), QStringLiteral("t-1")));
        // The first write asks once. The read of a key never stored asks again, so the earlier
        // failure was not cached.
        QCOMPARE(asked.size(), 1);
        QVERIFY(!prefs->keyringAvailable());
        QCOMPARE(test::await(prefs->getString(QStringLiteral("access_token"))), std::nullopt);
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.last(), PreferenceStore::KeyringRequest::Kind::Read);
        test::await(prefs->setString(QStringLiteral("vpn_config"), QStringLiteral("[Interface]")));
        // At least three, because a write may make more than one keyring request.
        QVERIFY(asked.size() >= 3);
        QCOMPARE(asked.last(), PreferenceStore::KeyringRequest::Kind::Write);
        // A token written while the keyring was unreachable is still served from memory.
        QCOMPARE(test::await(prefs->getString(QStringLiteral("token"))), std::optional<QString>(QStringLiteral("t-1")));
    }

    // A removal that cannot reach the keyring is remembered (by name only) for a later start,
    // which then never reads the old entry back.
    void unreachedRemovalIsRemembered()
    {
        test::TestPrefs prefs;
        test::await(prefs->setString(QStringLiteral("vpn_config"), QStringLiteral("[Interface]\nPrivateKey = abc")));
        // The keyring is unreachable, so this removal cannot be carried out there and is put on
        // the pending list.
        test::await(prefs->remove(QStringLiteral("vpn_config")));
        QCOMPARE(test::await(prefs->getString(QStringLiteral("vpn_config"))), std::nullopt);
        {
            QSettings file(prefs.settingsPath(), QSettings::IniFormat);
            // The pending list holds the key's name only; the file still never sees the secret
            // value.
            QCOMPARE(file.value(QStringLiteral("keyring_pending_removals")).toStringList(),
                     QStringList{QStringLiteral("vpn_config")});
        }
        QFile f(prefs.settingsPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("PrivateKey"));

        // The next start: the entry counts as gone, and the removal is still owed.
        PreferenceStore *next = prefs.reopen();
        bool asked = false;
        next->setKeyringCall([&asked](PreferenceStore::KeyringRequest r) -> QCoro::Task<PreferenceStore::KeyringReply> {
            // Flags any Read request, so the test can prove the removed entry is never looked up.
            asked = r.kind == PreferenceStore::KeyringRequest::Kind::Read;
            co_return co_await PreferenceStore::systemKeyring(r);
        });
        // Because its name is on the pending list, the entry reads as gone without consulting the
        // keyring.
        QCOMPARE(test::await(next->getString(QStringLiteral("vpn_config"))), std::nullopt);
        QVERIFY(!asked);
        // A removal still owed counts as unsaved credentials.
        QVERIFY(next->hasUnsavedCredentials());
    }
};

// A custom main sets the variable before the application object exists and before any test runs.
// Every bus connection the store opens then uses the unreachable address.
int main(int argc, char **argv)
{
    // No session bus: the keyring cannot be reached.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvory-test-bus");
    QCoreApplication app(argc, argv);
    TestPreferenceStoreNoKeyring t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_preference_store_no_keyring.moc"
