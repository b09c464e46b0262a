// The wake monitor's own rules: the clock check tells a sleep from a clock set back or nudged,
// runs only while active, and events within the window collapse into one.
#include "platform/clock.h"
#include "platform/wake_monitor.h"

#include <QSignalSpy>
#include <QTest>

using namespace zv;

class TestWakeMonitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { Clock::reset(); }

    void clockJump_data()
    {
        QTest::addColumn<qint64>("jumpMs");
        QTest::addColumn<int>("wakes");
        QTest::newRow("ten minutes ahead: slept") << qint64(10 * 60 * 1000) << 1;
        QTest::newRow("just past the gap") << WakeMonitor::kSleepGapMs + 2000 << 1;
        QTest::newRow("a few seconds ahead: time sync") << qint64(3000) << 0;
        QTest::newRow("ten minutes back: clock set back") << qint64(-10 * 60 * 1000) << 0;
    }
    void clockJump()
    {
        QFETCH(qint64, jumpMs);
        QFETCH(int, wakes);
        WakeMonitor monitor; // not started: no system sources, the clock only
        QSignalSpy awake(&monitor, &WakeMonitor::awake);
        monitor.setClockCheckIntervalMs(50);
        monitor.setActive(true);
        QVERIFY(monitor.isClockCheckRunning());
        Clock::advance(jumpMs);
        QTest::qWait(400); // several checks: a sleep is reported once
        QCOMPARE(awake.count(), wakes);
        if (wakes)
            QCOMPARE(awake.first().first().value<WakeMonitor::Reason>(), WakeMonitor::Reason::Resumed);
    }

    void clockCheckOnlyWhileActive()
    {
        WakeMonitor monitor;
        QSignalSpy awake(&monitor, &WakeMonitor::awake);
        monitor.setClockCheckIntervalMs(50);
        QVERIFY(!monitor.isClockCheckRunning());
        Clock::advance(10 * 60 * 1000);
        QTest::qWait(200);
        QCOMPARE(awake.count(), 0);
        monitor.setActive(true);
        monitor.setActive(false);
        QVERIFY(!monitor.isClockCheckRunning());
    }

    void eventsWithinTheWindowCollapse()
    {
        WakeMonitor monitor;
        monitor.setCollapseWindowMs(300);
        QSignalSpy awake(&monitor, &WakeMonitor::awake);
        QSignalSpy online(&monitor, &WakeMonitor::onlineChanged);
        for (int i = 0; i < 20; ++i)
            monitor.simulateNetwork(i % 2 == 1);
        QCOMPARE(online.count(), 20); // every change of state is reported at once
        QCOMPARE(awake.count(), 1);
        QCOMPARE(awake.first().first().value<WakeMonitor::Reason>(), WakeMonitor::Reason::NetworkBack);
        QTest::qWait(400);
        monitor.simulateNetwork(false);
        monitor.simulateNetwork(true);
        QCOMPARE(awake.count(), 2);
        // A resume while offline waits for the network.
        QTest::qWait(400);
        monitor.simulateNetwork(false);
        QMetaObject::invokeMethod(&monitor, "_onPrepareForSleep", Q_ARG(bool, false));
        QCOMPARE(awake.count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestWakeMonitor)
#include "tst_wake_monitor.moc"
