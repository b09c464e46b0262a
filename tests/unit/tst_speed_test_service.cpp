// The speed panel's figures: one cycle at a time, drawn within their ranges after the delay.
#include "services/speed_test_service.h"

#include <QSignalSpy>
#include <QTest>

using namespace zv;

class TestSpeedTestService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aCycleDrawsBothFiguresAfterTheDelay()
    {
        SpeedTestService s;
        s.setDelayRange(20, 10);
        QList<QPair<double, double>> results;
        s.onResult = [&](double down, double up) { results.append({down, up}); };
        for (int i = 0; i < 20; ++i) {
            s.startTest();
            QVERIFY(s.isRunning());
            QCOMPARE(s.downloadSpeed(), 0.0);
            QVERIFY(s.lastDelayMs() >= 20 && s.lastDelayMs() < 30);
            QTRY_VERIFY_WITH_TIMEOUT(!s.isRunning(), 2000);
        }
        QCOMPARE(results.size(), 20);
        for (const auto &[down, up] : results) {
            QVERIFY(down >= 10 && down < 70);
            QVERIFY(up >= 5 && up < 40);
        }
        QCOMPARE(s.downloadSpeed(), results.last().first);
        QCOMPARE(s.uploadSpeed(), results.last().second);
    }

    void productionDelayIsBetween800And1599()
    {
        SpeedTestService s;
        for (int i = 0; i < 50; ++i) {
            s.startTest();
            QVERIFY(s.lastDelayMs() >= 800 && s.lastDelayMs() <= 1599);
            s.reset(); // lets the next call draw again; the pending cycles finish on their own
        }
    }

    void aSecondStartWhileRunningDoesNothing()
    {
        SpeedTestService s;
        s.setDelayRange(30, 1);
        QSignalSpy results(&s, &SpeedTestService::resultReady);
        s.startTest();
        s.startTest();
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 2000);
        QTest::qWait(60);
        QCOMPARE(results.size(), 1);
    }

    void resetZeroesTheFiguresButTheCycleStillEnds()
    {
        SpeedTestService s;
        s.setDelayRange(1, 1);
        s.startTest();
        QTRY_VERIFY(!s.isRunning());
        QVERIFY(s.downloadSpeed() > 0);
        s.reset();
        QCOMPARE(s.downloadSpeed(), 0.0);
        QCOMPARE(s.uploadSpeed(), 0.0);

        int calls = 0;
        s.onResult = [&](double, double) { ++calls; };
        s.setDelayRange(40, 1);
        s.startTest();
        s.reset();
        QVERIFY(!s.isRunning());
        s.startTest(); // allowed again after reset: both cycles finish
        QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 2000);
    }
};

QTEST_GUILESS_MAIN(TestSpeedTestService)
#include "tst_speed_test_service.moc"
