// The real shell (offscreen, simulated tunnel) inside the client namespace that wake_netns.sh
// prepares, the stand-in in the other one. The client's end of the veth link goes down and up:
// the wake monitor sees it through the kernel's link events in this namespace. While down no
// reconnect is attempted; once up the channel is open and a beat answered within a bound. Run
// directly it skips: the script is the test.
#include "app_boot.h"
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "app/app_shell.h"
#include "app/lifecycle_hooks.h"
#include "platform/simulated_tunnel.h"
#include "platform/wake_monitor.h"
#include "providers/vpn_provider.h"
#include "services/http_client.h"
#include "services/websocket_service.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>

using namespace zv;

namespace {
// Drives a full app shell against the dev server in a network namespace and measures how it
// recovers from outages. Each check reads the server's request log through curl, run with the
// ZV_E2E_SERVER prefix, and sets the client link down or up with ip. It then compares the counts
// of channel openings (GET /ws) and renews (POST /api/device/renew) taken before and after.
// initTestCase must run first: it creates the account, logs in, seeds the token, starts the shell
// and connects the VPN, and every later slot reuses that one shell and its connected state.
const QString kWs = QStringLiteral("/ws");
const QString kRenew = QStringLiteral("/api/device/renew");
// outage searches the captured console lines for this text and takes its appearance after the link
// comes back as the beat being answered.
const QString kBeatAnswered = QStringLiteral("✅ 心跳正常");
// Counted in the console lines captured while the link is down, where each matching line is one
// reconnect attempt.
const QString kConnecting = QStringLiteral("WebSocket 连接中");
// Generous: the goal is 2 s; a loaded shared machine must not fail the test.
constexpr int kBackBoundMs = 10000;

// An unset or non-numeric variable gives fallback. For example, with ZV_E2E_DOWN_SECONDS unset the
// first outage test uses 20.
int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? v : fallback;
}
} // namespace

class TestWakeNetns : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestPrefs> _prefs;
    // The shell holds this tunnel by pointer. Because it is declared before _shell, it is
    // destroyed after the shell.
    SimulatedTunnel _tunnel;
    std::unique_ptr<AppShell> _shell;
    QString _email = QStringLiteral("wake@e2e.test");

    static QString env(const char *name) { return qEnvironmentVariable(name); }

    // Runs the first element as the program and the rest as its arguments, then returns stdout. A
    // non-zero exit or a run longer than 15 s only logs a warning, so callers get empty or partial
    // output instead of an abort.
    static QByteArray run(const QStringList &command)
    {
        QStringList args = command;
        QProcess p;
        p.start(args.takeFirst(), args);
        if (!p.waitForFinished(15000) || p.exitCode() != 0)
            qWarning("%s failed: %s", qPrintable(command.join(' ')), p.readAllStandardError().constData());
        return p.readAllStandardOutput();
    }

    // The stand-in's loopback-only routes, called from its own namespace.
    static QJsonDocument control(const QString &method, const QString &path, const QByteArray &body = {})
    {
        // The ZV_E2E_SERVER prefix goes before curl. -sf keeps curl quiet and turns an HTTP error
        // into a non-zero exit, which run then reports.
        QStringList command = QProcess::splitCommand(env("ZV_E2E_SERVER"));
        command << QStringLiteral("curl") << QStringLiteral("-sf") << QStringLiteral("-X") << method
                << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json");
        if (!body.isEmpty())
            command << QStringLiteral("--data") << QString::fromUtf8(body);
        command << QStringLiteral("http://127.0.0.1:%1%2").arg(env("ZV_E2E_PORT"), path);
        // An empty or unparsable reply gives a null document, and its array() is empty.
        return QJsonDocument::fromJson(run(command));
    }

    // Counts the logged requests whose method and path both match exactly. The log covers the
    // whole run, so callers subtract a count taken before the action.
    static int count(const QString &method, const QString &path)
    {
        const QJsonArray all = control(QStringLiteral("GET"), QStringLiteral("/__test/requests")).array();
        return int(std::count_if(all.begin(), all.end(), [&](const QJsonValue &r) {
            const QJsonObject o = r.toObject();
            return o.value(QStringLiteral("method")).toString() == method && o.value(QStringLiteral("path")).toString() == path;
        }));
    }

    // Sets the client's veth end, named by ZV_E2E_LINK, down or up. The monitor learns of the
    // change from kernel link events, not from this call.
    static void setLink(bool up)
    {
        run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), env("ZV_E2E_LINK"),
             up ? QStringLiteral("up") : QStringLiteral("down")});
    }

    static WebSocketService *ws() { return WebSocketService::instance(); }
    VpnProvider *vpn() const { return _shell->vpnProvider(); }
    WakeMonitor *monitor() const { return _shell->wakeMonitor(); }

    // One outage of downMs; returns the time from "link up" to "channel open and beat answered".
    qint64 outage(int downMs)
    {
        // These baselines are taken before anything changes, so the later differences count only
        // this outage's requests.
        const int wsBefore = count(QStringLiteral("GET"), kWs);
        const int renewBefore = count(QStringLiteral("POST"), kRenew);
        test::ConsoleCapture console;

        // The server's end of the channel goes first (as a server dropping idle peers would), so
        // a reconnect falls due while the link is down.
        control(QStringLiteral("POST"), QStringLiteral("/__test/ws/close_all"));
        // Waiting for the client to notice the close first means a reconnect is already due when
        // the link goes down, which is the case the down phase checks.
        if (!QTest::qWaitFor([] { return !ws()->hasChannel(); }, 5000)) {
            qWarning("the channel did not notice its closing");
            return -1;
        }
        setLink(false);
        if (!QTest::qWaitFor([&] { return !monitor()->isOnline(); }, 2000)) {
            qWarning("the link going down was not noticed");
            return -1;
        }
        // The capture is cleared only once the monitor reports offline, so the attempts counted
        // next fall inside the down period.
        console.clear();
        QTest::qWait(downMs);
        // filter keeps only the lines that contain the connecting text, so the size is the number
        // of attempts.
        const int attemptsWhileDown = int(console.lines().filter(kConnecting).size());
        // A reconnect that is still pending fails the outage as well, not only attempts that were
        // already logged.
        if (attemptsWhileDown != 0 || ws()->isReconnectPending()) {
            qWarning("%d reconnect attempts while the network was gone", attemptsWhileDown);
            return -1;
        }
        // The outage must leave the VPN connected; only the channel is meant to drop.
        if (vpn()->status() != VpnStatus::connected) {
            qWarning("the VPN state changed while offline");
            return -1;
        }

        // The timer starts just before the link comes up, so the returned figure runs from link-up
        // to recovery and leaves out downMs.
        QElapsedTimer t;
        t.start();
        setLink(true);
        // Polls for up to kBackBoundMs until the channel is open and a beat answer has been logged
        // since the clear.
        const bool back = QTest::qWaitFor(
            [&] { return ws()->isChannelOpen() && console.lines().contains(kBeatAnswered); }, kBackBoundMs);
        const qint64 elapsed = t.elapsed();
        if (!back) {
            qWarning("not back within %d ms:\n%s", kBackBoundMs, qPrintable(console.joined()));
            return -1;
        }
        // The short pause lets a second opening or renew, if any, reach the server log before
        // counting.
        QTest::qWait(300); // nothing doubled behind it
        const int wsNew = count(QStringLiteral("GET"), kWs) - wsBefore;
        const int renewNew = count(QStringLiteral("POST"), kRenew) - renewBefore;
        // Exactly one of each is required: zero means recovery never reached the server, and two
        // means it was doubled.
        if (wsNew != 1 || renewNew != 1) {
            qWarning("%d channel openings and %d beats after the outage (1 each expected)", wsNew, renewNew);
            return -1;
        }
        // A non-negative return means success; every failure path warns and returns -1.
        return elapsed;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // QSKIP in initTestCase skips the whole test case, so without ZV_E2E_API_URL no slot runs.
        if (env("ZV_E2E_API_URL").isEmpty())
            QSKIP("runs inside the network namespaces that tests/e2e/wake_netns.sh prepares");
        const QUrl api(env("ZV_E2E_API_URL"));
        // create-user runs the admin script from the source tree with the same ZV_E2E_SERVER
        // prefix. Its JSON output must carry a true "ok".
        const QJsonObject created =
            QJsonDocument::fromJson(run(QProcess::splitCommand(env("ZV_E2E_SERVER")) +
                                        QStringList{QStringLiteral(ZV_SOURCE_DIR "/devserver/admin"), QStringLiteral("--port"),
                                                    env("ZV_E2E_PORT"), QStringLiteral("create-user"), _email,
                                                    QStringLiteral("secret123"), QStringLiteral("--paid-days"),
                                                    QStringLiteral("30")}))
                .object();
        QVERIFY2(created.value(QStringLiteral("ok")).toBool(), "create-user failed");
        // This client is used only for the login; the shell builds its own from the seeded
        // account.
        HttpClient client({.baseUrl = api});
        QVariantMap login;
        login.insert(QStringLiteral("email"), _email);
        login.insert(QStringLiteral("password"), QStringLiteral("secret123"));
        const QString token = test::await(client.post(QStringLiteral("/api/user/login"), login))
                                  .data.toMap().value(QStringLiteral("access_token")).toString();
        QVERIFY(!token.isEmpty());

        _prefs = std::make_unique<test::TestPrefs>();
        // The token is seeded before the shell starts, so the shell starts signed in.
        test::seedAccount(*_prefs->store(), {_email, token});
        // Zero delays keep the simulated tunnel from adding time to the measured figures.
        _tunnel.setStartDelayMs(0);
        _tunnel.setStopDelayMs(0);
        _shell = test::makeShell(api, _prefs->store(), &_tunnel);
        test::startShell(*_shell);
        QVERIFY(_shell->window());
        // Without a kernel view the monitor could not see the veth link change, and the outages
        // would test nothing.
        QVERIFY(monitor()->hasKernelView());
        QVERIFY(monitor()->isOnline());
        // The window must have drawn and the channel must be open before connecting, so the
        // outages start from a steady state.
        QTRY_VERIFY_WITH_TIMEOUT(_shell->lifecycleHooks()->firstFrameSeen() && ws()->isChannelOpen(), 10000);
        test::await(vpn()->connect());
        QCOMPARE(vpn()->status(), VpnStatus::connected);
        QVERIFY(vpn()->isHeartbeatRunning()); // the production period: only the wake beats here
    }

    void cleanupTestCase()
    {
        // Brings the link back in case a failed outage left it down, but only if initTestCase got
        // as far as creating the shell.
        if (_shell)
            setLink(true);
        // The shell is reset here, before _tunnel and _prefs, which it uses.
        _shell.reset();
    }

    void backWithinBoundAfterTwentySecondsDown()
    {
        // Seconds from the environment, 20 by default, converted to milliseconds for outage.
        const int downMs = envInt("ZV_E2E_DOWN_SECONDS", 20) * 1000;
        const qint64 ms = outage(downMs);
        QVERIFY(ms >= 0);
        qInfo("link down %d s, then up: channel open and beat answered after %lld ms (goal 2000 ms)",
              downMs / 1000, ms);
        // Checked again after recovery: the outage must not have changed the VPN state.
        QCOMPARE(vpn()->status(), VpnStatus::connected);
    }

    // Another address while staying online (another network): one reconnect and one beat.
    void aNewAddressCountsAsANetworkChange()
    {
        // Waits one WakeMonitor::kCollapseWindowMs after the previous outage before changing the
        // address.
        QTest::qWait(WakeMonitor::kCollapseWindowMs);
        const int wsBefore = count(QStringLiteral("GET"), kWs);
        const int renewBefore = count(QStringLiteral("POST"), kRenew);
        run({QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.78.0.3/24"),
             QStringLiteral("dev"), env("ZV_E2E_LINK")});
        // Polls the server log until the renew count has risen by exactly one.
        QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("POST"), kRenew), renewBefore + 1, kBackBoundMs);
        QTRY_VERIFY(ws()->isChannelOpen());
        QTest::qWait(300);
        // Checked again after the pause: there is still exactly one opening and one renew.
        QCOMPARE(count(QStringLiteral("GET"), kWs), wsBefore + 1);
        QCOMPARE(count(QStringLiteral("POST"), kRenew), renewBefore + 1);
        QVERIFY(monitor()->isOnline());
        run({QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("del"), QStringLiteral("10.78.0.3/24"),
             QStringLiteral("dev"), env("ZV_E2E_LINK")});
        // Its removal is a change too; let that reconnect settle before the next outage.
        QTest::qWait(WakeMonitor::kCollapseWindowMs + 300);
        // An open channel together with zero background tasks is the settled state the median loop
        // starts from.
        QTRY_VERIFY(ws()->isChannelOpen() && vpn()->backgroundTasks() == 0);
    }

    void medianOfShortOutages()
    {
        // By default this runs 10 outages of 1500 ms each, and ZV_E2E_MEDIAN_RUNS=0 skips the
        // slot.
        const int runs = envInt("ZV_E2E_MEDIAN_RUNS", 10);
        const int downMs = envInt("ZV_E2E_MEDIAN_DOWN_MS", 1500);
        if (runs <= 0)
            QSKIP("ZV_E2E_MEDIAN_RUNS=0");
        QList<qint64> samples;
        for (int i = 0; i < runs; ++i) {
            const qint64 ms = outage(downMs);
            // The first failed outage stops the slot, and the message gives its 1-based number.
            QVERIFY2(ms >= 0, qPrintable(QStringLiteral("outage %1").arg(i + 1)));
            samples << ms;
        }
        std::sort(samples.begin(), samples.end());
        // After sorting, index size/2 is the median for an odd count and the upper middle for an
        // even one. With 10 runs that is samples[5], the sixth smallest.
        qInfo("network back -> channel open and beat answered: median %lld ms (min %lld, max %lld) over %d "
              "outages of %d ms",
              samples[samples.size() / 2], samples.first(), samples.last(), runs, downMs);
    }
};

QTEST_MAIN(TestWakeNetns)
#include "tst_wake_netns.moc"
