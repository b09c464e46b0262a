// Update package download against curl, on loopback from the backend stand-in: the stand-in
// publishes a generated package for "windows" through its admin route, the app's update service
// finds it with its version check and downloads it (the update service's download step, the path
// after "立即更新": streamed to the documents directory, SHA-256 checked, handed to the opener),
// and curl fetches the same URL. Wall time, throughput, and memory:
//
//   bench_update_download [--size BYTES] [--runs N] [--verbose]
//
// - the update service: this process's VmHWM, reset just before the download, minus VmRSS
//   before it (the growth the download causes);
// - curl: its VmHWM, sampled every 10 ms while it runs.
#include "bench_common.h"

#include "fake_opener.h" // tests/common
#include "services/update_service.h"
#include "update_service_access.h"

#include <QFileInfo>
#include <QTemporaryDir>

using namespace zv;
using namespace zv::bench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 size = option(args, "--size", QStringLiteral("1073741824")).toLongLong();
    const int runs = option(args, "--runs", QStringLiteral("3")).toInt();
    routeConsole(hasFlag(args, "--verbose"));

    test::DevServer standIn;
    if (!startStandIn(standIn))
        return 1;
    // The stand-in hashes the whole package before it answers.
    const test::Reply published = standIn.request("POST", QStringLiteral("/__admin/publish"),
                                                  QJsonObject{{QStringLiteral("platform"), QStringLiteral("windows")},
                                                              {QStringLiteral("version"), QStringLiteral("9.0.0")},
                                                              {QStringLiteral("size"), size}},
                                                  {}, 600000);
    if (published.status != 200) {
        std::fprintf(stderr, "publishing failed (%d)\n", published.status);
        return 1;
    }

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zv-bench-XXXXXX"));
    test::TestPrefs prefs;
    auto opener = std::make_shared<test::FakeOpener>();
    UpdateService service(standIn.baseUrl());
    service.setPlatform(QStringLiteral("windows"));
    service.setPreferenceStore(prefs.store());
    service.setDocumentsDirectory(dir.filePath(QStringLiteral("documents")));
    service.setFileOpener(opener);
    const std::optional<UpdateResult> found = test::await(service.checkForUpdate());
    if (!found || !found->hasUpdate || !found->downloadUrl) {
        std::fprintf(stderr, "the version check found no update\n");
        return 1;
    }
    const QString url = *found->downloadUrl;
    std::printf("update package: %s (%lld bytes), %d run(s)\n", qPrintable(url), size, runs);
    std::printf("%-16s %10s %12s %16s\n", "tool", "seconds", "MiB/s", "peak RSS MiB");

    const double sizeMiB = double(size) / (1024.0 * 1024.0);
    QList<double> curlRate, ourRate, curlPeak, ourPeak, ourGrowth;
    for (int run = 0; run < runs; ++run) {
        // curl
        const QString curlFile = dir.filePath(QStringLiteral("curl.bin"));
        if (!curlRow(url, curlFile, sizeMiB, 16, curlRate, curlPeak))
            return 1;

        // the update service
        opener->opened.clear();
        const qint64 baseline = procStatusKiB("VmRSS:");
        resetPeakRss();
        QElapsedTimer t;
        t.start();
        test::await(UpdateServiceTestAccess::downloadAndInstall(service, nullptr, *found, QStringLiteral("windows")), 3600000);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        const qint64 ourPeakKiB = procStatusKiB("VmHWM:");
        if (opener->opened.size() != 1 || QFileInfo(opener->opened.value(0)).size() != size) {
            std::fprintf(stderr, "the update service did not hand over a complete package\n");
            return 1;
        }
        ourRate << sizeMiB / seconds;
        ourPeak << mib(ourPeakKiB);
        ourGrowth << mib(ourPeakKiB - baseline);
        std::printf("%-16s %10.2f %12.1f %16.1f   (growth over %.1f MiB before the download: %.1f MiB)\n",
                    "update service", seconds, sizeMiB / seconds, mib(ourPeakKiB), mib(baseline),
                    mib(ourPeakKiB - baseline));
        std::fflush(stdout);

        if (run == 0) {
            const bool same = sha256Of(curlFile) == sha256Of(opener->opened.value(0));
            std::printf("files identical: %s (the service also checked the published SHA-256)\n", same ? "yes" : "NO");
            if (!same)
                return 2;
        }
        QFile::remove(curlFile);
        QFile::remove(opener->opened.value(0));
    }
    const Figures curlF = figuresOf(curlRate), ourF = figuresOf(ourRate);
    printFigures("curl throughput", "MiB/s", curlF);
    printFigures("update service throughput", "MiB/s", ourF);
    printFigures("curl peak RSS", "MiB", figuresOf(curlPeak));
    printFigures("update service peak growth", "MiB", figuresOf(ourGrowth));
    std::printf("throughput ratio update service / curl (medians): %.2f\n", ourF.median / curlF.median);
    return 0;
}
