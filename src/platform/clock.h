#pragma once

#include <QDateTime>

namespace zv {

// The app's notion of "now". Tests pin or shift it instead of waiting.
class Clock
{
public:
    static QDateTime now();
    static qint64 nowMs() { return now().toMSecsSinceEpoch(); }

    // Test hooks: a fixed time (invalid QDateTime = follow the system clock) and an offset.
    static void setFixed(const QDateTime &t);
    static void advance(qint64 ms);
    static void reset();
};

} // namespace zv
