// Start-up: from the kernel's start of a fresh process to the first frame of the home screen, with
// a logged-in account, against three backends: the stand-in answering at once, a closed loopback
// port (refused at once) and a blackhole that accepts and never answers (bounded by the HTTP
// time-outs).
//
//   bench_startup [--runs N] [--blackhole-runs N] [--verbose]
//
// Every run is a new process (this program with --child): the real AppShell on a preference
// store that this driver seeded with the account, Main.qml, a simulated tunnel. The child takes
// its start from /proc/self/stat and stops the clock at the window's first frameSwapped after the
// home screen is up. The backends take turns, one run each per round; the first round warms up
// (file caches, keyring) and is not counted.
#include "bench_common.h"

#include "platform/simulated_tunnel.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <atomic>

using namespace zv;
using namespace zv::bench;

namespace {

const QString kEmail = QStringLiteral("startup@bench.test");
const QString kPassword = QStringLiteral("secret123");

int childMain(int argc, char **argv)
{
    const double mainAt = bootSeconds();
    useOffscreenUnlessSet();
    QGuiApplication app(argc, argv);
    setUpLikeMain();
    const QStringList args = app.arguments();
    routeConsole(hasFlag(args, "--verbose"));

    PreferenceStore store(option(args, "--settings"), option(args, "--service"));
    SimulatedTunnel tunnel;
    AppShell::Options options;
    options.apiBaseUrl = QUrl(option(args, "--api"));
    options.store = &store;
    options.tunnel = &tunnel;
    AppShell shell(options);

    // Stamped where the frame is reported (the render thread with a threaded render loop), judged
    // on the GUI thread.
    std::atomic<double> firstFrameAt{-1};
    bool homeUp = false;
    QObject::connect(&shell, &AppShell::started, &app, [&] {
        QQuickWindow *window = shell.window();
        homeUp = findItem(window, "homeScreen") != nullptr;
        if (!window || !homeUp) {
            QCoreApplication::exit(1);
            return;
        }
        QObject::connect(
            window, &QQuickWindow::frameSwapped, &app,
            [&] {
                double unset = -1;
                if (firstFrameAt.compare_exchange_strong(unset, bootSeconds()))
                    QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    });
    auto startup = shell.start();
    const int status = app.exec();
    if (status != 0 || firstFrameAt < 0) {
        std::fprintf(stderr, "child: no home screen (status %d)\n", status);
        return 1;
    }
    const double start = processStartSeconds();
    std::printf("main_ms %.3f\nfirst_frame_ms %.3f\n", (mainAt - start) * 1000.0, (firstFrameAt - start) * 1000.0);
    return 0;
}

struct Sample
{
    double mainMs = -1;
    double firstFrameMs = -1;
};

// One child run; nullopt when it failed.
std::optional<Sample> runChild(const QStringList &args)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(QStringList{QStringLiteral("--child")} + args);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, [&] {
        std::fprintf(stderr, "child still running after 120 s: killed\n");
        child.kill();
    });
    child.start();
    loop.exec();
    child.waitForFinished(5000);
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return std::nullopt;
    Sample s;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("main_ms "))
            s.mainMs = line.mid(8).toDouble();
        else if (line.startsWith("first_frame_ms "))
            s.firstFrameMs = line.mid(15).toDouble();
    }
    if (s.firstFrameMs < 0)
        return std::nullopt;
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

struct Backend
{
    Backend(const char *label, QUrl api, int runs, std::function<void()> afterRun = {})
        : label(label), api(std::move(api)), runs(runs), afterRun(std::move(afterRun))
    {
    }
    const char *label;
    QUrl api;
    int runs;
    std::function<void()> afterRun;
    QList<double> firstFrame, beforeMain;
    bool failed = false;
};

// Round by round, one run per backend in turn, so that a change in the machine's load while the
// benchmark runs reaches every backend alike. Round 0 warms up and is not counted.
bool measure(QList<Backend> &backends, const QStringList &common)
{
    int rounds = 0;
    for (const Backend &b : backends)
        rounds = std::max(rounds, b.runs);
    for (int round = 0; round <= rounds; ++round) {
        for (Backend &b : backends) {
            if (b.failed || round > b.runs)
                continue;
            const auto s = runChild(QStringList{QStringLiteral("--api"), b.api.toString()} + common);
            if (b.afterRun)
                b.afterRun();
            if (!s) {
                std::fprintf(stderr, "%s: run %d failed\n", b.label, round);
                b.failed = true;
            } else if (round > 0) {
                b.firstFrame << s->firstFrameMs;
                b.beforeMain << s->mainMs;
            }
        }
    }
    bool ok = true;
    for (const Backend &b : backends) {
        ok = ok && !b.failed;
        printFigures(b.label, "ms", figuresOf(b.firstFrame));
        printFigures("  of it before main()", "ms", figuresOf(b.beforeMain));
    }
    return ok;
}

int driverMain(int argc, char **argv)
{
    useOffscreenUnlessSet(); // inherited by the children
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int runs = option(args, "--runs", QStringLiteral("10")).toInt();
    const int blackholeRuns = option(args, "--blackhole-runs", QString::number(runs)).toInt();
    const bool verbose = hasFlag(args, "--verbose");
    routeConsole(verbose);

    StandIn standIn;
    if (!standIn.start()) {
        std::fprintf(stderr, "the stand-in did not start\n");
        return 1;
    }
    const QString token = standIn.createMember(kEmail, kPassword);
    if (token.isEmpty()) {
        std::fprintf(stderr, "could not create the account\n");
        return 1;
    }
    test::TestPrefs prefs; // the children open the same file and keyring service
    seedAccount(*prefs.store(), kEmail, token);
    QStringList common{QStringLiteral("--settings"), prefs.settingsPath(), QStringLiteral("--service"), prefs.service()};
    if (verbose)
        common << QStringLiteral("--verbose");

    std::printf("start-up: kernel process start -> first frame of the home screen, logged in (%s, %s)\n",
                qgetenv("QT_QPA_PLATFORM").constData(), qgetenv("QT_QUICK_BACKEND").constData());
    Blackhole blackhole;
    const QUrl silent(QStringLiteral("http://127.0.0.1:%1").arg(blackhole.serverPort()));
    QTcpServer probe; // a port that was free a moment ago and has no listener now
    probe.listen(QHostAddress::LocalHost, 0);
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
    probe.close();

    QList<Backend> backends{
        {"stand-in answering", standIn.baseUrl(), runs},
        {"closed port (refused)", closed, runs},
        {"blackhole (accepts, never answers)", silent, blackholeRuns, [&] { blackhole.dropAll(); }},
    };
    const bool ok = measure(backends, common);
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
