/*
 * Sends each kind of message to stderr or stdout, and first erases any live progress block on
 * stderr so that ordinary lines never mix with it. The mutex guards progress_lines_, which counts
 * the screen lines the block covers, and every Locked helper expects the caller to hold it.
 * Progress and ProgressBlock draw the block with no final newline and set that count. WipeLocked
 * uses the count to erase the block.
 */
#include "cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace talvex::cli {

namespace {

// write may take only part of the buffer, so this loops until every byte is written. An
// interrupted call is retried, and any other error or zero-byte write drops the rest.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    done += size_t(n);
  }
}

}  // namespace

Console::Console(Verbosity verbosity, bool progress_terminal, bool results_to_stderr)
    : verbosity_(verbosity), progress_terminal_(progress_terminal), results_to_stderr_(results_to_stderr) {}

Console Console::ForProcess(Verbosity verbosity, bool stdout_is_line) {
  return Console(verbosity, ::isatty(STDERR_FILENO) == 1, stdout_is_line);
}

int Console::TerminalWidth() {
  winsize size{};
  // A width under 20 is treated like a failed query and gives 80.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

void Console::WipeLocked() {
  if (progress_lines_ == 0) return;
  // Back to the first line of the block, then clear to the end of the screen.
  std::string wipe = "\r";
  // Example: a three-line block leaves the cursor on its third line. "\r" returns to the start of
  // that line and "\033[2A" climbs two lines to the first. A single line needs only the carriage
  // return.
  if (progress_lines_ > 1) wipe += "\033[" + std::to_string(progress_lines_ - 1) + "A";
  WriteAll(STDERR_FILENO, wipe + "\033[J");
  progress_lines_ = 0;
}

void Console::WriteLocked(int fd, const std::string& line) {
  WipeLocked();
  WriteAll(fd, line + "\n");
}

void Console::Error(const std::string& line) {
  std::lock_guard lock(mutex_);
  WriteLocked(STDERR_FILENO, line);
}

void Console::Info(const std::string& line) {
  if (quiet()) return;
  std::lock_guard lock(mutex_);
  WriteLocked(STDERR_FILENO, line);
}

void Console::Result(const std::string& line) {
  if (quiet()) return;
  std::lock_guard lock(mutex_);
  WipeLocked();
  WriteAll(results_to_stderr_ ? STDERR_FILENO : STDOUT_FILENO, line + "\n");
}

void Console::Trace(const std::string& line) {
  if (!verbose()) return;
  std::lock_guard lock(mutex_);
  WriteLocked(STDERR_FILENO, line);
}

void Console::Event(const std::string& line) {
  if (!debug()) return;
  std::lock_guard lock(mutex_);
  WriteLocked(STDERR_FILENO, line);
}

void Console::Progress(const std::string& line) {
  if (!live_progress()) return;
  std::lock_guard lock(mutex_);
  WipeLocked();
  // "\033[K" clears whatever a longer earlier line left to the right. No newline follows, so the
  // next call redraws on the same row.
  WriteAll(STDERR_FILENO, "\r" + line + "\033[K");
  progress_lines_ = 1;
}

void Console::ProgressBlock(const std::vector<std::string>& lines) {
  if (!live_progress() || lines.empty()) return;
  std::lock_guard lock(mutex_);
  WipeLocked();
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i] + "\033[K";
  WriteAll(STDERR_FILENO, text);
  progress_lines_ = int(lines.size());
}

void Console::ClearProgress() {
  std::lock_guard lock(mutex_);
  WipeLocked();
}

}  // namespace talvex::cli
