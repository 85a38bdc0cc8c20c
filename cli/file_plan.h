#pragma once
// From the names a user types to what the control takes: one work directory
// and names relative to it.
//
// The control opens every file as work directory + "\" + list entry, and the
// senders announce the list entry itself as the file's name. So the files of
// one transfer are sent from their common directory under their base names:
// `talvex send /some/where/report.pdf` reaches the peer as "report.pdf".
// Whatever cannot go in one transfer that way is refused before a port is
// opened, with the reason and the fix.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/talvex_ctrl.h"

namespace talvex::cli {

/// A refusal: the message (without the "talvex: " prefix) and the exit
/// status (2 for what the command line asks, 1 for what the file system
/// holds).
struct PlanError {
  int exit_code;
  std::string message;
};

struct SendPlan {
  std::string work_dir;              // absolute
  std::vector<std::string> entries;  // base names, in the order given
  std::vector<std::string> paths;    // absolute paths of the same files
  std::vector<int64_t> sizes;
  std::vector<std::string> warnings;  // worth telling, not worth refusing
};

struct ReceivePlan {
  std::string work_dir;  // absolute
  std::string dst_file;  // XModem variants: the name to store the download under
};

/// `name` taken relative to `base_dir` unless it is absolute; normalised.
std::string ResolvePath(const std::string& base_dir, const std::string& name);

/// Plans an upload of `files` (plain names in `base_dir`, or paths) with
/// `protocol`. `one_transfer` is false when each file goes in a transfer of
/// its own (loopback runs the XModem variants that way); `our_receiver`
/// refuses names that this system's own receivers would store differently.
std::optional<PlanError> PlanSend(const std::vector<std::string>& files, const std::string& base_dir,
                                  ProtocolType protocol, bool one_transfer, bool our_receiver, SendPlan* plan);

/// Plans a download into `base_dir`; `name` (XModem variants) may be a plain
/// name or a path.
std::optional<PlanError> PlanReceive(const std::optional<std::string>& name, const std::string& base_dir,
                                     ProtocolType protocol, ReceivePlan* plan);

/// The name under which this system's receiver stores a file sent as list
/// entry `entry` (XModem: the receiver's own NAME). ZModem and Kermit
/// senders lower-case the name; YModem and Kermit receivers end it at the
/// first space.
std::string PeerName(ProtocolType protocol, const std::string& entry);

}  // namespace talvex::cli
