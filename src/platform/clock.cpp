/*
 * Keeps the test hooks' fixed time and offset in file-level state. now() starts from the fixed
 * time when it is valid, otherwise from the system time, and adds the offset.
 */
#include "platform/clock.h"

namespace zv {
namespace {
QDateTime g_fixed;
qint64 g_offsetMs = 0;
} // namespace

QDateTime Clock::now()
{
    const QDateTime base = g_fixed.isValid() ? g_fixed : QDateTime::currentDateTime();
    return g_offsetMs ? base.addMSecs(g_offsetMs) : base;
}

void Clock::setFixed(const QDateTime &t) { g_fixed = t; }
// Offsets accumulate: advance(1000) twice moves now() by 2000 ms until reset().
void Clock::advance(qint64 ms) { g_offsetMs += ms; }
void Clock::reset()
{
    g_fixed = QDateTime();
    g_offsetMs = 0;
}

} // namespace zv
