#pragma once
// `talvex send` and `talvex receive`: one control on the main thread, one
// transfer on a real (or any named) serial port.
#include "cli/console.h"
#include "cli/file_plan.h"
#include "cli/options.h"
#include "cli/stop_signal.h"
#include "cli/transfer_view.h"

namespace talvex::cli {

/// What one port's transfer came to, for a caller that runs several and
/// reports them together.
struct PortReport {
  bool started = false;                     // the port opened and the transfer was asked for
  Outcome outcome = Outcome::kRefused;
  std::vector<FileRecord> files;
  int64_t bytes = 0;
  double seconds = 0;
  std::string message;                      // why it failed; empty when it finished
  int exit_code = kExitFailed;
};

/// How one of several ports runs: its lines start with `label` and ": ", it draws no
/// progress line of its own (on_event lets the caller draw one for every
/// port) and prints no closing line; `report` receives the outcome.
struct PortRun {
  std::string label;
  std::function<void(const TalvexCtrl&)> on_event;
  PortReport* report = nullptr;
};

/// What starts each line of `run` ("/dev/ttyUSB0: "); "" for a lone port.
std::string LinePrefix(const PortRun* run);

/// Each returns the exit status. `run` is null for a lone port.
int RunSend(const Options& options, StopHub& hub, Console& console, PortRun* run = nullptr);
int RunReceive(const Options& options, StopHub& hub, Console& console, PortRun* run = nullptr);

/// The exit status after a stop that `hub` was asked for: 128 + the signal.
int ExitAfterStop(const StopHub& hub);

/// Reports a refusal ("talvex: ...") and returns its exit status.
int Refuse(Console& console, const PlanError& error, PortRun* run = nullptr);

}  // namespace talvex::cli
