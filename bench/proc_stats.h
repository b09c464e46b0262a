#pragma once
// Readers of /proc and the kernel's clocks, for the benchmarks and the bare window they measure
// the app against (Qt Core only: the bare window links nothing of the app).

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <time.h>
#include <unistd.h>

namespace zv::bench {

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

// Private (anonymous) memory: the sum of the "Anonymous:" lines of /proc/<pid>/smaps in KiB, -1
// when unreadable. Read line by line: the file has a few thousand lines.
inline qint64 anonymousKiB(const QString &pid = QStringLiteral("self"))
{
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    qint64 sum = 0;
    char line[256];
    while (f.readLine(line, sizeof line) > 0) {
        if (qstrncmp(line, "Anonymous:", 10) == 0)
            sum += QByteArray(line + 10).trimmed().split(' ').value(0).toLongLong();
    }
    return sum;
}

inline double mib(qint64 kib) { return double(kib) / 1024.0; }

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

// What a measured child prints once it has settled: its resident and private memory.
inline void printMemoryLines()
{
    std::printf("rss_kib %lld\nanon_kib %lld\n", procStatusKiB("VmRSS:"), anonymousKiB());
    std::fflush(stdout);
}

} // namespace zv::bench
