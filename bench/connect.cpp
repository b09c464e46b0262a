// Connect: from a tap on the home screen's circle (HomeController::tapCircle, what the circle's
// click calls) to the VPN status "connected", in the real shell with Main.qml, logged in as a
// member; then a tap again and a wait until the disconnection has ended, N times.
//
//   bench_connect [--runs N] [--verbose]
//       simulated tunnel (start and stop without delay) against a stand-in of its own;
//   bench_connect --tunnel wgquick --api URL --email E --password P [--runs N] [--verbose]
//       the real tunnel (WgQuickTunnel, as root), inside the client namespace of bench/wg_netns.sh;
//       then `wg-quick up` alone on the configuration the app received, N times, and the ratio;
//   bench_connect --tunnel service --socket PATH --api URL --email E --password P [--runs N]
//       the same through zelvory-tunneld listening on PATH (bench/wg_netns.sh with
//       ZV_BENCH_TUNNELD set starts it).
#include "bench_common.h"

#include "platform/service_tunnel.h"
#include "platform/simulated_tunnel.h"
#include "platform/wg_quick_tunnel.h"
#include "controllers/home_controller.h"
#include "providers/vpn_provider.h"

#include <QTemporaryDir>

using namespace zv;
using namespace zv::bench;

namespace {

// Time of one external command in ms; -1 when it failed.
double timeCommand(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed:\n%s\n", qPrintable(program), qPrintable(args.join(' ')),
                     p.readAll().constData());
        return -1;
    }
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    useOffscreenUnlessSet();
    QGuiApplication app(argc, argv);
    setUpLikeMain();
    const QStringList args = app.arguments();
    const int runs = option(args, "--runs", QStringLiteral("20")).toInt();
    const QString tunnelKind = option(args, "--tunnel");
    const bool service = tunnelKind == QLatin1String("service");
    const bool real = service || tunnelKind == QLatin1String("wgquick");
    routeConsole(hasFlag(args, "--verbose"));

    std::unique_ptr<test::DevServer> standIn;
    QUrl api(option(args, "--api"));
    QString email = option(args, "--email", QStringLiteral("connect@bench.test"));
    QString token;
    if (real) {
        token = test::logIn(api, email, option(args, "--password"));
    } else {
        standIn = std::make_unique<test::DevServer>();
        if (!startStandIn(*standIn))
            return 1;
        api = standIn->baseUrl();
        token = standIn->registerUser(email, QStringLiteral("secret123"), 30);
    }
    if (token.isEmpty()) {
        std::fprintf(stderr, "could not log in at %s\n", qPrintable(api.toString()));
        return 1;
    }
    test::TestPrefs prefs;
    test::seedAccount(*prefs.store(), {email, token, true});

    std::unique_ptr<WireGuardTunnel> tunnel;
    if (service) {
        tunnel = std::make_unique<ServiceTunnel>(ServiceTunnel::Options{.socketPath = option(args, "--socket")});
    } else if (real) {
        tunnel = std::make_unique<WgQuickTunnel>(); // the production options
    } else {
        auto simulated = std::make_unique<SimulatedTunnel>();
        // Its default delays pace the demo; here only the app's own work and the stand-in count.
        simulated->setStartDelayMs(0);
        simulated->setStopDelayMs(0);
        tunnel = std::move(simulated);
    }
    const std::unique_ptr<AppShell> owned = test::makeShell(api, prefs.store(), tunnel.get());
    AppShell &shell = *owned;
    test::startShell(shell);
    QQuickItem *home = findItem(shell.window(), "homeScreen");
    auto *controller = home ? home->findChild<HomeController *>() : nullptr;
    VpnProvider *vpn = shell.vpnProvider();
    if (!controller
        || !runUntil(controller, &HomeController::firstShowDoneChanged, [&] { return controller->firstShowDone(); }, 30000)) {
        std::fprintf(stderr, "no home screen\n");
        return 1;
    }
    runFor(1000); // the start steps' requests and the notification channel

    const QString kernel = QFile::exists(QStringLiteral("/sys/module/wireguard")) ? QStringLiteral("kernel WireGuard")
                                                                                 : QStringLiteral("wireguard-go");
    const QString backend = !real   ? QStringLiteral("simulated tunnel")
                          : service ? QStringLiteral("zelvory-tunneld, wg-quick, ") + kernel
                                    : QStringLiteral("wg-quick, ") + kernel;
    std::printf("connect: tap on the circle -> status connected (%s, stand-in at %s)\n", qPrintable(backend),
                qPrintable(api.toString()));
    QList<double> toConnected;
    QString config;
    for (int i = 0; i < runs; ++i) {
        double connectedAt = -1;
        auto stamp = QObject::connect(vpn, &VpnProvider::changed, &app, [&] {
            if (connectedAt < 0 && vpn->status() == VpnStatus::connected)
                connectedAt = bootSeconds();
        });
        const double tapAt = bootSeconds();
        controller->tapCircle();
        const bool up = runUntil(vpn, &VpnProvider::changed, [&] {
            return vpn->status() == VpnStatus::connected || vpn->status() == VpnStatus::failed;
        }, 150000);
        QObject::disconnect(stamp);
        if (!up || vpn->status() != VpnStatus::connected) {
            std::fprintf(stderr, "run %d: not connected: %s\n", i, qPrintable(vpn->errorMessage()));
            return 1;
        }
        toConnected << (connectedAt - tapAt) * 1000.0;
        if (real && config.isEmpty())
            config = test::await(prefs.store()->getString(QStringLiteral("vpn_config"))).value_or(QString());

        controller->tapCircle();
        if (!runUntil(vpn, &VpnProvider::changed, [&] { return vpn->status() == VpnStatus::disconnected; }, 150000)) {
            std::fprintf(stderr, "run %d: did not disconnect\n", i);
            return 1;
        }
        // The status turns at the tunnel's report; the disconnection ends once the server session
        // is deleted and its keys removed. The next tap comes after that.
        for (int wait = 0; wait < 500 && test::await(prefs.store()->getInt(QStringLiteral("device_id"))); ++wait)
            runFor(20);
        runFor(100);
    }
    const Figures app_ = figuresOf(toConnected);
    printFigures("app: tap -> connected", "ms", app_);
    if (!real)
        return 0;

    // The tool alone on the same configuration (the interface takes the file's name, wg0).
    if (config.isEmpty()) {
        std::fprintf(stderr, "could not read the configuration the app used\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(VpnProvider::kInterfaceName + QStringLiteral(".conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(config.toUtf8()) != config.toUtf8().size()) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return 1;
    }
    file.close();
    QList<double> up, down;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        const double u = timeCommand(QStringLiteral("wg-quick"), {QStringLiteral("up"), path});
        const double d = u < 0 ? -1 : timeCommand(QStringLiteral("wg-quick"), {QStringLiteral("down"), path});
        ok = u >= 0 && d >= 0;
        up << u;
        down << d;
    }
    if (WgQuickTunnel::interfaceExists(VpnProvider::kInterfaceName))
        timeCommand(QStringLiteral("wg-quick"), {QStringLiteral("down"), path});
    if (!ok)
        return 1;
    const Figures tool = figuresOf(up);
    printFigures("wg-quick up alone", "ms", tool);
    printFigures("wg-quick down alone", "ms", figuresOf(down));
    std::printf("ratio app connect / wg-quick up (medians): %.2f\n", app_.median / tool.median);
    printRatioRow(service ? "tap -> connected (real tunnel, service)" : "tap -> connected (real tunnel)", app_.median,
                  tool.median, "ms", "<= 1.15x (against wg-quick up)");
    return 0;
}
