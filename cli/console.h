#pragma once
// Where the command's words go. Results go to stdout (to stderr when stdout
// carries the line, with --stdio); notices, errors and the progress line to
// stderr. The progress line is redrawn in place only when
// stderr is a terminal; every other line first wipes it, so a notice never
// lands in the middle of a bar. Safe to use from several threads (loopback
// runs its receiver on a thread of its own).
#include <mutex>
#include <string>
#include <vector>

#include "cli/options.h"

namespace talvex::cli {

class Console {
 public:
  Console(Verbosity verbosity, bool progress_terminal, bool results_to_stderr = false);

  /// A console for this process: a progress line when stderr is a terminal.
  /// `stdout_is_line`: standard output carries the protocol, so nothing
  /// else may be written there.
  static Console ForProcess(Verbosity verbosity, bool stdout_is_line);

  Verbosity verbosity() const { return verbosity_; }
  bool quiet() const { return verbosity_ == Verbosity::kQuiet; }
  /// -v or -vv: the protocol trace is shown.
  bool verbose() const { return verbosity_ == Verbosity::kVerbose || verbosity_ == Verbosity::kDebug; }
  /// -vv: every event is shown as well.
  bool debug() const { return verbosity_ == Verbosity::kDebug; }
  /// A live progress line is drawn (a terminal, and neither quiet nor verbose).
  bool live_progress() const { return progress_terminal_ && verbosity_ == Verbosity::kNormal; }

  /// An error or a notice the user must see: stderr, always.
  void Error(const std::string& line);
  /// Information: stderr, unless quiet.
  void Info(const std::string& line);
  /// A result: stdout (stderr when stdout is the line), unless quiet.
  void Result(const std::string& line);
  /// A line of the protocol trace: stderr, only with -v or -vv.
  void Trace(const std::string& line);
  /// A line about one event: stderr, only with -vv.
  void Event(const std::string& line);
  /// Replaces the live progress line (no-op without live progress).
  void Progress(const std::string& line);
  /// Replaces the live progress with one line for each entry (several
  /// ports at once); no-op without live progress.
  void ProgressBlock(const std::vector<std::string>& lines);
  /// Wipes the live progress line.
  void ClearProgress();

  /// Width of the terminal on stderr, 80 when unknown.
  static int TerminalWidth();

 private:
  void WipeLocked();
  void WriteLocked(int fd, const std::string& line);

  Verbosity verbosity_;
  bool progress_terminal_;
  bool results_to_stderr_;
  std::mutex mutex_;
  int progress_lines_ = 0;  // lines of live progress on the screen
};

}  // namespace talvex::cli
