#pragma once
// `talvex send` and `talvex receive` on several ports at once (--port given
// more than once), and the --json report for one port or many.
//
// Each port gets a control of its own on a thread of its own, with the same
// files and settings. On a terminal every port has its own progress line;
// at the end a table gives each port's outcome, bytes, time, rate and the
// reason for a failure, or, with --json, one JSON document on standard
// output says the same per port and per file. The exit status is 0 only
// when every port succeeded. Ctrl-C stops every port, and each port is
// closed and put back as it was found.
//
// Received on several ports, the files of each port go to a directory of
// their own under the work directory, named after the port (ttyUSB0,
// pts-3): boards that send files of the same name must not overwrite each
// other's.
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/port_transfer.h"
#include "cli/stop_signal.h"

namespace talvex::cli {

/// True when the command line asks for this runner: a transfer with more
/// than one port, or with --json.
bool WantsMultiPort(const Options& options);

/// Runs the transfer on every port of options.ports (or the one port of the
/// options or the settings file) and returns the exit status.
int RunMultiPort(const Options& options, StopHub& hub, Console& console);

/// The directory name for a port's files: "/dev/ttyUSB0" -> "ttyUSB0",
/// "/dev/pts/3" -> "pts-3", "COM2" -> "COM2".
std::string PortDirName(const std::string& port);

/// One JSON string literal, quotes included. Bytes that are not valid UTF-8
/// become U+FFFD, so that the document stays valid whatever a peer named
/// its files.
std::string JsonString(const std::string& text);

/// The --json document for the given ports and their reports.
std::string JsonReport(const Options& options, const std::vector<std::string>& ports,
                       const std::vector<PortReport>& reports);

}  // namespace talvex::cli
