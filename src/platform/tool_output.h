#pragma once

#include <QString>

namespace zv {

// Replaces anything shaped like a WireGuard key, so that no message or log line carries one.
QString maskWireGuardKeys(QString text);

// The lines of wg-quick's stderr that say what went wrong (it echoes each command it runs with
// "[#]"; those only repeat what we asked for): the last three, keys masked, bounded in length.
QString summarizeToolErrors(const QString &stderrText);

} // namespace zv
