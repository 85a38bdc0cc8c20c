/*
 * Wraps POSIX file descriptors for the transfer engines. Each path is first turned from backslash
 * form into a native one, open calls are retried when a signal interrupts them, and a failed open
 * yields nullptr rather than an exception. A File owns its descriptor and closes it when
 * destroyed; reads and writes loop until the whole length has moved or a call stops making
 * progress. The free functions stat, rename, remove and restamp paths without opening them.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>

#include "platform/posix_call.h"

namespace talvex::platform {

std::string NativePath(const std::string& path) {
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

std::unique_ptr<File> File::OpenForRead(const std::string& path) {
  const std::string native = NativePath(path);
  // O_CLOEXEC keeps the descriptor out of any program started by exec.
  int fd = RetryOnEintr([&] { return ::open(native.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return nullptr;
  // A directory opens for reading on POSIX but is no file to send.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<File>(new File(fd));
}

std::unique_ptr<File> File::Create(const std::string& path) {
  const std::string native = NativePath(path);
  int fd = RetryOnEintr([&] { return ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) return nullptr;
  return std::unique_ptr<File>(new File(fd));
}

std::unique_ptr<File> File::CreateNew(const std::string& path) {
  const std::string native = NativePath(path);
  // O_EXCL makes the open fail when anything already has the name, so an existing file is never
  // overwritten.
  int fd = RetryOnEintr([&] { return ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (fd < 0) return nullptr;
  return std::unique_ptr<File>(new File(fd));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::ReadFile(uint8_t* buffer, uint32_t length, uint32_t* read) {
  uint32_t total = 0;
  bool ok = true;
  while (total < length) {
    // A short read is asked again for the rest; a zero read ends the loop with ok still true, so
    // end of file is not an error and total tells how much came.
    ssize_t n = RetryOnEintr([&] { return ::read(fd_, buffer + total, length - total); });
    if (n < 0) ok = false;
    if (n <= 0) break;  // end of file or an error
    total += uint32_t(n);
  }
  if (read) *read = total;
  return ok;
}

bool File::WriteFile(const uint8_t* buffer, uint32_t length, uint32_t* written) {
  uint32_t total = 0;
  bool ok = true;
  while (total < length) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd_, buffer + total, length - total); });
    if (n <= 0) {  // a full disk or a write error: what was written stays counted
      ok = false;
      break;
    }
    total += uint32_t(n);
  }
  if (written) *written = total;
  return ok;
}

uint32_t File::GetFileSize() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return 0;
  // Sizes of 4 GiB or more wrap: a 5 GiB file (5368709120 bytes) reports 1073741824.
  return uint32_t(uint64_t(info.st_size) & 0xFFFFFFFFu);
}

bool File::SetFilePointer(int64_t position) {
  if (position < 0) return false;
  return ::lseek(fd_, off_t(position), SEEK_SET) == off_t(position);
}

FileStamp File::GetStamp() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return {};
  return FileStamp{int64_t(info.st_mtime), uint32_t(info.st_mode)};
}

namespace {

// The umask can only be read by setting it, which would race with other
// threads creating files; the kernel shows it in /proc instead. Where that
// line is missing, the common 022 is assumed.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      // substr(6) takes what follows "Umask:"; stoul skips the leading whitespace and reads base
      // 8, so "\t0022" gives 022.
      return mode_t(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (const std::exception&) {
      break;
    }
  }
  return 022;
}

}  // namespace

bool ApplyFileStamp(const std::string& path, const FileStamp& stamp) {
  const std::string native = NativePath(path);
  bool ok = true;
  if (stamp.mode) {
    // A stamp mode of 0100755 under umask 027: & 0777 gives 0755, and & ~027 gives 0750.
    const mode_t mode = mode_t(*stamp.mode & 0777) & ~CurrentUmask();
    if (::chmod(native.c_str(), mode) != 0) ok = false;
  }
  if (stamp.mtime) {
    // The access time becomes now and the modification time the stamp's seconds; flag 0 follows
    // symbolic links.
    const struct timespec times[2] = {{0, UTIME_NOW}, {time_t(*stamp.mtime), 0}};
    if (::utimensat(AT_FDCWD, native.c_str(), times, 0) != 0) ok = false;
  }
  return ok;
}

bool FindOrdinaryFile(const std::string& path, int64_t* length) {
  if (path.empty()) return false;
  struct stat info {};
  // stat follows links, so a link to a regular file counts as one.
  if (::stat(NativePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (length) *length = int64_t(info.st_size);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as existing.
  return ::lstat(NativePath(path).c_str(), &info) == 0;
}

bool RenameFile(const std::string& from, const std::string& to, bool replace) {
  const std::string native_from = NativePath(from);
  const std::string native_to = NativePath(to);
  // With RENAME_NOREPLACE the kernel itself refuses an existing target, in the same call, so no
  // other process can create it between a check and the rename.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  return ::renameat2(AT_FDCWD, native_from.c_str(), AT_FDCWD, native_to.c_str(), flags) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(NativePath(path).c_str()) == 0; }

bool DirectoryCanBeEntered(const std::string& dir) {
  if (dir.empty()) return false;
  const std::string native = NativePath(dir);
  struct stat info {};
  return ::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(native.c_str(), X_OK) == 0;
}

}  // namespace talvex::platform
