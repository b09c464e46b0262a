#include "app/app_shell.h"
#include "platform/console.h"
#include "platform/single_instance.h"
#include "platform/startup_marks.h"
#include "platform/tasks.h"
#include "platform/termination_signals.h"
#include "services/http_client.h"
#include "zelvory/settings.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QTimer>

int main(int argc, char *argv[])
{
    zv::startup::mark("main");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Zelvory"));
    QGuiApplication::setApplicationName(QStringLiteral("ZelvoryVPN"));
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(zv::settings::appTitle));
    QGuiApplication::setApplicationVersion(QString::fromUtf8(zv::settings::builtinVersion));
    // The menu entry's name: Wayland's app id and the notifications' desktop-entry hint.
    QGuiApplication::setDesktopFileName(QStringLiteral("net.zelvory.vpn"));
    // Started again (from the menu while the window is in the tray): the running app shows itself.
    if (zv::SingleInstance::activateRunning())
        return 0;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    zv::quitOnTerminationSignals();

    zv::AppShell shell;
    QObject::connect(&shell, &zv::AppShell::started, &app, [&shell] {
        if (!shell.window())
            QCoreApplication::exit(1);
    });
    // A start that fails would leave the app running without a window.
    zv::tasks::start(shell.start(), [](std::exception_ptr failure) {
        zv::consoleLine(QStringLiteral("❌ 启动失败: ") + zv::errorText(failure));
        // Queued: a failure before the event loop runs would otherwise be lost.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(1); });
    });
    return app.exec();
}
