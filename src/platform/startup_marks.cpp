#include "platform/startup_marks.h"

#include <ctime>

namespace zv::startup {
namespace {
// Written and read on the GUI thread only; a handful of entries per process.
QList<StartupMark> &store()
{
    static QList<StartupMark> list;
    return list;
}
} // namespace

void mark(const char *stage)
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    store().append({QByteArray(stage), double(ts.tv_sec) + double(ts.tv_nsec) / 1e9});
}

QList<StartupMark> marks() { return store(); }

} // namespace zv::startup
