// talvex: send and receive files over a serial line, try every protocol over
// a virtual cable with `talvex loopback`, or list the ports with `talvex ports`.
#include <exception>
#include <string>

#include "cli/console.h"
#include "cli/loopback.h"
#include "cli/multi_port.h"
#include "cli/options.h"
#include "cli/port_list.h"
#include "cli/port_transfer.h"
#include "cli/stop_signal.h"

int main(int argc, char** argv) {
  using namespace talvex::cli;

  ParseOutcome parsed = ParseCommandLine(argc, argv);
  if (!parsed.options) return parsed.exit_code;
  const Options& options = *parsed.options;

  Console console = Console::ForProcess(options.verbosity, options.stdio);
  StopHub hub;
  // Before any other thread exists, so that every thread inherits the
  // blocked signals and only the watcher takes them.
  SignalWatcher watcher(hub, console);

  try {
    if (WantsMultiPort(options)) return RunMultiPort(options, hub, console);
    switch (options.command) {
      case Command::kSend:
        return RunSend(options, hub, console);
      case Command::kReceive:
        return RunReceive(options, hub, console);
      case Command::kLoopback:
        return RunLoopback(options, hub, console);
      case Command::kPorts:
        return RunPorts(console);
    }
  } catch (const std::exception& error) {
    console.Error(std::string("talvex: unexpected failure: ") + error.what());
  }
  return kExitFailed;
}
