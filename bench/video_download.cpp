// Video cache download against curl, on loopback from the backend stand-in: wall time,
// throughput and peak resident memory for one large generated file.
//
//   bench_video_download [--size BYTES] [--runs N]
//
// Both tools write the body to a file in the same temporary directory. Peak memory: ours is
// VmHWM of this process, reset just before the download (so it is the process's peak while
// downloading, Qt libraries included; the baseline before the download is printed too); curl's
// is its VmHWM, sampled every 10 ms while it runs (the kernel's figure for a finished child
// would include this process's memory at the fork).
#include "platform/console.h"
#include "platform/preference_store.h"
#include "services/video_cache.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <algorithm>

namespace {

qint64 procStatusKiB(const char *field, const QString &pid = QStringLiteral("self"))
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

QByteArray sha256(const QString &path)
{
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (f.open(QIODevice::ReadOnly))
        h.addData(&f);
    return h.result().toHex();
}

struct Server
{
    QProcess process;
    int port = 0;
    bool start()
    {
        process.setProgram(QStringLiteral(ZV_SOURCE_DIR "/devserver/serve"));
        process.setArguments({QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                              QStringLiteral("0")});
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        while (process.waitForReadyRead(20000)) {
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith("READY ")) {
                    port = line.mid(6).toInt();
                    return true;
                }
            }
        }
        return false;
    }
    ~Server()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 size = 1073741824;
    int runs = 1;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--size"))
            size = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[i + 1].toInt();
    }

    // Only failures of the download reach the output.
    zv::setConsoleSink([](const QString &line) {
        if (!line.startsWith(QStringLiteral("视频缓存完成")))
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    });

    Server server;
    if (!server.start()) {
        std::fprintf(stderr, "the stand-in did not start\n");
        return 1;
    }
    const QString path = QStringLiteral("/media/gen/%1.bin").arg(size);
    const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(server.port));
    const QUrl url = base.resolved(QUrl(path));
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zv-bench-XXXXXX"));
    zv::PreferenceStore prefs(dir.filePath(QStringLiteral("settings.ini")), QStringLiteral("zelvory-bench"));

    std::printf("file: %s (%lld bytes), %d run(s)\n", qPrintable(url.toString()), size, runs);
    std::printf("%-12s %10s %12s %16s\n", "tool", "seconds", "MiB/s", "peak RSS MiB");
    const double mib = double(size) / (1024.0 * 1024.0);
    QByteArray curlHash;
    for (int run = 0; run < runs; ++run) {
        // curl
        const QString curlFile = dir.filePath(QStringLiteral("curl.bin"));
        QFile::remove(curlFile);
        QProcess curl;
        QElapsedTimer t;
        t.start();
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), curlFile, url.toString()});
        curl.waitForStarted(-1);
        const QString pid = QString::number(curl.processId());
        qint64 curlPeak = 0;
        while (!curl.waitForFinished(10))
            curlPeak = std::max(curlPeak, procStatusKiB("VmHWM:", pid));
        const double curlSeconds = double(t.nsecsElapsed()) / 1e9;
        std::printf("%-12s %10.2f %12.1f %16.1f\n", "curl", curlSeconds, mib / curlSeconds, double(curlPeak) / 1024.0);

        // the app's video cache download (fresh file each run)
        QVariantMap video{{QStringLiteral("id"), QStringLiteral("bench")}, {QStringLiteral("video_url"), path}};
        zv::VideoCache::Options options;
        options.mediaBaseUrl = base;
        options.cacheDir = dir.path();
        options.store = &prefs;
        zv::VideoCache cache(video, options);
        QFile::remove(cache._localPath());
        QCoro::waitFor(prefs.remove(cache._totalSizeKey()));
        const qint64 baseline = procStatusKiB("VmRSS:");
        resetPeakRss();
        t.restart();
        QCoro::waitFor(cache._startDownload(url));
        const double ourSeconds = double(t.nsecsElapsed()) / 1e9;
        const qint64 peak = procStatusKiB("VmHWM:");
        std::printf("%-12s %10.2f %12.1f %16.1f   (baseline before the download %.1f MiB)\n", "video cache",
                    ourSeconds, mib / ourSeconds, double(peak) / 1024.0, double(baseline) / 1024.0);

        if (run == 0) {
            curlHash = sha256(curlFile);
            const QByteArray ours = sha256(cache._localPath());
            std::printf("files identical: %s (%lld bytes)\n", curlHash == ours ? "yes" : "NO",
                        QFileInfo(cache._localPath()).size());
            if (curlHash != ours)
                return 2;
        }
        QFile::remove(curlFile);
        QFile::remove(cache._localPath());
    }
    return 0;
}
