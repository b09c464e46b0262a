// The simulated tunnel: checks configurations like the real one, reports the same stages, and
// fails, refuses or hangs when told to.
#include "await_task.h"
#include "platform/simulated_tunnel.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace zv;
using Behaviour = SimulatedTunnel::Behaviour;
using Reason = TunnelError::Reason;
// Both enums become QTest column types and QFETCH targets, which needs them registered as
// metatypes.
Q_DECLARE_METATYPE(Behaviour)
Q_DECLARE_METATYPE(Reason)

namespace {
QString fixture(const QString &name)
{
    // The directory macro is joined to the literal at compile time, so it must expand to a string
    // literal.
    QFile f(QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/") + name);
    // A missing fixture aborts the run instead of feeding an empty configuration to the tunnel.
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(f.readAll());
}

// Each stageChanged emission carries the stage as its first argument; the list keeps emission
// order.
QStringList stagesOf(const QSignalSpy &spy)
{
    QStringList out;
    for (const auto &args : spy)
        out << args.at(0).toString();
    return out;
}
} // namespace

class TestSimulatedTunnel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void upAndDownReportTheStages()
    {
        SimulatedTunnel t;
        // Short non-zero delays keep the test quick while start and stop still complete later, not
        // inside the call.
        t.setStartDelayMs(10);
        t.setStopDelayMs(10);
        QSignalSpy spy(&t, &WireGuardTunnel::stageChanged);
        test::await(t.initialize(QStringLiteral("wg0"), QStringLiteral("Zelvory VPN")));
        test::await(t.start(QStringLiteral("203.0.113.5:51820"), fixture(QStringLiteral("valid.conf")), QStringLiteral("b")));
        // Querying the stage emits nothing, so the spy below holds only the four transitions.
        QCOMPARE(test::await(t.stage()), QStringLiteral("connected"));
        // Asking does not change what the tunnel holds.
        QCOMPARE(t.currentStage(), QStringLiteral("connected"));
        QCOMPARE(test::await(t.stage()), QStringLiteral("connected"));
        test::await(t.stop());
        QCOMPARE(test::await(t.stage()), QStringLiteral("disconnected"));
        // initialize reports no stage; the first one comes from start.
        QCOMPARE(stagesOf(spy), (QStringList{"connecting", "connected", "disconnecting", "disconnected"}));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Behaviour>("start");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("lastStage"); // "" when nothing was reported
        // A rejected configuration fails before anything is reported, so the expected last stage
        // is empty.
        QTest::newRow("broken configuration") << "missing_endpoint.conf" << Behaviour::Succeed << Reason::InvalidConfig << "";
        QTest::newRow("PostUp") << "post_up.conf" << Behaviour::Succeed << Reason::UnsafeConfig << "";
        // A start that fails still reports stages and ends on "disconnected"; a permission refusal
        // ends on "denied".
        QTest::newRow("start fails") << "valid.conf" << Behaviour::Fail << Reason::CommandFailed << "disconnected";
        QTest::newRow("permission refused") << "valid.conf" << Behaviour::RefusePermission << Reason::PermissionDenied << "denied";
    }
    void refusals()
    {
        QFETCH(QString, file);
        QFETCH(Behaviour, start);
        QFETCH(Reason, reason);
        QFETCH(QString, lastStage);
        SimulatedTunnel t;
        t.setStartDelayMs(0);
        t.setStartBehaviour(start);
        QSignalSpy spy(&t, &WireGuardTunnel::stageChanged);
        test::await(t.initialize(QStringLiteral("wg0"), QString()));
        try {
            test::await(t.start(QStringLiteral("x:1"), fixture(file), QString()));
            // Reached only when start returns without throwing.
            QFAIL("started");
        } catch (const TunnelError &e) {
            QCOMPARE(e.reason, reason);
            QCOMPARE(e.message.contains(QStringLiteral("permission")), reason == Reason::PermissionDenied);
        }
        // A null QString compares equal to the empty string in the data column, so an empty spy
        // matches the "" rows.
        QCOMPARE(spy.isEmpty() ? QString() : stagesOf(spy).last(), lastStage);
        // Whatever the refusal, the tunnel afterwards reads as disconnected.
        QCOMPARE(test::await(t.stage()), QStringLiteral("disconnected"));
    }

    void aHungCallEndsWhenReleased()
    {
        SimulatedTunnel t;
        t.setStageBehaviour(Behaviour::Hang);
        bool ended = false;
        QString failure;
        // The state goes in as parameters, not lambda captures: captures live in the lambda
        // object, which is destroyed once this call returns while the coroutine is still
        // suspended.
        [](SimulatedTunnel *tunnel, bool &ended, QString &failure) -> QCoro::Task<> {
            try {
                co_await tunnel->stage();
            } catch (const TunnelError &e) {
                failure = e.message;
            }
            ended = true;
        }(&t, ended, failure);
        // 50 ms under the event loop shows the hung call does not end on its own.
        QTest::qWait(50);
        QVERIFY(!ended);
        // Releasing ends the pending call with a TunnelError instead of a stage, so the catch
        // records its message before ended is set.
        t.releaseHung();
        QTRY_VERIFY(ended);
        QVERIFY(failure.contains(QStringLiteral("已取消")));
    }
};

QTEST_GUILESS_MAIN(TestSimulatedTunnel)
#include "tst_simulated_tunnel.moc"
