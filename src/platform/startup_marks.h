#pragma once

#include <QByteArray>
#include <QList>

namespace zv {

// Points of the start-up sequence, stamped on the boot clock (CLOCK_BOOTTIME, seconds) so a
// benchmark can set them against the kernel's start time of the process. Stamping costs a clock
// read and nothing is printed; only the benchmarks read them.
struct StartupMark
{
    QByteArray stage;
    double bootSeconds = 0;
};

namespace startup {
void mark(const char *stage);
QList<StartupMark> marks();
} // namespace startup

} // namespace zv
