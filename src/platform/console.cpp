/*
 * Writes each console line either to an installed sink or to stdout. On stdout the line goes out
 * as UTF-8 plus a line feed and is flushed at once.
 */
#include "platform/console.h"

#include <cstdio>

namespace zv {
namespace {
ConsoleSink &sinkRef()
{
    // A function-local static, so the sink exists on first use; it starts empty.
    static ConsoleSink sink;
    return sink;
}
} // namespace

void consoleLine(const QString &line)
{
    // A non-empty sink takes the line instead of stdout, not in addition to it.
    if (auto &sink = sinkRef()) {
        sink(line);
        return;
    }
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void setConsoleSink(ConsoleSink sink)
{
    sinkRef() = std::move(sink);
}

} // namespace zv
