/*
 * Checks the files a user names, or the directory a download goes to, against what the control and
 * protocols can carry. It yields either a plan of one work directory plus base names, or a
 * PlanError with an exit status. PlanSend resolves each name to an absolute, normalised path and
 * checks the file. It requires every kept file to share one parent directory. A second pass uses
 * PeerName to work out the name each file arrives under, which catches YModem header overflow,
 * spaces and name collisions. PlanReceive checks the target directory and, for XModem variants
 * given a NAME, splits that NAME into parent and base name. Each check returns at the first
 * problem, and warnings collect in the plan.
 */
#include "cli/file_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli/options.h"

namespace talvex::cli {

namespace fs = std::filesystem;

namespace {

// The control keeps at most this many names in its list.
constexpr size_t kMaxFiles = 1001;
// Files travel with 32-bit sizes and positions.
constexpr int64_t kMaxFileSize = INT32_MAX;
// A YModem header block holds the name, a NUL and the size in 128 bytes.
constexpr size_t kYModemHeaderData = 128;

bool IsYModemVariant(ProtocolType protocol) { return protocol == YModem || protocol == YModemG; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

PlanError Usage(std::string message) { return PlanError{kExitUsage, std::move(message)}; }
PlanError Refused(std::string message) { return PlanError{kExitFailed, std::move(message)}; }

/// `shown` is what the user typed, `path` where we looked.
std::string Where(const std::string& shown, const std::string& path) {
  // Example: "a.txt" typed with base "/home/u" shows as "'a.txt' (/home/u/a.txt)", while an
  // absolute path typed exactly as resolved shows once.
  return shown == path ? Quoted(shown) : Quoted(shown) + " (" + path + ")";
}

// Checks in order: existence, directory, regular file, read permission, emptiness, size. It
// reports the first failure and writes *size only on success. ENOENT and ENOTDIR get a hint about
// -d, and other stat errors get the system message.
std::optional<PlanError> CheckReadableFile(const std::string& shown, const std::string& path, int64_t* size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Refused(Where(shown, path) + ": no such file; check the name, or use -d for the directory it is in");
    }
    return Refused(Where(shown, path) + ": " + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) return Refused(Where(shown, path) + " is a directory; name the files in it instead");
  if (!S_ISREG(info.st_mode)) return Refused(Where(shown, path) + " is not a regular file");
  if (::access(path.c_str(), R_OK) != 0)
    return Refused(Where(shown, path) + " cannot be read: " + std::strerror(errno));
  if (info.st_size == 0) return Refused(Where(shown, path) + " is empty; empty files are not sent");
  // kMaxFileSize is INT32_MAX, so 2147483647 bytes passes and 2147483648 is refused.
  if (info.st_size > kMaxFileSize) {
    return Refused(Where(shown, path) + " holds " + std::to_string(info.st_size) +
                   " bytes; files of 2 GiB or more cannot be sent (sizes travel as 32-bit numbers)");
  }
  *size = info.st_size;
  return std::nullopt;
}

bool HasBackslash(const std::string& text) { return text.find('\\') != std::string::npos; }

std::optional<PlanError> CheckNoBackslash(const std::string& path) {
  // The control joins the work directory and the name with a backslash and
  // takes every backslash for a separator, so such a name would be opened
  // as a different file.
  if (!HasBackslash(path)) return std::nullopt;
  return Refused(Quoted(path) +
                 " holds a backslash, which the transfer takes for a directory separator; "
                 "rename it");
}

// The error_code overload reports false for a missing or unreadable path instead of throwing.
bool IsDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

// A relative name is joined to base_dir first, and if fs::absolute fails the joined path is kept.
// lexically_normal folds "." and ".." as text without touching the disk, so "/a/b/../c" becomes
// "/a/c".
std::string ResolvePath(const std::string& base_dir, const std::string& name) {
  fs::path path(name);
  if (path.is_relative()) path = fs::path(base_dir) / path;
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal().string();
}

// Example: ZModem turns "C:\Report.TXT" into "creport.txt", YModem turns "my file.txt" into "my",
// and Kermit turns "My File" into "my". The XModem variants return the entry unchanged.
std::string PeerName(ProtocolType protocol, const std::string& entry) {
  std::string name;
  for (char c : entry) {
    if (protocol == ZModem || protocol == Kermit) {
      // Their senders lower-case names, and their receivers drop drive and
      // directory marks.
      if (c == ':' || c == '\\') continue;
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if ((IsYModemVariant(protocol) || protocol == Kermit) && c == ' ') break;
    name += c;
  }
  return name;
}

std::optional<PlanError> PlanSend(const std::vector<std::string>& files, const std::string& base_dir,
                                  ProtocolType protocol, bool one_transfer, bool our_receiver, SendPlan* plan) {
  *plan = SendPlan{};
  const std::string protocol_name(ProtocolName(protocol));
  if (files.size() > kMaxFiles) {
    return Usage("one transfer takes at most " + std::to_string(kMaxFiles) + " files; split them over several runs");
  }
  // Only when all files share one transfer. With one_transfer false, each file gets a session of
  // its own.
  if (IsXModemVariant(protocol) && one_transfer && files.size() > 1) {
    return Usage(protocol_name +
                 " carries one file per transfer; send one file per run, or use ymodem, zmodem or "
                 "kermit for several");
  }

  std::string first_dir;
  std::string first_file;
  for (const auto& file : files) {
    const std::string path = ResolvePath(base_dir, file);
    const fs::path as_path(path);
    const std::string base_name = as_path.filename().string();
    // An empty, "." or ".." final component means the name ends at a directory, as with "docs/",
    // which keeps its trailing separator and so has an empty filename.
    if (base_name.empty() || base_name == "." || base_name == "..") {
      return Usage(Quoted(file) + " names a directory; name the files to send");
    }
    struct stat info {};
    // Only for batches of two or more files. A lone empty file goes on to CheckReadableFile and is
    // refused, and a failing stat here leaves the report to that check.
    if (files.size() > 1 && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
      // No protocol here can announce an empty file to every receiver; one
      // such file must not cost the rest of the batch.
      plan->warnings.push_back(Where(file, path) + " is empty and is not sent; the other files are");
      continue;
    }
    int64_t size = 0;
    if (auto error = CheckReadableFile(file, path, &size)) return error;
    if (auto error = CheckNoBackslash(path)) return error;
    const std::string dir = as_path.parent_path().string();
    // Skipped empty files never set first_dir, so the first kept file fixes the directory. The
    // comparison is on normalised strings.
    if (first_dir.empty()) {
      first_dir = dir, first_file = file;
    } else if (dir != first_dir) {
      return Usage(Quoted(first_file) + " and " + Quoted(file) + " are in different directories (" + first_dir +
                   " and " + dir +
                   "); one transfer sends from one directory, so send them in separate runs or put "
                   "them in one directory");
    }
    plan->entries.push_back(base_name);
    plan->paths.push_back(path);
    plan->sizes.push_back(size);
  }
  // Reached only when every name was an empty file skipped above.
  if (plan->entries.empty()) return Refused("every file given is empty; there is nothing to send");
  plan->work_dir = first_dir;

  std::map<std::string, std::string> arrivals;  // name at the peer -> entry
  for (size_t i = 0; i < plan->entries.size(); ++i) {
    const std::string& entry = plan->entries[i];
    const std::string arrives_as = PeerName(protocol, entry);
    // Example: a 120-character name with size 1234567 needs 120 + 1 + 7 = 128 bytes and passes,
    // but one more character or digit is refused.
    if (IsYModemVariant(protocol) && entry.size() + 1 + std::to_string(plan->sizes[i]).size() > kYModemHeaderData) {
      return Usage(Quoted(entry) +
                   " is too long for a YModem header (the name and the size share 128 bytes); "
                   "rename it, or use zmodem or kermit");
    }
    if ((IsYModemVariant(protocol) || protocol == Kermit) && entry.find(' ') != std::string::npos) {
      // This system's own receiver would store the file under another name, so it is refused.
      // Otherwise the user is only warned, with the name PeerName predicts.
      if (our_receiver) {
        return Usage(Quoted(entry) + " holds a space, where the " + protocol_name +
                     " receiver ends a name; rename it, or use zmodem");
      }
      plan->warnings.push_back(Quoted(entry) + " holds a space; receivers that end a " + protocol_name +
                               " file name at a space store it as " + Quoted(arrives_as));
    }
    // XModem files that each go in their own transfer are not checked for collisions. Otherwise
    // two entries reaching one peer name are refused: under ZModem, "Report.txt" and "report.txt"
    // both arrive as "report.txt". The same entry given twice is reported as named twice.
    if (!IsXModemVariant(protocol) || one_transfer) {
      auto [it, inserted] = arrivals.emplace(arrives_as, entry);
      if (!inserted) {
        return Usage(it->second == entry
                         ? Quoted(entry) + " is named twice"
                         : Quoted(it->second) + " and " + Quoted(entry) + " would both arrive as " +
                               Quoted(arrives_as) + " with " + protocol_name + "; send them in separate runs");
      }
    }
  }
  return std::nullopt;
}

std::optional<PlanError> PlanReceive(const std::optional<std::string>& name, const std::string& base_dir,
                                     ProtocolType protocol, ReceivePlan* plan) {
  *plan = ReceivePlan{};
  std::string dir = ResolvePath(base_dir, ".");
  // Resolving "." leaves a trailing separator, as "/a/b/." becomes "/a/b/". The separator is
  // dropped unless dir is just "/".
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!IsDirectory(dir)) {
    std::error_code ignored;
    // Tells an existing non-directory apart from a missing path, since each needs a different fix.
    if (fs::exists(dir, ignored)) {
      return Refused(Where(base_dir, dir) + " is a file, not a directory; choose a directory with -d");
    }
    return Refused(Where(base_dir, dir) + ": no such directory; create it or choose another with -d");
  }
  if (auto error = CheckNoBackslash(dir)) return error;
  plan->work_dir = dir;
  // Other protocols, or XModem without NAME, use only the work directory, and dst_file stays
  // empty.
  if (!IsXModemVariant(protocol) || !name) return std::nullopt;

  const std::string path = ResolvePath(base_dir, *name);
  const fs::path as_path(path);
  const std::string base_name = as_path.filename().string();
  // IsDirectory also catches an existing directory named without a trailing slash.
  if (base_name.empty() || base_name == "." || base_name == ".." || IsDirectory(path)) {
    return Usage(Quoted(*name) + " names a directory; give NAME, the file to store the download in");
  }
  if (auto error = CheckNoBackslash(path)) return error;
  const std::string parent = as_path.parent_path().string();
  if (!IsDirectory(parent)) {
    return Refused(Quoted(parent) + ": no such directory for " + Quoted(*name) + "; create it first");
  }
  // The parent of NAME replaces the -d directory checked above, so work_dir and dst_file together
  // name the download.
  plan->work_dir = parent;
  plan->dst_file = base_name;
  return std::nullopt;
}

}  // namespace talvex::cli
