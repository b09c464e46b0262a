// The speed panel's figures: one cycle at a time, measured from the tunnel's byte counters over
// the time between the two reads.
#include "platform/simulated_tunnel.h"
#include "services/speed_test_service.h"

#include <QSignalSpy>
#include <QTest>

using namespace zv;

namespace {
// A service reading `tunnel`, with a short cycle.
void wire(SpeedTestService &s, SimulatedTunnel &tunnel, int delayMs = 20)
{
    s.setDelayRange(delayMs, 1);
    s.setCounterSource([&tunnel] { return tunnel.transferCounters(); });
}
} // namespace

class TestSpeedTestService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Counters at the start, then these deltas over this much monotonic time -> the figures.
    void figuresAreTheMeasuredRates_data()
    {
        QTest::addColumn<quint64>("rxDelta");
        QTest::addColumn<quint64>("txDelta");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<double>("down");
        QTest::addColumn<double>("up");
        QTest::newRow("100 and 10 Mbps") << quint64(12'500'000) << quint64(1'250'000) << qint64(1000) << 100.0 << 10.0;
        QTest::newRow("over 800 ms") << quint64(1'000'000) << quint64(100'000) << qint64(800) << 10.0 << 1.0;
        QTest::newRow("rounded to one decimal") << quint64(5'000'000) << quint64(123'456) << qint64(1234) << 32.4 << 0.8;
        QTest::newRow("idle") << quint64(0) << quint64(0) << qint64(1100) << 0.0 << 0.0;
        QTest::newRow("a trickle") << quint64(1000) << quint64(148) << qint64(1500) << 0.0 << 0.0;
        QTest::newRow("upload only") << quint64(0) << quint64(2'500'000) << qint64(1000) << 0.0 << 20.0;
        QTest::newRow("10 Gbps") << quint64(1'250'000'000) << quint64(0) << qint64(1000) << 10000.0 << 0.0;
        QTest::newRow("no time passed") << quint64(1000) << quint64(1000) << qint64(0) << 0.0 << 0.0;
    }
    void figuresAreTheMeasuredRates()
    {
        QFETCH(quint64, rxDelta);
        QFETCH(quint64, txDelta);
        QFETCH(qint64, elapsedMs);
        QFETCH(double, down);
        QFETCH(double, up);

        SimulatedTunnel tunnel;
        tunnel.setUp(true);
        const quint64 rx0 = 7'777'777'777, tx0 = 123'456'789; // a tunnel up for a while
        tunnel.setTransferCounters(rx0, tx0);
        SpeedTestService s;
        wire(s, tunnel);
        qint64 now = 5000;
        s.setMonotonicClock([&now] { return now; });
        QList<QPair<double, double>> results;
        s.onResult = [&](double d, double u) { results.append({d, u}); };

        s.startTest(); // the first read happens here
        QVERIFY(s.isRunning());
        QCOMPARE(s.downloadSpeed(), 0.0);
        tunnel.setTransferCounters(rx0 + rxDelta, tx0 + txDelta);
        now += elapsedMs;
        QTRY_VERIFY_WITH_TIMEOUT(!s.isRunning(), 2000);

        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().first, down);
        QCOMPARE(results.first().second, up);
        QCOMPARE(s.downloadSpeed(), down);
        QCOMPARE(s.uploadSpeed(), up);
    }

    // Without counters at either end there is no measurement: the figures are 0.
    void noCountersGiveZero_data()
    {
        QTest::addColumn<bool>("upAtStart");
        QTest::addColumn<bool>("upAtEnd");
        QTest::addColumn<bool>("backwards"); // the tunnel came up again in between
        QTest::newRow("tunnel down") << false << false << false;
        QTest::newRow("went down during the cycle") << true << false << false;
        QTest::newRow("came up during the cycle") << false << true << false;
        QTest::newRow("counters restarted") << true << true << true;
    }
    void noCountersGiveZero()
    {
        QFETCH(bool, upAtStart);
        QFETCH(bool, upAtEnd);
        QFETCH(bool, backwards);
        SimulatedTunnel tunnel;
        tunnel.setUp(upAtStart);
        tunnel.setTransferCounters(50'000'000, 50'000'000);
        SpeedTestService s;
        wire(s, tunnel);
        s.startTest();
        tunnel.setUp(upAtEnd);
        tunnel.setTransferCounters(backwards ? 1000 : 90'000'000, backwards ? 1000 : 90'000'000);
        QTRY_VERIFY_WITH_TIMEOUT(!s.isRunning(), 2000);
        QCOMPARE(s.downloadSpeed(), 0.0);
        QCOMPARE(s.uploadSpeed(), 0.0);
    }

    void noSourceGivesZero()
    {
        SpeedTestService s;
        s.setDelayRange(5, 1);
        QSignalSpy results(&s, &SpeedTestService::resultReady);
        s.startTest();
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 2000);
        QCOMPARE(results.first().at(0).toDouble(), 0.0);
        QCOMPARE(results.first().at(1).toDouble(), 0.0);
    }

    // With the real clock: the cycle's own duration is what the bytes are divided by.
    void realClockTimesTheCycle()
    {
        SimulatedTunnel tunnel;
        tunnel.setUp(true);
        SpeedTestService s;
        wire(s, tunnel, 50);
        s.startTest();
        tunnel.setTransferCounters(1'000'000, 250'000);
        QTRY_VERIFY_WITH_TIMEOUT(!s.isRunning(), 2000);
        QVERIFY(s.lastDelayMs() >= 50);
        // Qt's coarse timers may fire up to 5 % early, so at least 47.5 ms passed: 8 Mbit / 0.0475 s
        // = 168.4 Mbps at most; a few seconds of lag at worst.
        QVERIFY2(s.downloadSpeed() > 1.0 && s.downloadSpeed() <= 168.5, qPrintable(QString::number(s.downloadSpeed())));
        QVERIFY(s.uploadSpeed() > 0.2 && s.uploadSpeed() <= 42.2);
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
        SimulatedTunnel tunnel;
        tunnel.setUp(true);
        SpeedTestService s;
        wire(s, tunnel, 1);
        s.startTest();
        tunnel.setTransferCounters(1'000'000, 1'000'000);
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

    // The service outlives nothing it does not own: gone during a cycle, nothing resumes.
    void deletedDuringACycle()
    {
        SimulatedTunnel tunnel;
        tunnel.setUp(true);
        auto *s = new SpeedTestService;
        wire(*s, tunnel, 20);
        bool called = false;
        s->onResult = [&](double, double) { called = true; };
        s->startTest();
        delete s;
        QTest::qWait(60);
        QVERIFY(!called);
    }
};

QTEST_GUILESS_MAIN(TestSpeedTestService)
#include "tst_speed_test_service.moc"
