#pragma once
// The operating system's reason for a failure, in the few words a user of a
// serial line needs, with the usual fix where there is one.
#include <string>

namespace talvex::platform {

/// What was being done when the call failed: the same error number means
/// different things to a user for a port and for a file.
enum class OsErrorContext { kPort, kFile };

/// "permission denied (is your user in the dialout group?)", "no space left
/// on device", ...: lower case, no full stop. `path` is the file or device,
/// used to tell a read-only directory from a read-only file system.
std::string OsReason(int error, OsErrorContext context, const std::string& path = {});

}  // namespace talvex::platform
