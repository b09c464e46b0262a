/*
 * Table tests for the Version model. Each row builds a remote and an installed Version from text
 * and checks the newer-than result, whether the remote counts as numeric, and that the original
 * text is kept unchanged. The rows repeat the update service's comparison cases and add extra ones
 * for empty parts, signs and very long parts. Two properties are checked on every row: a version
 * is never newer than itself, and two numeric versions are never each newer than the other.
 */
#include "models/version.h"

#include <QTest>

using namespace zv;

class TestVersion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newerThan_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<bool>("numeric"); // the remote text has only digit parts
        QTest::newRow("patch up") << "1.0.2" << "1.0.1" << true << true;
        QTest::newRow("equal") << "1.0.1" << "1.0.1" << false << true;
        QTest::newRow("minor beats longer patch") << "1.1" << "1.0.5" << true << true;
        QTest::newRow("shorter equal prefix") << "1.0" << "1.0.1" << false << true;
        QTest::newRow("longer equal prefix") << "1.0.1.1" << "1.0.1" << true << true;
        QTest::newRow("numeric not text") << "1.0.10" << "1.0.9" << true << true;
        QTest::newRow("older") << "1.0.0" << "1.0.1" << false << true;
        QTest::newRow("major numeric") << "2.0" << "10.0" << false << true;
        QTest::newRow("leading zeros equal") << "1.01" << "1.1" << false << true;
        QTest::newRow("leading zeros newer") << "01.0.2" << "1.0.1" << true << true;
        // 00 and 0 are the same number, so 1.00.1 equals 1.0.1: numeric, and not newer.
        QTest::newRow("zero part") << "1.00.1" << "1.0.1" << false << true;
        QTest::newRow("suffix differs") << "1.0.1-beta" << "1.0.1" << true << false;
        QTest::newRow("suffix installed") << "1.0.1" << "1.0.1-beta" << true << true;
        QTest::newRow("suffix equal") << "1.0.1-beta" << "1.0.1-beta" << false << false;
        QTest::newRow("empty remote") << "" << "1.0.1" << true << false;
        QTest::newRow("empty part") << "1..1" << "1.0.1" << true << false;
        // A trailing dot leaves an empty last part, which makes the text non-numeric, and it then
        // counts as newer than 1.0.
        QTest::newRow("trailing dot") << "1.0." << "1.0" << true << false;
        // A leading plus sign makes the text non-numeric, so it is compared as different text.
        QTest::newRow("sign") << "+1.0" << "1.0" << true << false;
        QTest::newRow("both empty") << "" << "" << false << false;
        QTest::newRow("huge parts") << "1.99999999999999999999" << "1.99999999999999999998" << true << true;
        // A 21-digit single part against 99 is expected to be newer and numeric, though it does
        // not fit in 64 bits.
        QTest::newRow("huge against short") << "100000000000000000000" << "99" << true << true;
    }

    void newerThan()
    {
        QFETCH(QString, remote);
        QFETCH(QString, installed);
        QFETCH(bool, newer);
        QFETCH(bool, numeric);
        const Version r(remote);
        const Version i(installed);
        QCOMPARE(r.isNewerThan(i), newer);
        QCOMPARE(r.isNumeric(), numeric);
        // text() must return the input exactly, even when it is not numeric.
        QCOMPARE(r.text(), remote);
        // Never newer than itself, and never both ways between two numeric versions.
        QVERIFY(!r.isNewerThan(r));
        if (r.isNumeric() && i.isNumeric())
            QVERIFY(!(newer && i.isNewerThan(r)));
    }
};

QTEST_GUILESS_MAIN(TestVersion)
#include "tst_version.moc"
