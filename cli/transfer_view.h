#pragma once
// What the user sees of one control's transfer, driven by its events: the
// notices (HasError texts, shown as they are), a progress line per file, a
// record per finished file, and in the end the outcome.
//
// Notices raised before the engine's DoInit are held back: they come from
// the start-up checks or from an engine that is not built, and the caller
// decides what to show once it knows which it was. Quiet mode holds every
// notice and shows them only when the transfer fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "control/talvex_ctrl.h"

namespace talvex::cli {

enum class Outcome {
  kFinished,      // FinishTransfer
  kAborted,       // AbortTransfer
  kRefused,       // XferStart returned without running an engine
  kStopped,       // we asked for XferStop
  kNotAvailable,  // the protocol's engine is not built
};

struct FileRecord {
  std::string name;
  int64_t bytes = 0;
  int64_t size = 0;  // announced or known size; 0 when the protocol carries none
  double seconds = 0;
  bool complete = false;
  bool skipped = false;  // refused by our skip policy, or declined by the receiver
};

struct ViewOptions {
  std::string label;               // starts every line of this view ("" for a lone control)
  std::string verb;                // what happened to a finished file ("sent", "received")
  bool progress = true;            // draw the live progress line for this control
  std::string progress_label;      // starts the progress line ("" for none)
  bool records = true;             // print a line for every finished file
  bool receiving = false;          // the control stores files (it tells where each went)
  std::function<void()> on_init;   // called at DoInit, after the view's own work
  std::function<void()> on_event;  // called at every event (a sign of life)
  std::function<void()> on_data;   // called at the first OneBlockDone
  /// The bytes sent and received since the last call, described for the
  /// trace (-v); none when empty.
  std::function<std::string()> traffic;
};

class TransferView : public TalvexEvents {
 public:
  TransferView(Console& console, const TalvexCtrl& ctrl, ViewOptions options);

  void HasError(std::string& ErrorMsg) override;
  void DoInit() override;
  void StartFile(std::string& FileName) override;
  void OneBlockDone() override;
  void FinishFile(std::string& FileName) override;
  void FinishTransfer() override;
  void AbortTransfer() override;

  /// Call once put_XferStart has returned. `stopped` tells that we asked
  /// for the stop.
  Outcome Finish(bool stopped);
  /// Prints the notices held back so far (and forgets them).
  void FlushHeld();
  void set_on_data(std::function<void()> on_data) { options_.on_data = std::move(on_data); }
  void set_traffic(std::function<std::string()> traffic) { options_.traffic = std::move(traffic); }
  /// Forgets the notices held back.
  void DropHeld() { held_.clear(); }

  bool finished() const { return finished_; }
  bool aborted() const { return aborted_; }
  bool did_init() const { return did_init_; }
  /// Every HasError text, in order.
  const std::vector<std::string>& notices() const { return notices_; }
  const std::vector<FileRecord>& files() const { return files_; }
  int64_t total_bytes() const;
  /// Files reported as skipped.
  size_t skipped_count() const;
  /// Shows the line traffic since the last trace line (-v).
  void TraceTraffic();
  double seconds() const;

  /// What to say when the XModem receiver removed `trimmed` trailing SUB
  /// bytes as padding.
  static std::string PaddingNotice(int32_t trimmed);

  static std::string HumanBytes(int64_t bytes);
  static std::string HumanRate(double bytes_per_second);

 private:
  using Clock = std::chrono::steady_clock;
  void Notice(const std::string& text);
  /// The line for a file that began and did not finish.
  std::string UnfinishedLine(const FileRecord& record) const;
  /// Why a finished file was skipped; empty when it was not.
  std::string SkipReason(const std::string& name) const;
  void DrawProgress(bool force);
  std::string Prefixed(const std::string& text) const;

  Console& console_;
  const TalvexCtrl& ctrl_;
  ViewOptions options_;

  bool did_init_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  std::vector<std::string> notices_;
  std::vector<std::string> held_;
  std::vector<FileRecord> files_;
  bool file_open_ = false;          // the last record is still under way
  bool had_data_ = false;           // a OneBlockDone came
  bool finish_repeatable_ = false;  // a FinishFile for the same name may follow
  Clock::time_point start_ = Clock::now();
  Clock::time_point file_start_;
  Clock::time_point last_draw_;
};

}  // namespace talvex::cli
