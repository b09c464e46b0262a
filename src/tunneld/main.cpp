// zelvory-tunneld: brings WireGuard tunnels up and down for local users of the Zelvory VPN app.
#include "tunneld/tunnel_service.h"
#include "zelvory/settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// systemd socket activation: the listening socket arrives as fd 3 when LISTEN_PID names us.
int activationSocket()
{
    // Both variables must be set, LISTEN_PID must equal this process id and LISTEN_FDS must be at
    // least 1; non-numeric text parses as 0 and fails the check.
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != long(::getpid()) || std::strtol(fds, nullptr, 10) < 1)
        return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // 3 is the first passed descriptor, after stdin, stdout and stderr; any further descriptors
    // are not used.
    return 3;
}

void fail(const QString &text)
{
    // Diagnostics go to stderr as UTF-8, with a marker in front.
    std::fprintf(stderr, "❌ %s\n", text.toUtf8().constData());
}

} // namespace

int main(int argc, char *argv[])
{
    // Everything we create (state files, configurations) is ours alone unless we say otherwise.
    ::umask(077);
    // Ignored so that writing to a client that has hung up returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvory-tunneld"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Zelvory VPN 隧道服务（以 root 运行）"));
    parser.addHelpOption();
    const QCommandLineOption socketOpt(QStringLiteral("socket"), QStringLiteral("监听的 Unix 套接字"), QStringLiteral("PATH"),
                                       QString::fromUtf8(zv::settings::tunnelSocket));
    const QCommandLineOption stateOpt(QStringLiteral("state-dir"), QStringLiteral("隧道配置所在的私有目录"), QStringLiteral("DIR"),
                                      QStringLiteral("/run/zelvory-vpn/state"));
    const QCommandLineOption graceOpt(QStringLiteral("grace-ms"), QStringLiteral("所有者断开后保留隧道的时间"), QStringLiteral("N"),
                                      QString::number(zv::TunnelService::kDefaultGraceMs));
    const QCommandLineOption wgQuickOpt(QStringLiteral("wg-quick"), QStringLiteral("wg-quick 的绝对路径"), QStringLiteral("PATH"),
                                        QStringLiteral("/usr/bin/wg-quick"));
    const QCommandLineOption wgOpt(QStringLiteral("wg"), QStringLiteral("wg 的绝对路径"), QStringLiteral("PATH"), QStringLiteral("/usr/bin/wg"));
    const QCommandLineOption toolTimeoutOpt(QStringLiteral("tool-timeout-ms"), QStringLiteral("wg-quick 的最长运行时间"), QStringLiteral("N"),
                                            QString::number(zv::TunnelService::kDefaultToolTimeoutMs));
    const QCommandLineOption watchOpt(QStringLiteral("watch-ms"), QStringLiteral("检查接口是否仍存在的间隔"), QStringLiteral("N"),
                                      QString::number(zv::TunnelService::kDefaultWatchMs));
    const QCommandLineOption lineTimeoutOpt(QStringLiteral("line-timeout-ms"), QStringLiteral("一行请求最长的传输时间"), QStringLiteral("N"),
                                            QString::number(zv::TunnelService::kDefaultLineTimeoutMs));
    parser.addOptions({socketOpt, stateOpt, graceOpt, wgQuickOpt, wgOpt, toolTimeoutOpt, watchOpt, lineTimeoutOpt});
    // process() answers --help and stops on an unknown option or a missing value before any option
    // is read below.
    parser.process(app);

    zv::TunnelService::Options options;
    options.socketPath = parser.value(socketOpt);
    options.stateDir = parser.value(stateOpt);
    options.wgQuick = parser.value(wgQuickOpt);
    options.wg = parser.value(wgOpt);
    // Accepts a non-negative decimal int; "abc" or "-5" prints an error naming the option, such as
    // --grace-ms.
    auto number = [&](const QCommandLineOption &opt, int &out) {
        bool ok = false;
        const int n = parser.value(opt).toInt(&ok);
        if (!ok || n < 0) {
            fail(QStringLiteral("--%1 需要一个非负整数").arg(opt.names().first()));
            return false;
        }
        out = n;
        return true;
    };
    // The chain stops at the first bad value and the process exits with status 2.
    if (!number(graceOpt, options.graceMs) || !number(toolTimeoutOpt, options.toolTimeoutMs) || !number(watchOpt, options.watchMs)
        || !number(lineTimeoutOpt, options.lineTimeoutMs))
        return 2;
    // No $PATH lookups: root runs exactly the programs named here.
    for (const QString &tool : {options.wgQuick, options.wg}) {
        // A bare name such as "wg" is rejected, because it would need a search path.
        if (!tool.startsWith(QLatin1Char('/'))) {
            fail(QStringLiteral("工具路径必须是绝对路径: %1").arg(tool));
            return 2;
        }
    }
    // Only a warning: the service still starts, but bringing tunnels up will fail.
    if (::geteuid() != 0)
        std::fprintf(stderr, "⚠️ zelvory-tunneld 未以 root 运行，wg-quick 将无法建立隧道\n");
    // -1 when the process was not socket-activated; the value is passed on unchanged in the
    // options.
    options.listenFd = activationSocket();

    zv::TunnelService service(options);
    // Deferred by a zero timer, so start() runs once app.exec() has started the event loop.
    QTimer::singleShot(0, &service, [&service] {
        zv::tasks::startThen(service.start(), &service, [](zv::tasks::Outcome<QString> started) {
            // A start that threw is as fatal as one that failed: nothing would listen.
            const QString error = started.failure ? zv::tasks::whatText(started.failure) : *started.value;
            // An empty string means started; any other text, or a thrown failure, is printed and
            // ends the process.
            if (!error.isEmpty()) {
                fail(error);
                // Makes app.exec() return 1, which main then returns.
                QCoreApplication::exit(1);
            }
        });
    });
    return app.exec();
}
