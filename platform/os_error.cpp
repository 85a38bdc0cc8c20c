/*
 * Turns an errno value into a short lower-case reason for a user, worded for a serial port or for
 * a file as `context` says. Permission errors on a file also check, through access(), whether the
 * parent directory is writable, so the message can name it. Any number without its own case falls
 * back to strerror's text with its first letter lowered.
 */
#include "platform/os_error.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace talvex::platform {

namespace {

// A bare name such as "log.txt" has an empty parent, so "." stands for the current directory.
std::string ParentOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Only the first letter is lowered: strerror's "Broken pipe" becomes "broken pipe".
std::string Lowered(const char* text) {
  std::string lowered = text;
  if (!lowered.empty()) lowered[0] = char(std::tolower(static_cast<unsigned char>(lowered[0])));
  return lowered;
}

}  // namespace

std::string OsReason(int error, OsErrorContext context, const std::string& path) {
  const bool port = context == OsErrorContext::kPort;
  switch (error) {
    case EACCES:
    case EPERM:
      if (port) return "permission denied (is your user in the dialout group?)";
      // The directory is as writable as its permissions say: read-only is a
      // property of the file system, and says so as EROFS.
      if (!path.empty() && ::access(ParentOf(path).c_str(), W_OK) != 0) {
        // ParentOf is called a second time here only to put the directory's name into the message.
        return "permission denied (no write permission in " + ParentOf(path) + ")";
      }
      return "permission denied";
    case ENOENT:
      return port ? "no such device" : "no such file or directory";
    case ENXIO:
    case ENODEV:
      return "no such device";
    case EBUSY:
    case EWOULDBLOCK:
      return port ? "device busy (another program has it open)" : "busy";
    case ENOTTY:
      return "not a terminal, so not a serial device";
    case EROFS:
      return "read-only file system";
    case ENOSPC:
      return "no space left on device";
    case EDQUOT:
      return "disk quota exceeded";
    case EISDIR:
      return "a directory has that name";
    case EIO:
      return "input/output error";
    default:
      return Lowered(std::strerror(error));
  }
}

}  // namespace talvex::platform
