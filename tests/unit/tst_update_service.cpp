/*
 * Unit tests for the update service, run through a test-access helper that reaches its non-public
 * parts. Version comparison and download-progress text are checked row by row from data tables.
 * The storage-permission request runs against a fake that answers from a list and records each
 * prompt. The installed version is read and saved through a preference store in a temporary
 * directory. Every coroutine is driven to completion with QCoro::waitFor, so each check sees a
 * finished result.
 */
#include "devserver_fixture.h"
#include "platform/permissions.h"
#include "platform/preference_store.h"
#include "services/update_service.h"
#include "update_service_access.h"

#include <QTemporaryDir>
#include <QTest>

using namespace zv;

namespace {

// Answers each permission from a table and records the order of the prompts.
class FakePermissions : public Permissions
{
public:
    // Returned by androidApiLevel; each row sets it to choose which permission path the service
    // takes.
    int apiLevel = 0;
    QList<Permission> granted;
    // Appended in call order, so a row can check both which permissions were requested and their
    // sequence.
    QList<Permission> asked;

    QCoro::Task<int> androidApiLevel() override { co_return apiLevel; }
    QCoro::Task<PermissionStatus> request(Permission p) override
    {
        asked << p;
        // Any permission missing from granted is answered Denied, so a row's granted list alone
        // decides every answer.
        co_return granted.contains(p) ? PermissionStatus::Granted : PermissionStatus::Denied;
    }
};

} // namespace

class TestUpdateService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void isNewerVersion_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<bool>("newer");
        QTest::newRow("patch up") << "1.0.2" << "1.0.1" << true;
        QTest::newRow("equal") << "1.0.1" << "1.0.1" << false;
        // 1.1 against 1.0.5: parts compare left to right, and 1 beats 0 at the second part before
        // the length of either side matters.
        QTest::newRow("minor beats longer patch") << "1.1" << "1.0.5" << true;
        // 1.0 against 1.0.1: equal through the shorter length, then the extra part makes installed
        // the larger, so remote is not newer.
        QTest::newRow("shorter equal prefix") << "1.0" << "1.0.1" << false;
        QTest::newRow("longer equal prefix") << "1.0.1.1" << "1.0.1" << true;
        QTest::newRow("numeric not text") << "1.0.10" << "1.0.9" << true;
        QTest::newRow("older") << "1.0.0" << "1.0.1" << false;
        // 2 against 10 is compared as numbers; compared as text, "2" would sort after "1".
        QTest::newRow("major numeric") << "2.0" << "10.0" << false;
        QTest::newRow("leading zeros equal") << "1.01" << "1.1" << false;
        QTest::newRow("leading zeros newer") << "01.0.2" << "1.0.1" << true;
        // Once a suffix makes one side non-numeric, any difference in text counts as newer,
        // whichever side carries the suffix.
        QTest::newRow("suffix differs") << "1.0.1-beta" << "1.0.1" << true;
        QTest::newRow("suffix installed") << "1.0.1" << "1.0.1-beta" << true;
        QTest::newRow("suffix equal") << "1.0.1-beta" << "1.0.1-beta" << false;
        // An empty remote is expected to count as newer than a real version, while two empty
        // strings are equal.
        QTest::newRow("empty remote") << "" << "1.0.1" << true;
        QTest::newRow("empty part") << "1..1" << "1.0.1" << true;
        QTest::newRow("both empty") << "" << "" << false;
        // The parts are twenty digits, beyond the qint64 range, yet the last digit is still
        // expected to decide.
        QTest::newRow("huge parts") << "1.99999999999999999999" << "1.99999999999999999998" << true;
    }

    void isNewerVersion()
    {
        QFETCH(QString, remote);
        QFETCH(QString, installed);
        QFETCH(bool, newer);
        QCOMPARE(UpdateServiceTestAccess::isNewerVersion(remote, installed), newer);
    }

    void formatSpeed_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        // 5242880 bytes is 5 × 1048576 and 10485760 is 10 × 1048576, so each side is divided by
        // 1048576 and printed with one decimal.
        QTest::newRow("half of 10 MB") << qint64(5242880) << qint64(10485760) << "5.0 MB / 10.0 MB";
        QTest::newRow("start") << qint64(0) << qint64(1048576) << "0.0 MB / 1.0 MB";
        // 1100000 / 1048576 ≈ 1.049 prints as 1.0, and 123456789 / 1048576 ≈ 117.74 prints as
        // 117.7.
        QTest::newRow("rounds to one place") << qint64(1100000) << qint64(123456789) << "1.0 MB / 117.7 MB";
    }

    void formatSpeed()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QCOMPARE(UpdateServiceTestAccess::formatSpeed(received, total), text);
    }

    void storagePermission_data()
    {
        QTest::addColumn<int>("apiLevel");
        QTest::addColumn<QList<Permission>>("granted");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QList<Permission>>("asked");
        // From API level 33 the service is expected to ask for all three media permissions in this
        // order, even after the first one is granted.
        const QList<Permission> media{Permission::Photos, Permission::Videos, Permission::Audio};
        // A single granted media permission is enough for a true result.
        QTest::newRow("13, images only") << 33 << QList<Permission>{Permission::Photos} << true << media;
        QTest::newRow("13, audio only") << 34 << QList<Permission>{Permission::Audio} << true << media;
        // A Storage grant is never consulted at these levels, so nothing asked is granted and the
        // result is false.
        QTest::newRow("13, none") << 33 << QList<Permission>{Permission::Storage} << false << media;
        QTest::newRow("12, storage") << 32 << QList<Permission>{Permission::Storage} << true
                                     << QList<Permission>{Permission::Storage};
        // Below level 33 only Storage is requested, so media grants do not help.
        QTest::newRow("12, media only") << 32 << media << false << QList<Permission>{Permission::Storage};
    }

    void storagePermission()
    {
        QFETCH(int, apiLevel);
        QFETCH(QList<Permission>, granted);
        QFETCH(bool, result);
        QFETCH(QList<Permission>, asked);
        // Shared ownership lets the service hold the fake while the test still reads asked
        // afterwards.
        auto fake = std::make_shared<FakePermissions>();
        fake->apiLevel = apiLevel;
        fake->granted = granted;
        UpdateService service;
        service.setPermissions(fake);
        QCOMPARE(QCoro::waitFor(UpdateServiceTestAccess::requestStoragePermission(service)), result);
        QCOMPARE(fake->asked, asked);
    }

    void installedVersion()
    {
        QTemporaryDir dir;
        // A fresh ini file in a temporary directory holds no stored version, so the first read
        // shows the default.
        PreferenceStore store(dir.filePath(QStringLiteral("prefs.ini")), QStringLiteral("zelvory-test-update"));
        UpdateService service;
        service.setPreferenceStore(&store);
        test::ConsoleCapture console;

        // With nothing stored, the installed version reads as 1.0.1.
        QCOMPARE(QCoro::waitFor(UpdateServiceTestAccess::installedVersion(service)), QStringLiteral("1.0.1"));
        // That default is not newer than itself under the same comparison the update check uses.
        QVERIFY(!UpdateServiceTestAccess::isNewerVersion(QStringLiteral("1.0.1"), QCoro::waitFor(UpdateServiceTestAccess::installedVersion(service))));

        // Saving must write exactly one console line, and a later read must return the saved value
        // instead of the default.
        QCoro::waitFor(UpdateServiceTestAccess::saveInstalledVersion(service, QStringLiteral("1.0.2")));
        QCOMPARE(console.lines(), QStringList{QStringLiteral("💾 已保存版本: 1.0.2")});
        QCOMPARE(QCoro::waitFor(UpdateServiceTestAccess::installedVersion(service)), QStringLiteral("1.0.2"));
        // Reads the store directly to pin the key name, installed_version, that the service
        // writes.
        QCOMPARE(QCoro::waitFor(store.getString(QStringLiteral("installed_version"))), QStringLiteral("1.0.2"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateService)
#include "tst_update_service.moc"
