#pragma once
// `talvex loopback`: both ends of a transfer in this process, over a virtual
// null-modem cable, with every received copy compared to its source. The
// demo that needs no hardware, and a quick check of a build.
//
// Per session: a NullModemCable; the sender control on the main thread on
// one end, the receiver control created, configured and run on a thread of
// its own on the other end (a control yields only to its own thread's
// message loop). The sender's port opens first, so that the receiver's
// first start request already finds it listening; the sender starts once
// the receiver's engine has begun (DoInit).
#include "cli/console.h"
#include "cli/options.h"
#include "cli/stop_signal.h"

namespace talvex::cli {

/// Returns the exit status: 0 when every protocol that ran (and is built)
/// brought back every file identical.
int RunLoopback(const Options& options, StopHub& hub, Console& console);

}  // namespace talvex::cli
