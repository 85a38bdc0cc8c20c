#pragma once
// `talvex send` and `talvex receive`: one control on the main thread, one
// transfer on a real (or any named) serial port.
#include "cli/console.h"
#include "cli/file_plan.h"
#include "cli/options.h"
#include "cli/stop_signal.h"

namespace talvex::cli {

/// Each returns the exit status.
int RunSend(const Options& options, StopHub& hub, Console& console);
int RunReceive(const Options& options, StopHub& hub, Console& console);

/// The exit status after a stop that `hub` was asked for: 128 + the signal.
int ExitAfterStop(const StopHub& hub);

/// Reports a refusal ("talvex: ...") and returns its exit status.
int Refuse(Console& console, const PlanError& error);

}  // namespace talvex::cli
