#pragma once

namespace zv {

// SIGTERM, SIGINT and SIGHUP (a session logout, Ctrl+C, a closed terminal) end the app through
// the normal quit path, so the VPN is taken down before the process exits.
void quitOnTerminationSignals();

} // namespace zv
