#pragma once
// Files of the work directory. Paths arrive as the control builds them,
// work directory + "\" + name; each backslash becomes "/" on the way in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace talvex::platform {

/// A file's modification time (seconds since 1970, UTC) and permission
/// bits, as a file's information on the line may carry them. Either may be
/// unknown.
struct FileStamp {
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mode;
  bool operator==(const FileStamp&) const = default;
};

/// Turns the control's backslash separators into "/".
std::string NativePath(const std::string& path);

class File {
 public:
  /// Opens an existing file for reading; nullptr when it cannot be opened.
  static std::unique_ptr<File> OpenForRead(const std::string& path);
  /// Creates or truncates a file for writing; nullptr when it cannot be.
  static std::unique_ptr<File> Create(const std::string& path);
  /// Creates a file that does not exist yet, for writing; nullptr (errno
  /// EEXIST among others) when it cannot be.
  static std::unique_ptr<File> CreateNew(const std::string& path);

  ~File();  // closes
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ReadFile(uint8_t* buffer, uint32_t length, uint32_t* read);
  bool WriteFile(const uint8_t* buffer, uint32_t length, uint32_t* written);
  /// The size in bytes, low 32 bits.
  uint32_t GetFileSize() const;
  /// Moves the read/write position to `position` bytes from the start.
  bool SetFilePointer(int64_t position);
  /// The open file's modification time and its whole mode (type bits
  /// included, as Unix senders announce it); empty when it cannot be read.
  FileStamp GetStamp() const;

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

/// True when `path` names an ordinary file (not a directory, device or
/// socket); its length goes to `length`.
bool FindOrdinaryFile(const std::string& path, int64_t* length);

/// True when something (a file, a directory, a dangling link) has `path`.
bool PathExists(const std::string& path);

/// Gives `from` the name `to`, atomically. With `replace` an existing file
/// at `to` is replaced; without it the call fails with EEXIST instead.
/// False with errno set on failure.
bool RenameFile(const std::string& from, const std::string& to, bool replace);

/// Gives `path` the stamp's modification time and permission bits. Only
/// the read, write and execute bits are taken (never setuid, setgid or
/// sticky), and never one that the process's umask withholds from new
/// files. A part that is unknown is left as it is. False with errno set when
/// a change fails.
bool ApplyFileStamp(const std::string& path, const FileStamp& stamp);

/// Removes a file; false with errno set when it cannot be removed.
bool RemoveFile(const std::string& path);

/// True when `dir` exists, is a directory and may be searched. Never changes
/// the process's current directory.
bool DirectoryCanBeEntered(const std::string& dir);

}  // namespace talvex::platform
