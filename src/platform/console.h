#pragma once

#include <QString>
#include <functional>

namespace zv {

// Diagnostics are single lines on the console (stdout). Never pass secrets here.
void consoleLine(const QString &line);

// Tests capture console lines by installing a sink; an empty function restores stdout.
using ConsoleSink = std::function<void(const QString &)>;
void setConsoleSink(ConsoleSink sink);

} // namespace zv
