// The real shell as a user runs it, for the accessibility test: on the platform the environment
// names (xcb under Xvfb, where Qt talks AT-SPI), against the stand-in given by --api, with a
// throw-away preference store and the simulated tunnel. Prints "READY" once the window is up.
//
//   ui_a11y_app --api http://127.0.0.1:PORT [--update-platform windows]
#include "app/app_shell.h"
#include "platform/console.h"
#include "platform/simulated_tunnel.h"
#include "services/media_url.h"
#include "services/update_service.h"
#include "app_boot.h"
#include "test_prefs.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QQuickStyle>
#include <QUrl>
#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Zelvory"));
    QGuiApplication::setApplicationName(QStringLiteral("ZelvoryVPN"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--api"));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: ui_a11y_app --api URL\n");
        return 2;
    }
    zv::setConsoleSink([](const QString &line) { std::fprintf(stderr, "app: %s\n", line.toUtf8().constData()); });

    zv::test::TestPrefs prefs;
    zv::SimulatedTunnel tunnel;
    tunnel.setStartDelayMs(300);
    tunnel.setStopDelayMs(0);
    // Covers and videos come from the stand-in too.
    zv::setMediaBaseUrl(QUrl(args.at(at + 1)));
    // --update-platform P: run the update check as the build for P would (Linux skips it).
    const qsizetype platformAt = args.indexOf(QStringLiteral("--update-platform"));
    if (platformAt >= 0 && platformAt + 1 < args.size())
        zv::UpdateService::instance()->setPlatform(args.at(platformAt + 1));
    const std::unique_ptr<zv::AppShell> owned = zv::test::makeShell(QUrl(args.at(at + 1)), prefs.store(), &tunnel);
    zv::AppShell &shell = *owned;
    QObject::connect(&shell, &zv::AppShell::started, &app, [&shell] {
        if (!shell.window()) {
            QCoreApplication::exit(1);
            return;
        }
        // What a window manager does for a new window; Xvfb has none.
        shell.window()->requestActivate();
        std::printf("READY\n");
        std::fflush(stdout);
    });
    auto startup = shell.start();
    return app.exec();
}
