#pragma once
// Shared by the benchmarks: figures over runs, the event loop, curl, and the app set up the way
// main.cpp sets it up. The stand-in, the preference store, the account, the shell and item lookup
// come from the test kit (tests/common, library zelvory_kit); /proc readers from proc_stats.h.

#include "app/app_shell.h"
#include "app_boot.h"          // tests/common
#include "await_task.h"        // tests/common
#include "devserver_fixture.h" // tests/common
#include "item_lookup.h"       // tests/common
#include "platform/console.h"
#include "platform/preference_store.h"
#include "proc_stats.h"
#include "test_prefs.h" // tests/common
#include "window_setup.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace zv::bench {

// --- /proc and the kernel's clocks -------------------------------------------------------------

// Sets VmHWM back to the current VmRSS.
inline void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// curl downloading `url` into `file`: wall time, its peak resident memory (VmHWM sampled every
// 10 ms while it runs; the kernel's figure for a finished child would include ours at the fork)
// and its exit code.
struct CurlRun
{
    double seconds = 0;
    qint64 peakKiB = 0;
    int exitCode = -1;
};
inline CurlRun runCurl(const QString &url, const QString &file)
{
    QFile::remove(file);
    QProcess curl;
    QElapsedTimer t;
    t.start();
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), file, url});
    curl.waitForStarted(-1);
    const QString pid = QString::number(curl.processId());
    CurlRun run;
    while (!curl.waitForFinished(10))
        run.peakKiB = std::max(run.peakKiB, procStatusKiB("VmHWM:", pid));
    run.seconds = double(t.nsecsElapsed()) / 1e9;
    run.exitCode = curl.exitCode();
    return run;
}

// One curl download as a row of the download tables (label column `width` wide), its rate and
// peak added to the lists; false, after saying so, when curl failed.
inline bool curlRow(const QString &url, const QString &file, double sizeMiB, int width, QList<double> &rates,
                    QList<double> &peaks)
{
    const CurlRun c = runCurl(url, file);
    if (c.exitCode != 0) {
        std::fprintf(stderr, "curl failed (%d)\n", c.exitCode);
        return false;
    }
    rates << sizeMiB / c.seconds;
    peaks << mib(c.peakKiB);
    std::printf("%-*s %10.2f %12.1f %16.1f\n", width, "curl", c.seconds, sizeMiB / c.seconds, mib(c.peakKiB));
    return true;
}

// utime + stime of this process, all threads (getrusage: microseconds rather than /proc's ticks).
struct Usage
{
    double cpuSeconds = 0;
    long voluntarySwitches = 0; // every wait that ended (timer, socket, wake-up), all threads
};

inline Usage usage()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto seconds = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_nvcsw};
}

inline QByteArray sha256Of(const QString &path)
{
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (f.open(QIODevice::ReadOnly))
        h.addData(&f);
    return h.result().toHex();
}

// --- figures ------------------------------------------------------------------------------------

struct Figures
{
    int n = 0;
    double median = 0, min = 0, max = 0, p10 = 0, p90 = 0;
};

inline Figures figuresOf(QList<double> samples)
{
    Figures f;
    f.n = int(samples.size());
    if (samples.isEmpty())
        return f;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { // nearest rank
        const qsizetype rank = qsizetype(std::ceil(q * double(samples.size())));
        return samples[std::clamp<qsizetype>(rank - 1, 0, samples.size() - 1)];
    };
    const qsizetype mid = samples.size() / 2;
    f.median = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
    f.min = samples.first();
    f.max = samples.last();
    f.p10 = at(0.10);
    f.p90 = at(0.90);
    return f;
}

// One line: "label  median  (min .. max, p10 .. p90, n runs)".
inline void printFigures(const char *label, const char *unit, const Figures &f)
{
    std::printf("%-34s median %8.1f %s   min %8.1f  p10 %8.1f  p90 %8.1f  max %8.1f   (%d runs)\n", label, f.median,
                unit, f.min, f.p10, f.p90, f.max, f.n);
    std::fflush(stdout);
}

// --- the event loop -------------------------------------------------------------------------------

// Runs the event loop for ms milliseconds; nothing else wakes it.
inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds, checked whenever `signal` of `sender` fires (and at
// once); false after timeoutMs.
template<typename Sender, typename Signal>
bool runUntil(Sender *sender, Signal signal, const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    timeout.start(timeoutMs);
    loop.exec();
    return done();
}

// --- the backend stand-in ----------------------------------------------------------------------

// devserver/serve on a free loopback port, without the test controls (no request record); false
// after saying so when it did not come up.
inline bool startStandIn(test::DevServer &server)
{
    server.setTestControls(false);
    if (server.start())
        return true;
    std::fprintf(stderr, "the stand-in did not start\n");
    return false;
}

// --- the app ----------------------------------------------------------------------------------

// The app's console lines: dropped, or on stderr with --verbose.
inline void routeConsole(bool verbose)
{
    zv::setConsoleSink([verbose](const QString &line) {
        if (verbose)
            std::fprintf(stderr, "app: %s\n", line.toUtf8().constData());
    });
}

// The first item of this name in the window, visible or not.
inline QQuickItem *findItem(QQuickWindow *window, const char *objectName)
{
    return test::findItem(window, QLatin1String(objectName), false);
}

// One row of bench/run's "== ratios" block: figure, app, baseline, ratio, goal (tab-separated,
// after the tag bench/run looks for).
inline void printRatioRow(const char *figure, double app, double baseline, const char *unit, const char *goal)
{
    std::printf("ratio-row\t%s\t%.1f %s\t%.1f %s\t%.2f\t%s\n", figure, app, unit, baseline, unit,
                baseline > 0 ? app / baseline : 0.0, goal);
    std::fflush(stdout);
}

inline bool hasFlag(const QStringList &args, const char *flag) { return args.contains(QLatin1String(flag)); }

inline QString option(const QStringList &args, const char *name, const QString &fallback = {})
{
    const qsizetype i = args.indexOf(QLatin1String(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

} // namespace zv::bench
