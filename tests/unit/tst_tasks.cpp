// Starting, awaiting and guarding coroutines: failures reach their handler once, time-outs give
// up without leaving anything of the waiter behind, and a gone owner is never touched.
#include "devserver_fixture.h"
#include "platform/tasks.h"

#include <QElapsedTimer>
#include <QTest>
#include <stdexcept>

using namespace zv;
using namespace std::chrono_literals;

namespace {
enum class Ending { Value, StdError, OtherThrow };
} // namespace
Q_DECLARE_METATYPE(Ending)

namespace {
// Ends once `gate` opens (at once when it is null): a value, or one of two kinds of throw.
QCoro::Task<int> ending(Ending how, std::shared_ptr<tasks::Gate> gate = nullptr)
{
    if (gate)
        co_await tasks::wait(gate);
    if (how == Ending::StdError)
        throw std::runtime_error("磁盘已满");
    if (how == Ending::OtherThrow)
        throw 42;
    co_return 7;
}

// Lets queued resumptions run.
void spin()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// An owner with a member coroutine that waits on a gate and then touches the owner.
class Owner : public QObject
{
public:
    tasks::Lifetime life;
    int touched = 0;
    QCoro::Task<> touchAfter(std::shared_ptr<tasks::Gate> gate, int *resumed)
    {
        const auto alive = life.watch();
        co_await tasks::wait(gate);
        ++*resumed;
        if (!alive)
            co_return;
        ++touched;
    }
};
} // namespace

class TestTasks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A started task's failure is one console line (prefix + text); success logs nothing. Before
    // and after its first suspension alike.
    void startLogsAFailureOnce_data()
    {
        QTest::addColumn<Ending>("how");
        QTest::addColumn<bool>("suspends");
        QTest::addColumn<QStringList>("lines");
        const QStringList none;
        const QStringList std{QStringLiteral("❌ 保存失败: 磁盘已满")};
        const QStringList other{QStringLiteral("❌ 保存失败: 未知错误")};
        QTest::newRow("value at once") << Ending::Value << false << none;
        QTest::newRow("value later") << Ending::Value << true << none;
        QTest::newRow("std error at once") << Ending::StdError << false << std;
        QTest::newRow("std error later") << Ending::StdError << true << std;
        QTest::newRow("other throw later") << Ending::OtherThrow << true << other;
    }
    void startLogsAFailureOnce()
    {
        QFETCH(Ending, how);
        QFETCH(bool, suspends);
        QFETCH(QStringList, lines);
        test::ConsoleCapture console;
        auto gate = suspends ? std::make_shared<tasks::Gate>() : nullptr;
        tasks::start(ending(how, gate), QStringLiteral("❌ 保存失败: "));
        if (gate) {
            QVERIFY(console.lines().isEmpty());
            gate->open();
            spin();
        }
        spin();
        QCOMPARE(console.lines(), lines);
    }

    // The handler form gets the failure itself; the quiet form drops it.
    void startHandsTheFailureOver()
    {
        test::ConsoleCapture console;
        int calls = 0;
        QString text;
        tasks::start(ending(Ending::StdError), [&](std::exception_ptr e) {
            ++calls;
            text = tasks::whatText(e);
        });
        tasks::startIgnoringFailure(ending(Ending::OtherThrow));
        QCOMPARE(calls, 1);
        QCOMPARE(text, QStringLiteral("磁盘已满"));
        QVERIFY(console.lines().isEmpty());
    }

    // startThen delivers the outcome only while its context exists.
    void startThenSkipsAGoneContext_data()
    {
        QTest::addColumn<Ending>("how");
        QTest::addColumn<bool>("contextGone");
        QTest::newRow("value") << Ending::Value << false;
        QTest::newRow("failure") << Ending::StdError << false;
        QTest::newRow("value, context gone") << Ending::Value << true;
        QTest::newRow("failure, context gone") << Ending::StdError << true;
    }
    void startThenSkipsAGoneContext()
    {
        QFETCH(Ending, how);
        QFETCH(bool, contextGone);
        auto context = std::make_unique<QObject>();
        auto gate = std::make_shared<tasks::Gate>();
        int calls = 0;
        std::optional<int> value;
        bool failed = false;
        tasks::startThen(ending(how, gate), context.get(), [&](tasks::Outcome<int> o) {
            ++calls;
            value = o.value;
            failed = bool(o.failure);
        });
        if (contextGone)
            context.reset();
        gate->open();
        spin();
        QCOMPARE(calls, contextGone ? 0 : 1);
        if (!contextGone) {
            QCOMPARE(failed, how != Ending::Value);
            QCOMPARE(value, how == Ending::Value ? std::optional<int>(7) : std::nullopt);
        }
    }

    // In time: the value, or the failure rethrown. Overrun: nullopt once the bound passes, and
    // the task, going on alone, lets go of what it holds when it ends.
    void awaitForBoundsTheWait_data()
    {
        QTest::addColumn<Ending>("how");
        QTest::addColumn<bool>("inTime");
        QTest::newRow("value in time") << Ending::Value << true;
        QTest::newRow("failure in time") << Ending::StdError << true;
        QTest::newRow("value too late") << Ending::Value << false;
        QTest::newRow("failure too late") << Ending::StdError << false;
    }
    void awaitForBoundsTheWait()
    {
        QFETCH(Ending, how);
        QFETCH(bool, inTime);
        auto gate = std::make_shared<tasks::Gate>();
        std::weak_ptr<tasks::Gate> held = gate;
        if (inTime)
            QTimer::singleShot(10, gate.get(), &tasks::Gate::open);
        std::optional<int> got;
        bool threw = false;
        QElapsedTimer clock;
        clock.start();
        auto outer = [&]() -> QCoro::Task<> {
            try {
                got = co_await tasks::awaitFor(ending(how, gate), inTime ? 5000ms : 30ms);
            } catch (const std::runtime_error &) {
                threw = true;
            }
        };
        QVERIFY(tasks::runFor(outer(), 5000ms));
        QVERIFY(clock.elapsed() < 4000);
        QCOMPARE(threw, inTime && how == Ending::StdError);
        QCOMPARE(got, inTime && how == Ending::Value ? std::optional<int>(7) : std::nullopt);
        if (!inTime) {
            // The overrunning task still holds its gate; once it ends, nothing is left.
            std::shared_ptr<tasks::Gate> still = held.lock();
            gate.reset();
            QVERIFY(still);
            still->open();
            still.reset();
            spin();
            QVERIFY(held.expired());
        }
    }

    // A void task: whether it ended in time.
    void awaitForVoid()
    {
        auto open = std::make_shared<tasks::Gate>();
        open->open();
        auto shut = std::make_shared<tasks::Gate>();
        QCOMPARE(tasks::runFor(tasks::awaitFor(tasks::wait(open), 1000ms), 5000ms), std::optional<bool>(true));
        QCOMPARE(tasks::runFor(tasks::awaitFor([](auto g) -> QCoro::Task<> { co_await tasks::wait(g); }(shut), 20ms), 5000ms),
                 std::optional<bool>(false));
        shut->open();
        spin();
    }

    // A gate wakes every waiter once, from the event loop; an open gate does not hold anyone;
    // a time-out ends the wait with false.
    void gateWakesEveryWaiter()
    {
        auto gate = std::make_shared<tasks::Gate>();
        int woken = 0;
        for (int i = 0; i < 3; ++i)
            tasks::startThen(tasks::wait(gate), gate.get(), [&](tasks::Outcome<bool> o) { woken += o.value.value_or(false); });
        gate->open();
        QCOMPARE(woken, 0); // not inside open()
        gate->open();       // once only
        spin();
        QCOMPARE(woken, 3);
        QCOMPARE(tasks::runFor(tasks::wait(gate), 1000ms), std::optional<bool>(true));
        QCOMPARE(tasks::runFor(tasks::wait(std::make_shared<tasks::Gate>(), 20ms), 5000ms), std::optional<bool>(false));
    }

    // A member coroutine waiting while its owner is destroyed resumes (the gate outlives the
    // owner) and finds the owner gone; a living owner is touched.
    void goneOwnerIsNotTouched_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("owner alive") << false;
        QTest::newRow("owner destroyed") << true;
    }
    void goneOwnerIsNotTouched()
    {
        QFETCH(bool, destroy);
        auto owner = std::make_unique<Owner>();
        auto gate = std::make_shared<tasks::Gate>();
        int resumed = 0;
        tasks::start(owner->touchAfter(gate, &resumed), QStringLiteral("❌ "));
        Owner *raw = owner.get();
        if (destroy)
            owner.reset();
        gate->open();
        gate.reset();
        spin();
        QCOMPARE(resumed, 1);
        if (!destroy)
            QCOMPARE(raw->touched, 1);
    }

    void lifetimeEnds()
    {
        auto life = std::make_unique<tasks::Lifetime>();
        const auto before = life->watch();
        QVERIFY(bool(before));
        life->end();
        QVERIFY(!before);
        const auto after = life->watch();
        life.reset();
        QVERIFY(!after);
    }

    // The bounded local loop: the value when the task ends, nullopt (the task going on) when not.
    void runForIsBounded()
    {
        QCOMPARE(tasks::runFor(ending(Ending::Value), 1000ms), std::optional<int>(7));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, tasks::runFor(ending(Ending::StdError), 1000ms));
        auto gate = std::make_shared<tasks::Gate>();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(tasks::runFor(ending(Ending::Value, gate), 20ms), std::nullopt);
        QVERIFY(clock.elapsed() < 4000);
        gate->open();
        spin();
    }
};

QTEST_GUILESS_MAIN(TestTasks)
#include "tst_tasks.moc"
