// Preferences against the real Secret Service (run under scripts/with-session).
#include "release_gate.h"
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace zv;

namespace {
using Request = PreferenceStore::KeyringRequest;
using Reply = PreferenceStore::KeyringReply;

// What the real keyring holds for `key` of `service`, asked directly.
std::optional<QString> inKeyring(const QString &service, const QString &key)
{
    const Reply r = test::await(PreferenceStore::systemKeyring(Request{Request::Kind::Read, service, key, {}}));
    return r.outcome == Reply::Outcome::Ok ? std::optional<QString>(r.value) : std::nullopt;
}

// The real keyring behind a fault: the next `refusals` operations are refused.
struct RefusingKeyring
{
    int refusals = 0;
    int calls = 0;
    PreferenceStore::KeyringCall call()
    {
        return [this](Request r) -> QCoro::Task<Reply> {
            ++calls;
            if (refusals > 0) {
                --refusals;
                co_return Reply{Reply::Outcome::Failed, {}, QStringLiteral("The user dismissed the unlock prompt")};
            }
            co_return co_await PreferenceStore::systemKeyring(r);
        };
    }
};

// A keyring that takes every request and never answers, until released.
struct SilentKeyring
{
    test::ReleaseGate gate;
    int calls = 0;
    PreferenceStore::KeyringCall call()
    {
        return [this](Request) -> QCoro::Task<Reply> {
            ++calls;
            co_await qCoro(&gate, &test::ReleaseGate::released);
            co_return Reply{Reply::Outcome::Failed, {}, QStringLiteral("released")};
        };
    }
    ~SilentKeyring()
    {
        gate.release();
        QTest::qWait(10);
    }
};
} // namespace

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

    // Refused once (a dismissed unlock prompt, a passing D-Bus error): the credential serves this
    // run from memory, the user is told, and the next operation carries it into the keyring.
    void refusedOnceThenCarriedOver()
    {
        test::TestPrefs prefs;
        RefusingKeyring keyring{.refusals = 1};
        prefs->setKeyringCall(keyring.call());
        QSignalSpy warned(prefs.store(), &PreferenceStore::keyringWarningChanged);
        test::ConsoleCapture console;

        test::await(prefs->setString(QStringLiteral("token"), QStringLiteral("tok-refused-once")));
        QVERIFY(!prefs->keyringAvailable());
        QVERIFY(prefs->hasUnsavedCredentials());
        QCOMPARE(warned.size(), 1);
        QVERIFY(prefs->keyringWarning().startsWith(QStringLiteral("无法保存登录状态")));
        QCOMPARE(inKeyring(prefs.service(), QStringLiteral("token")), std::nullopt);

        // A later read answers from memory and carries the credential over behind.
        QCOMPARE(test::await(prefs->getString(QStringLiteral("token"))), std::optional<QString>(QStringLiteral("tok-refused-once")));
        test::await(prefs->settle());
        QVERIFY(prefs->keyringAvailable());
        QCOMPARE(prefs->keyringWarning(), QString());
        QCOMPARE(warned.size(), 2); // and back
        QCOMPARE(inKeyring(prefs.service(), QStringLiteral("token")), std::optional<QString>(QStringLiteral("tok-refused-once")));

        test::await(prefs->setString(QStringLiteral("vpn_config"), QStringLiteral("[Interface]")));
        QVERIFY(prefs->keyringAvailable());
        QVERIFY(!prefs->hasUnsavedCredentials());
        QCOMPARE(keyring.calls, 3);
        QCOMPARE(warned.size(), 2);
        QCOMPARE(test::await(prefs.reopen()->getString(QStringLiteral("vpn_config"))), std::optional<QString>(QStringLiteral("[Interface]")));
        QVERIFY(console.contains(QStringLiteral("✅ 系统钥匙串已恢复")));
        QVERIFY(!fileText(prefs.settingsPath()).contains("tok-refused-once"));
    }

    // A removal the keyring refused is carried out once it answers again: later in the same run,
    // or at the next start. The old configuration (with its private key) does not stay.
    void refusedRemovalIsRetried_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("later in the run") << false;
        QTest::newRow("at the next start") << true;
    }
    void refusedRemovalIsRetried()
    {
        QFETCH(bool, restart);
        test::TestPrefs prefs;
        const QString config = QStringLiteral("[Interface]\nPrivateKey = old-private-key");
        test::await(prefs->setString(QStringLiteral("vpn_config"), config));
        QCOMPARE(inKeyring(prefs.service(), QStringLiteral("vpn_config")), std::optional<QString>(config));

        RefusingKeyring keyring{.refusals = 1};
        prefs->setKeyringCall(keyring.call());
        test::await(prefs->remove(QStringLiteral("vpn_config")));
        QCOMPARE(inKeyring(prefs.service(), QStringLiteral("vpn_config")), std::optional<QString>(config));

        // The next read (in this run, or in the next one) never gets the old entry back, and
        // carries the removal out.
        PreferenceStore *store = restart ? prefs.reopen() : prefs.store();
        QCOMPARE(test::await(store->getString(QStringLiteral("vpn_config"))), std::nullopt);
        test::await(store->settle());
        QCOMPARE(inKeyring(prefs.service(), QStringLiteral("vpn_config")), std::nullopt);
        QCOMPARE(test::await(prefs.reopen()->getString(QStringLiteral("vpn_config"))), std::nullopt);
        QVERIFY(!fileText(prefs.settingsPath()).contains("keyring_pending_removals"));
        QVERIFY(!fileText(prefs.settingsPath()).contains("PrivateKey"));
    }

    // A keyring that never answers holds each operation no longer than the bound; after one
    // silence the store works from memory for a while instead of waiting again.
    void silentKeyringIsBounded_data()
    {
        QTest::addColumn<int>("retryAfterMs");
        QTest::newRow("within the quiet period") << 60000;
        QTest::newRow("after the quiet period") << 0;
    }
    void silentKeyringIsBounded()
    {
        QFETCH(int, retryAfterMs);
        const bool quiet = retryAfterMs > 0;
        test::TestPrefs prefs;
        SilentKeyring keyring;
        prefs->setKeyringCall(keyring.call());
        prefs->setKeyringTimeouts(1000, retryAfterMs);
        QSignalSpy warned(prefs.store(), &PreferenceStore::keyringWarningChanged);

        QElapsedTimer clock;
        clock.start();
        test::await(prefs->setString(QStringLiteral("token"), QStringLiteral("tok-silent")));
        const qint64 firstMs = clock.restart();
        QVERIFY2(firstMs >= 950 && firstMs < 5000, qPrintable(QString::number(firstMs)));
        QVERIFY(!prefs->keyringAvailable());
        QCOMPARE(warned.size(), 1);
        QCOMPARE(test::await(prefs->getString(QStringLiteral("token"))), std::optional<QString>(QStringLiteral("tok-silent")));

        test::await(prefs->setString(QStringLiteral("vpn_config"), QStringLiteral("[Interface]")));
        const qint64 secondMs = clock.elapsed();
        // Quiet: memory only, at once. Otherwise the read and the write each asked again, bounded.
        if (quiet)
            QCOMPARE(keyring.calls, 1);
        else
            QVERIFY(keyring.calls >= 2);
        QVERIFY2(secondMs < (quiet ? 500 : 5000), qPrintable(QString::number(secondMs)));
        QCOMPARE(test::await(prefs->getString(QStringLiteral("vpn_config"))), std::optional<QString>(QStringLiteral("[Interface]")));
        QVERIFY(prefs->hasUnsavedCredentials());
        QCOMPARE(inKeyring(prefs.service(), QStringLiteral("token")), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestPreferenceStore)
#include "tst_preference_store.moc"
