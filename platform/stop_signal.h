// Ctrl-C and the service manager's SIGTERM ask the node to stop in order, as the RPC
// method `stop` does: the signal only sets a flag, and `main`'s wait loop notices it.
#pragma once

namespace qmar {

// Installs the handlers for SIGINT and SIGTERM. Each handler runs once: a second signal of
// the same kind ends the process at once, for a shutdown that hangs.
void install_stop_signals();

// Whether a stop signal has arrived since the handlers were installed.
bool stop_signal_received();

}  // namespace qmar
