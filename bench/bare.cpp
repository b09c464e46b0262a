// The bare window (bare.qml), as the benchmarks' baseline: the same Qt, style, font and platform
// settings as the app, nothing of the app linked.
//
//   bench_bare                 quits after its first frame; prints main_ms and first_frame_ms
//                              (from the kernel's start of the process)
//   bench_bare --settle S      stays idle S seconds after its first frame, then prints its
//                              resident and private memory (rss_kib, anon_kib) and quits
#include "window_setup.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>

using namespace zv::bench;

int main(int argc, char **argv)
{
    const double mainAt = bootSeconds();
    useOffscreenUnlessSet();
    QGuiApplication app(argc, argv);
    setUpLikeMain();
    const QStringList args = app.arguments();
    const qsizetype settleAt = args.indexOf(QStringLiteral("--settle"));
    const int settleMs = settleAt >= 0 ? int(args.value(settleAt + 1).toDouble() * 1000) : -1;

    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/bench/bare.qml")));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window) {
        std::fprintf(stderr, "bare: no window\n");
        return 1;
    }
    std::atomic<double> firstFrameAt{-1};
    onFirstFrame(window, &app, firstFrameAt, [settleMs] {
        if (settleMs < 0)
            QCoreApplication::exit(0);
        else
            QTimer::singleShot(settleMs, qApp, [] {
                printMemoryLines();
                QCoreApplication::exit(0);
            });
    });
    const int status = app.exec();
    if (status != 0 || firstFrameAt < 0)
        return 1;
    const double start = processStartSeconds();
    std::printf("main_ms %.3f\nfirst_frame_ms %.3f\n", (mainAt - start) * 1000.0, (firstFrameAt - start) * 1000.0);
    return 0;
}
