// Memory and idle cost on the home screen: the real shell against the stand-in, logged in as a
// member, first disconnected and then connected through the simulated tunnel. For each state, a
// window of S seconds (60 by default) after the state has settled: frames rendered (the window's
// frameSwapped), CPU time of the process (utime + stime), wake-ups, resident memory at its end;
// the process's peak (VmHWM) at the end of the run.
//
//   bench_idle [--seconds S] [--settle S] [--verbose]
//
// Whatever wakes the GUI thread during a window is listed by receiver (timer events, update
// requests, posted calls), so that a frame or a timer spent while idle has a name.
#include "bench_common.h"

#include "platform/simulated_tunnel.h"
#include "controllers/home_controller.h"
#include "providers/vpn_provider.h"

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QMutex>
#include <atomic>

using namespace zv;
using namespace zv::bench;

namespace {

// Counts the events the GUI thread delivers, by kind and receiver.
class EventCensus : public QObject
{
public:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        if (active) {
            const QEvent::Type t = event->type();
            if (t == QEvent::Timer || t == QEvent::UpdateRequest || t == QEvent::MetaCall || t == QEvent::DeferredDelete)
                ++counts[describe(receiver, t) + interval(receiver, event)];
        }
        return false;
    }

    // A timer's period, which tells timers of one class apart.
    static QString interval(QObject *receiver, QEvent *event)
    {
        if (event->type() != QEvent::Timer)
            return {};
        const int id = static_cast<QTimerEvent *>(event)->timerId();
        const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(receiver);
        for (const auto &timer : timers) {
            if (timer.timerId == id)
                return QStringLiteral(" (every %1 ms)").arg(timer.interval);
        }
        return {};
    }

    static QString describe(QObject *o, QEvent::Type t)
    {
        const char *kind = t == QEvent::Timer           ? "timer"
                         : t == QEvent::UpdateRequest   ? "update request"
                         : t == QEvent::DeferredDelete  ? "deferred delete"
                                                        : "queued call";
        // The receiver and its owners, e.g. "QTimer in WebSocketService".
        QStringList chain;
        for (int depth = 0; o && depth < 3; o = o->parent(), ++depth) {
            QString name = QString::fromLatin1(o->metaObject()->className());
            if (!o->objectName().isEmpty())
                name += QStringLiteral(" \"%1\"").arg(o->objectName());
            chain << name;
        }
        return QStringLiteral("%1 -> %2").arg(QLatin1String(kind), chain.join(QStringLiteral(" in ")));
    }

    bool active = false;
    QHash<QString, int> counts;
};

struct Frames
{
    std::atomic<int> count{0};
    QMutex mutex;
    QList<double> times; // seconds since boot, the first few of a window
};

void idleWindow(const char *label, int seconds, Frames &frames, EventCensus &census)
{
    {
        QMutexLocker lock(&frames.mutex);
        frames.times.clear();
    }
    frames.count = 0;
    census.counts.clear();
    census.active = true;
    const Usage before = usage();
    const double start = bootSeconds();
    runFor(seconds * 1000);
    const double elapsed = bootSeconds() - start;
    const Usage after = usage();
    census.active = false;

    const double cpuMs = (after.cpuSeconds - before.cpuSeconds) * 1000.0;
    std::printf("%-26s %6.1f s   frames %5d   CPU %8.1f ms (%.3f %%)   wake-ups %6ld   VmRSS %6.1f MiB\n", label,
                elapsed, frames.count.load(), cpuMs, cpuMs / (elapsed * 10.0),
                after.voluntarySwitches - before.voluntarySwitches, mib(procStatusKiB("VmRSS:")));
    {
        QMutexLocker lock(&frames.mutex);
        for (double t : frames.times)
            std::printf("    frame at +%.3f s\n", t - start);
    }
    QList<QPair<int, QString>> ranked;
    for (auto it = census.counts.cbegin(); it != census.counts.cend(); ++it)
        ranked.append({it.value(), it.key()});
    std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (qsizetype i = 0; i < ranked.size() && i < 8; ++i)
        std::printf("    %5d x %s\n", ranked[i].first, qPrintable(ranked[i].second));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    useOffscreenUnlessSet();
    QGuiApplication app(argc, argv);
    setUpLikeMain();
    const QStringList args = app.arguments();
    const int seconds = option(args, "--seconds", QStringLiteral("60")).toInt();
    const int settleMs = int(option(args, "--settle", QStringLiteral("5")).toDouble() * 1000);
    routeConsole(hasFlag(args, "--verbose"));

    test::DevServer standIn;
    if (!startStandIn(standIn))
        return 1;
    const QString email = QStringLiteral("idle@bench.test");
    const QString token = standIn.registerUser(email, QStringLiteral("secret123"), 30);
    test::TestPrefs prefs;
    test::seedAccount(*prefs.store(), {email, token, true});

    SimulatedTunnel tunnel;
    const std::unique_ptr<AppShell> owned = test::makeShell(standIn.baseUrl(), prefs.store(), &tunnel);
    AppShell &shell = *owned;
    test::startShell(shell);
    QQuickWindow *window = shell.window();
    QQuickItem *home = findItem(window, "homeScreen");
    auto *controller = home ? home->findChild<HomeController *>() : nullptr;
    if (!controller) {
        std::fprintf(stderr, "no home screen\n");
        return 1;
    }

    Frames frames;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [&frames] {
            if (++frames.count <= 10) {
                QMutexLocker lock(&frames.mutex);
                frames.times.append(bootSeconds());
            }
        },
        Qt::DirectConnection);
    EventCensus census;
    app.installEventFilter(&census);

    if (!runUntil(controller, &HomeController::firstShowDoneChanged, [&] { return controller->firstShowDone(); }, 30000)) {
        std::fprintf(stderr, "the home screen's start steps did not finish\n");
        return 1;
    }
    std::printf("home screen %dx%d (%s, %s); each window starts %.1f s after the state was reached\n", window->width(),
                window->height(), qgetenv("QT_QPA_PLATFORM").constData(), qgetenv("QT_QUICK_BACKEND").constData(),
                settleMs / 1000.0);
    runFor(settleMs);
    idleWindow("idle, disconnected", seconds, frames, census);

    VpnProvider *vpn = shell.vpnProvider();
    controller->tapCircle();
    if (!runUntil(vpn, &VpnProvider::changed, [&] { return vpn->status() == VpnStatus::connected; }, 30000)) {
        std::fprintf(stderr, "did not connect: %s\n", qPrintable(vpn->errorMessage()));
        return 1;
    }
    runFor(settleMs);
    idleWindow("idle, connected", seconds, frames, census);

    std::printf("peak resident memory of the process (VmHWM): %.1f MiB\n", mib(procStatusKiB("VmHWM:")));
    std::fflush(stdout);
    // Down again through the screen, so the stand-in's session ends as a user would end it.
    controller->tapCircle();
    runUntil(vpn, &VpnProvider::changed, [&] { return vpn->status() == VpnStatus::disconnected; }, 10000);
    return 0;
}
