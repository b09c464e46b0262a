// Video cache download against curl, on loopback from the backend stand-in: wall time,
// throughput and peak resident memory for one large generated file.
//
//   bench_video_download [--size BYTES] [--runs N]
//
// Both tools write the body to a file in the same temporary directory. Peak memory: ours is
// VmHWM of this process, reset just before the download, minus VmRSS before it (the growth the
// download causes; both figures are printed per run); curl's
// is its VmHWM, sampled every 10 ms while it runs (the kernel's figure for a finished child
// would include this process's memory at the fork).
#include "bench_common.h"

#include "services/video_cache.h"

#include <QFileInfo>
#include <QTemporaryDir>

using namespace zv;
using namespace zv::bench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 size = option(args, "--size", QStringLiteral("1073741824")).toLongLong();
    const int runs = option(args, "--runs", QStringLiteral("1")).toInt();

    // Only failures of the download reach the output.
    zv::setConsoleSink([](const QString &line) {
        if (!line.startsWith(QStringLiteral("视频缓存完成")))
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    });

    test::DevServer server;
    if (!startStandIn(server))
        return 1;
    const QString path = QStringLiteral("/media/gen/%1.bin").arg(size);
    const QUrl base = server.baseUrl();
    const QUrl url = base.resolved(QUrl(path));
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zv-bench-XXXXXX"));
    zv::PreferenceStore prefs(dir.filePath(QStringLiteral("settings.ini")), QStringLiteral("zelvory-bench"));

    std::printf("file: %s (%lld bytes), %d run(s)\n", qPrintable(url.toString()), size, runs);
    std::printf("%-12s %10s %12s %16s\n", "tool", "seconds", "MiB/s", "peak RSS MiB");
    const double sizeMiB = double(size) / (1024.0 * 1024.0);
    QList<double> curlRate, ourRate, curlPeaks, ourGrowth;
    for (int run = 0; run < runs; ++run) {
        // curl
        const QString curlFile = dir.filePath(QStringLiteral("curl.bin"));
        if (!curlRow(url.toString(), curlFile, sizeMiB, 12, curlRate, curlPeaks))
            return 1;

        // the app's video cache download (fresh file each run)
        QVariantMap video{{QStringLiteral("id"), QStringLiteral("bench")}, {QStringLiteral("video_url"), path}};
        zv::VideoCache::Options options;
        options.mediaBaseUrl = base;
        options.cacheDir = dir.path();
        options.store = &prefs;
        zv::VideoCache cache(video, options);
        QFile::remove(cache._localPath());
        test::await(prefs.remove(cache._totalSizeKey()));
        const qint64 baseline = procStatusKiB("VmRSS:");
        resetPeakRss();
        QElapsedTimer t;
        t.start();
        test::await(cache._startDownload(url), 3600000);
        const double ourSeconds = double(t.nsecsElapsed()) / 1e9;
        const qint64 peak = procStatusKiB("VmHWM:");
        ourRate << sizeMiB / ourSeconds;
        ourGrowth << mib(peak - baseline);
        std::printf("%-12s %10.2f %12.1f %16.1f   (growth over %.1f MiB before the download: %.1f MiB)\n",
                    "video cache", ourSeconds, sizeMiB / ourSeconds, mib(peak), mib(baseline), mib(peak - baseline));
        std::fflush(stdout);

        if (run == 0) {
            const QByteArray ours = sha256Of(cache._localPath());
            const bool same = sha256Of(curlFile) == ours;
            std::printf("files identical: %s (%lld bytes)\n", same ? "yes" : "NO", QFileInfo(cache._localPath()).size());
            if (!same)
                return 2;
        }
        QFile::remove(curlFile);
        QFile::remove(cache._localPath());
    }
    const Figures curlF = figuresOf(curlRate), ourF = figuresOf(ourRate);
    printFigures("curl throughput", "MiB/s", curlF);
    printFigures("video cache throughput", "MiB/s", ourF);
    printFigures("curl peak RSS", "MiB", figuresOf(curlPeaks));
    printFigures("video cache peak growth", "MiB", figuresOf(ourGrowth));
    std::printf("throughput ratio video cache / curl (medians): %.2f\n", ourF.median / curlF.median);
    return 0;
}
