// Start-up and memory, each against the bare window (bench_bare: a Qt Quick Controls window with
// the app's style and font, one line of text and a button, nothing of the app linked).
//
// Start-up: from the kernel's start of a fresh process to the first frame of the home screen, with
// a logged-in account, against three backends: the stand-in answering at once, a closed loopback
// port (refused at once) and a blackhole that accepts and never answers (bounded by the HTTP
// time-outs); and the bare window's first frame. The app's runs are broken down by the start-up
// marks it stamped (platform/startup_marks.h).
//
// Memory: the idle home screen (after its start steps and S seconds to settle) against the bare
// window idle as long: resident memory (VmRSS) and private memory (the sum of the Anonymous:
// lines of /proc/self/smaps).
//
//   bench_startup [--runs N] [--blackhole-runs N] [--memory-runs N] [--settle S] [--verbose]
//
// Every run is a new process: this program with --child (the real AppShell on a preference store
// that this driver seeded with the account, Main.qml, a simulated tunnel) or bench_bare. The
// child takes its start from /proc/self/stat and stops the clock at the window's first
// frameSwapped after the home screen is up. The kinds of run take turns, one each per round (app,
// bare, app, bare, ...), so that a change in the machine's load reaches all alike; the first round
// warms up (file caches, keyring) and is not counted.
#include "bench_common.h"

#include "platform/simulated_tunnel.h"
#include "platform/startup_marks.h"
#include "controllers/home_controller.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>

using namespace zv;
using namespace zv::bench;

namespace {

const QString kEmail = QStringLiteral("startup@bench.test");
const QString kPassword = QStringLiteral("secret123");
constexpr int kChildTimeoutMs = 120000;

// The stages of the breakdown, by the mark that ends each; a stage lasts from the mark before it
// in the run (the kernel's start for the first) to its own.
struct Stage
{
    const char *mark;
    const char *label;
};
constexpr Stage kStages[] = {
    {"main", "kernel start -> main()"},
    {"engine", "QML engine (types load behind)"},
    {"keyring", "keyring (stored token)"},
    {"account", "the account request"},
    {"components", "rest of types + creation"},
    {"shown", "window shown"},
    {"first frame", "first frame"},
};

int childMain(int argc, char **argv)
{
    startup::mark("main");
    useOffscreenUnlessSet();
    QGuiApplication app(argc, argv);
    setUpLikeMain();
    const QStringList args = app.arguments();
    routeConsole(hasFlag(args, "--verbose"));
    const int settleMs = int(option(args, "--settle", QStringLiteral("-1")).toDouble() * 1000);

    PreferenceStore store(option(args, "--settings"), option(args, "--service"));
    SimulatedTunnel tunnel;
    const std::unique_ptr<AppShell> owned = test::makeShell(QUrl(option(args, "--api")), &store, &tunnel);
    AppShell &shell = *owned;

    std::atomic<double> firstFrameAt{-1}; // see onFirstFrame
    // Memory: once the home screen's start steps are done and it has settled.
    const auto settleThenMeasure = [&] {
        QQuickItem *home = findItem(shell.window(), "homeScreen");
        auto *controller = home ? home->findChild<HomeController *>() : nullptr;
        if (!controller
            || !runUntil(controller, &HomeController::firstShowDoneChanged, [&] { return controller->firstShowDone(); },
                         30000)) {
            std::fprintf(stderr, "child: the home screen's start steps did not finish\n");
            QCoreApplication::exit(1);
            return;
        }
        QTimer::singleShot(settleMs, &app, [] {
            printMemoryLines();
            QCoreApplication::exit(0);
        });
    };
    QObject::connect(&shell, &AppShell::started, &app, [&] {
        QQuickWindow *window = shell.window();
        if (!window || !findItem(window, "homeScreen")) {
            QCoreApplication::exit(1);
            return;
        }
        onFirstFrame(window, &app, firstFrameAt, [&] {
            if (settleMs < 0)
                QCoreApplication::exit(0);
            else
                settleThenMeasure();
        });
    });
    auto startup = shell.start();
    const int status = app.exec();
    if (status != 0 || firstFrameAt < 0) {
        std::fprintf(stderr, "child: no home screen (status %d)\n", status);
        return 1;
    }
    const double start = processStartSeconds();
    std::printf("first_frame_ms %.3f\n", (firstFrameAt - start) * 1000.0);
    for (const StartupMark &m : startup::marks()) {
        std::printf("mark %s %.3f\n", m.stage.constData(), (m.bootSeconds - start) * 1000.0);
        if (m.stage == "main")
            std::printf("main_ms %.3f\n", (m.bootSeconds - start) * 1000.0);
    }
    return 0;
}

struct Sample
{
    double mainMs = -1;
    double firstFrameMs = -1;
    QList<QPair<QByteArray, double>> marks; // in the order stamped, ms from the kernel's start
    qint64 rssKiB = -1;
    qint64 anonKiB = -1;
};

// One child run; nullopt when it failed.
std::optional<Sample> runChild(const QString &program, const QStringList &args)
{
    QProcess child;
    child.setProgram(program);
    child.setArguments(args);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer limit; // ends with the run (a single shot would stay registered)
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        std::fprintf(stderr, "child still running after %d s: killed\n", kChildTimeoutMs / 1000);
        child.kill();
    });
    limit.start(kChildTimeoutMs);
    child.start();
    loop.exec();
    child.waitForFinished(5000);
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return std::nullopt;
    Sample s;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 2 && f[0] == "main_ms")
            s.mainMs = f[1].toDouble();
        else if (f.size() == 2 && f[0] == "first_frame_ms")
            s.firstFrameMs = f[1].toDouble();
        else if (f.size() == 2 && f[0] == "rss_kib")
            s.rssKiB = f[1].toLongLong();
        else if (f.size() == 2 && f[0] == "anon_kib")
            s.anonKiB = f[1].toLongLong();
        else if (f.size() >= 3 && f[0] == "mark")
            s.marks.append({line.mid(5, line.lastIndexOf(' ') - 5), f.last().toDouble()});
    }
    return s;
}

// Accepts every connection, reads what comes and never answers; all connections end with a run.
class Blackhole : public QTcpServer
{
public:
    Blackhole()
    {
        listen(QHostAddress::LocalHost, 0);
        QObject::connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        });
    }
    void dropAll()
    {
        for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
            socket->abort();
            socket->deleteLater();
        }
    }
};

// One kind of run: a program with its arguments, and what its runs gave.
struct Series
{
    const char *label;
    QString program;
    QStringList args;
    int runs;
    std::function<void()> afterRun = {};
    QList<Sample> samples = {};
    bool failed = false;

    QList<double> values(const std::function<double(const Sample &)> &of) const
    {
        QList<double> out;
        for (const Sample &s : samples)
            out << of(s);
        return out;
    }
};

// Round by round, one run of each series in turn. Round 0 warms up and is not counted. A series
// whose run fails stops.
void runRounds(QList<Series> &series, const std::function<bool(const Sample &)> &complete)
{
    int rounds = 0;
    for (const Series &s : series)
        rounds = std::max(rounds, s.runs);
    for (int round = 0; round <= rounds; ++round) {
        for (Series &s : series) {
            if (s.failed || round > s.runs)
                continue;
            const auto sample = runChild(s.program, s.args);
            if (s.afterRun)
                s.afterRun();
            if (!sample || !complete(*sample)) {
                std::fprintf(stderr, "%s: run %d failed\n", s.label, round);
                s.failed = true;
            } else if (round > 0) {
                s.samples << *sample;
            }
        }
    }
}

// Median stage durations of the runs, by the marks each run stamped ("-" for a mark none did).
void printBreakdown(const Series &app)
{
    QHash<QByteArray, QList<double>> deltas;
    QList<QByteArray> others; // marks outside kStages, in the order first seen
    for (const Sample &s : app.samples) {
        double before = 0;
        auto marks = s.marks;
        marks.append({"first frame", s.firstFrameMs});
        for (const auto &mark : marks) {
            const QByteArray &stage = mark.first;
            deltas[stage] << mark.second - before;
            before = mark.second;
            const bool known = std::any_of(std::begin(kStages), std::end(kStages), [&](const Stage &k) { return stage == k.mark; });
            if (!known && !others.contains(stage))
                others << stage;
        }
    }
    std::printf("start-up breakdown of \"%s\" (median ms from the mark before, in the order stamped):\n", app.label);
    const auto row = [&](const QByteArray &mark, const char *label) {
        const auto it = deltas.constFind(mark);
        if (it == deltas.cend())
            std::printf("  %-12s %-28s %10s\n", mark.constData(), label, "-");
        else
            std::printf("  %-12s %-28s %10.1f   (%lld runs)\n", mark.constData(), label, figuresOf(*it).median,
                        qint64(it->size()));
    };
    for (const Stage &k : kStages)
        row(k.mark, k.label);
    for (const QByteArray &mark : others)
        row(mark, "");
    std::fflush(stdout);
}

int driverMain(int argc, char **argv)
{
    useOffscreenUnlessSet(); // inherited by the children
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int runs = option(args, "--runs", QStringLiteral("10")).toInt();
    const int blackholeRuns = option(args, "--blackhole-runs", QString::number(runs)).toInt();
    const int memoryRuns = option(args, "--memory-runs", QStringLiteral("5")).toInt();
    const QString settle = option(args, "--settle", QStringLiteral("5"));
    const bool verbose = hasFlag(args, "--verbose");
    routeConsole(verbose);

    const QString self = QCoreApplication::applicationFilePath();
    const QString bare = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare");
    if (!QFile::exists(bare)) {
        std::fprintf(stderr, "%s is not built\n", qPrintable(bare));
        return 1;
    }
    test::DevServer standIn;
    if (!startStandIn(standIn))
        return 1;
    const QString token = standIn.registerUser(kEmail, kPassword, 30);
    if (token.isEmpty()) {
        std::fprintf(stderr, "could not create the account\n");
        return 1;
    }
    test::TestPrefs prefs; // the children open the same file and keyring service
    test::seedAccount(*prefs.store(), {kEmail, token, true});
    QStringList common{QStringLiteral("--child"), QStringLiteral("--settings"), prefs.settingsPath(),
                       QStringLiteral("--service"), prefs.service()};
    if (verbose)
        common << QStringLiteral("--verbose");
    const auto appArgs = [&](const QUrl &api) { return common + QStringList{QStringLiteral("--api"), api.toString()}; };

    std::printf("start-up: kernel process start -> first frame of the home screen, logged in (%s, %s)\n",
                qgetenv("QT_QPA_PLATFORM").constData(), qgetenv("QT_QUICK_BACKEND").constData());
    Blackhole blackhole;
    const QUrl silent(QStringLiteral("http://127.0.0.1:%1").arg(blackhole.serverPort()));
    QTcpServer probe; // a port that was free a moment ago and has no listener now
    probe.listen(QHostAddress::LocalHost, 0);
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
    probe.close();

    QList<Series> startup{
        {"stand-in answering", self, appArgs(standIn.baseUrl()), runs},
        {"bare window", bare, {}, runs},
        {"closed port (refused)", self, appArgs(closed), runs},
        {"blackhole (accepts, never answers)", self, appArgs(silent), blackholeRuns, [&] { blackhole.dropAll(); }},
    };
    runRounds(startup, [](const Sample &s) { return s.firstFrameMs >= 0; });
    bool ok = true;
    for (const Series &s : startup) {
        ok = ok && !s.failed;
        printFigures(s.label, "ms", figuresOf(s.values([](const Sample &x) { return x.firstFrameMs; })));
        printFigures("  of it before main()", "ms", figuresOf(s.values([](const Sample &x) { return x.mainMs; })));
    }
    printBreakdown(startup[0]);
    const double appStart = figuresOf(startup[0].values([](const Sample &x) { return x.firstFrameMs; })).median;
    const double bareStart = figuresOf(startup[1].values([](const Sample &x) { return x.firstFrameMs; })).median;

    QList<Series> memory;
    if (memoryRuns > 0) {
        std::printf("\nmemory: idle home screen (start steps done, then %s s) against the bare window idle as long\n",
                    qPrintable(settle));
        memory = {
            {"home screen, idle", self, appArgs(standIn.baseUrl()) + QStringList{QStringLiteral("--settle"), settle},
             memoryRuns},
            {"bare window, idle", bare, {QStringLiteral("--settle"), settle}, memoryRuns},
        };
        runRounds(memory, [](const Sample &s) { return s.rssKiB > 0 && s.anonKiB >= 0; });
        for (const Series &s : memory) {
            ok = ok && !s.failed;
            std::printf("%s\n", s.label);
            printFigures("  resident (VmRSS)", "MiB", figuresOf(s.values([](const Sample &x) { return mib(x.rssKiB); })));
            printFigures("  private (smaps Anonymous)", "MiB",
                         figuresOf(s.values([](const Sample &x) { return mib(x.anonKiB); })));
        }
    }

    if (!startup[0].failed && !startup[1].failed)
        printRatioRow("start -> first frame", appStart, bareStart, "ms", "<= 1.3x");
    if (!memory.isEmpty() && !memory[0].failed && !memory[1].failed) {
        const auto median = [&](int i, qint64 Sample::*field) {
            return figuresOf(memory[i].values([field](const Sample &x) { return mib(x.*field); })).median;
        };
        printRatioRow("resident memory, idle", median(0, &Sample::rssKiB), median(1, &Sample::rssKiB), "MiB",
                      "<= 1.4x");
        printRatioRow("private memory, idle", median(0, &Sample::anonKiB), median(1, &Sample::anonKiB), "MiB",
                      "<= 1.5x");
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--child") == 0)
            return childMain(argc, argv);
    }
    return driverMain(argc, argv);
}
