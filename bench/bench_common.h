#pragma once
// Shared by the benchmarks: /proc readers, figures over runs, the backend stand-in, and the app
// set up the way main.cpp sets it up.

#include "app/app_shell.h"
#include "await_task.h" // tests/common
#include "platform/console.h"
#include "platform/preference_store.h"
#include "test_prefs.h" // tests/common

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

// A "Vm...:" field of /proc/<pid>/status in KiB, -1 when unreadable.
inline qint64 procStatusKiB(const char *field, const QString &pid = QStringLiteral("self"))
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

inline double mib(qint64 kib) { return double(kib) / 1024.0; }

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

// Seconds since boot (CLOCK_BOOTTIME, the clock of the process start times).
inline double bootSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// When the kernel started this process (field 22 of /proc/self/stat), in seconds since boot. The
// kernel keeps it in clock ticks (10 ms), rounded down: figures measured from it are 0-10 ms long.
inline double processStartSeconds()
{
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The command name may contain spaces and parentheses; the fields follow the last ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // fields[0] is field 3 (state), so field 22 is fields[19].
    return double(fields.value(19).toLongLong()) / double(sysconf(_SC_CLK_TCK));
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

// --- HTTP and the backend stand-in ----------------------------------------------------------------

struct Reply
{
    int status = 0;
    QJsonObject body;
};

// A synchronous JSON request (the benchmarks' own set-up, not the app's client).
inline Reply httpRequest(const QUrl &base, const QByteArray &method, const QString &path, const QJsonObject &body = {},
                         int timeoutMs = 30000)
{
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(base.toString() + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = nam.sendCustomRequest(req, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer timeout; // ends with the request (a single shot would stay registered)
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    loop.exec();
    Reply r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->abort();
    reply->deleteLater();
    return r;
}

// A member's access token through the public login route (empty on failure).
inline QString logIn(const QUrl &base, const QString &email, const QString &password)
{
    return httpRequest(base, "POST", QStringLiteral("/api/user/login"),
                       {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}})
        .body.value(QStringLiteral("access_token"))
        .toString();
}

// devserver/serve on a free loopback port for the life of the object.
class StandIn
{
public:
    bool start()
    {
        _process.setProgram(QStringLiteral(ZV_SOURCE_DIR "/devserver/serve"));
        _process.setArguments({QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                               QStringLiteral("0")});
        _process.setStandardErrorFile(QProcess::nullDevice());
        _process.start();
        if (!_process.waitForStarted(10000))
            return false;
        while (_process.waitForReadyRead(20000)) {
            while (_process.canReadLine()) {
                const QByteArray line = _process.readLine().trimmed();
                if (line.startsWith("READY ")) {
                    _port = line.mid(6).toInt();
                    return true;
                }
            }
        }
        return false;
    }
    ~StandIn()
    {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(2000);
        }
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port)); }

    // The admin routes (devserver/admin), e.g. admin("publish", {{"platform", "windows"}, ...}).
    Reply admin(const QString &command, const QJsonObject &args, int timeoutMs = 30000) const
    {
        return httpRequest(baseUrl(), "POST", QStringLiteral("/__admin/") + command, args, timeoutMs);
    }

    // A new account with `paidDays` of membership; its access token (empty on failure).
    QString createMember(const QString &email, const QString &password, int paidDays = 30) const
    {
        admin(QStringLiteral("create-user"), {{QStringLiteral("email"), email},
                                              {QStringLiteral("password"), password},
                                              {QStringLiteral("paid_days"), paidDays}});
        return logIn(baseUrl(), email, password);
    }

private:
    QProcess _process;
    int _port = 0;
};

// --- the app ----------------------------------------------------------------------------------

// Before the QGuiApplication: no display needed. The offscreen platform with the software scene
// graph (as the UI tests use) unless the caller chose otherwise.
inline void useOffscreenUnlessSet()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
}

// What main.cpp does before building the shell.
inline void setUpLikeMain()
{
    QGuiApplication::setOrganizationName(QStringLiteral("Zelvory"));
    QGuiApplication::setApplicationName(QStringLiteral("ZelvoryVPN"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

// The app's console lines: dropped, or on stderr with --verbose.
inline void routeConsole(bool verbose)
{
    zv::setConsoleSink([verbose](const QString &line) {
        if (verbose)
            std::fprintf(stderr, "app: %s\n", line.toUtf8().constData());
    });
}

// The account as a previous run of the app leaves it stored.
inline void seedAccount(PreferenceStore &store, const QString &email, const QString &token)
{
    zv::test::await(store.setString(QStringLiteral("token"), token));
    zv::test::await(store.setString(QStringLiteral("access_token"), token));
    zv::test::await(store.setString(QStringLiteral("email"), email));
    zv::test::await(store.setBool(QStringLiteral("is_paid"), true));
}

// The first item of this name in the visual tree under `item` (the QObject tree differs: a
// StackView's pages are not QObject children of their parent item).
inline QQuickItem *findItem(QQuickItem *item, const char *objectName)
{
    if (!item || item->objectName() == QLatin1String(objectName))
        return item;
    const auto children = item->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

inline QQuickItem *findItem(QQuickWindow *window, const char *objectName)
{
    return window ? findItem(window->contentItem(), objectName) : nullptr;
}

inline bool hasFlag(const QStringList &args, const char *flag) { return args.contains(QLatin1String(flag)); }

inline QString option(const QStringList &args, const char *name, const QString &fallback = {})
{
    const qsizetype i = args.indexOf(QLatin1String(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

} // namespace zv::bench
