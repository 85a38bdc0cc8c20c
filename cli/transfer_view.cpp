/*
 * Turns one control's events into what the user sees. HasError texts go through Notice, which
 * holds them back until DoInit, or keeps holding them in quiet mode. StartFile opens a FileRecord
 * and OneBlockDone updates it. FinishFile closes it with a record line, and DrawProgress redraws
 * the progress line in between. The last element of files_ is the file under way while file_open_
 * is set. The events arrive while put_XferStart runs, and Finish is called once afterwards to turn
 * the flags into an Outcome.
 */
#include "cli/transfer_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/file.h"

namespace talvex::cli {

namespace {

// Progress redraws that are not forced are skipped when the last one was under 100 ms ago, so a
// flood of OneBlockDone events does not flood the terminal.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// The bar is 10 cells wide, so 37% fills int(3.7) = 3 cells with '#' and leaves 7 as '.'.
constexpr int kBarWidth = 10;

// The text goes into a 64-byte buffer, which snprintf truncates; the formats used here stay well
// inside it.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Negative times count as 0 and the rest is rounded to whole seconds, so 125.4 s gives "2:05" and
// 3725 s gives "1:02:05".
std::string Duration(double seconds) {
  const auto total = int64_t(std::llround(std::max(seconds, 0.0)));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(total / 3600), (long long)(total / 60 % 60),
                  (long long)(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", (long long)(total / 60), (long long)(total % 60));
  }
  return text;
}

}  // namespace

TransferView::TransferView(Console& console, const TalvexCtrl& ctrl, ViewOptions options)
    : console_(console), ctrl_(ctrl), options_(std::move(options)) {}

// Below 1024 the count is shown exact; above it gets one decimal in KiB or MiB and two in GiB. So
// 1023 gives "1023 B" and 1536 gives "1.5 KiB".
std::string TransferView::HumanBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024 * 1024) return Format("%.1f KiB", double(bytes) / 1024);
  if (bytes < int64_t(1024) * 1024 * 1024) return Format("%.1f MiB", double(bytes) / (1024 * 1024));
  return Format("%.2f GiB", double(bytes) / (1024.0 * 1024 * 1024));
}

// The rate is rounded to whole bytes and a negative rate counts as 0, so 1500.6 gives "1.5 KiB/s".
std::string TransferView::HumanRate(double bytes_per_second) {
  return HumanBytes(int64_t(std::llround(std::max(bytes_per_second, 0.0)))) + "/s";
}

std::string TransferView::Prefixed(const std::string& text) const {
  return options_.label.empty() ? text : options_.label + ": " + text;
}

// A notice is held when quiet or before DoInit. DoInit flushes the held ones unless quiet;
// otherwise the caller flushes or drops them.
void TransferView::Notice(const std::string& text) {
  if (console_.quiet() || !did_init_) {
    held_.push_back(text);
  } else {
    console_.Error(Prefixed(text));
  }
}

void TransferView::FlushHeld() {
  for (const auto& text : held_) console_.Error(Prefixed(text));
  held_.clear();
}

std::string TransferView::PaddingNotice(int32_t trimmed) {
  return "removed " + std::to_string(trimmed) + " trailing 0x1A byte" + (trimmed == 1 ? "" : "s") +
         " as XModem padding; YModem and ZModem keep exact lengths";
}

// Every text lands in notices_, which Finish searches for "not available". The system's reason is
// only shown, indented on a line of its own.
void TransferView::HasError(std::string& ErrorMsg) {
  if (options_.on_event) options_.on_event();
  notices_.push_back(ErrorMsg);
  Notice(ErrorMsg);
  // The control's sentence stays as it is; the system's reason follows it.
  const std::string& reason = ctrl_.get_ErrorReason();
  if (!reason.empty()) Notice("  " + reason);
  TraceTraffic();
}

// Only with -v and a traffic callback; each call takes the traffic since the previous call, so the
// trace follows each notice or file.
void TransferView::TraceTraffic() {
  if (!console_.verbose() || !options_.traffic) return;
  const std::string traffic = options_.traffic();
  if (!traffic.empty()) console_.Trace(Prefixed("  " + traffic));
}

// did_init_ is set before the flush so that any later notice is printed directly, and on_init sees
// the held notices already shown.
void TransferView::DoInit() {
  if (options_.on_event) options_.on_event();
  console_.Event(Prefixed("event DoInit"));
  did_init_ = true;
  if (!console_.quiet()) FlushHeld();
  if (options_.on_init) options_.on_init();
}

void TransferView::StartFile(std::string& FileName) {
  if (options_.on_event) options_.on_event();
  const int32_t size = ctrl_.get_XferCurrFileSize();
  console_.Event(Prefixed("event StartFile " + FileName + " (size " + std::to_string(size) + ")"));
  // Some engines announce a file twice (once when it is opened, once when
  // the peer has accepted it); it is still one file.
  if (file_open_ && files_.back().name == FileName) return;
  // After a FinishFile, a StartFile repeating the same name is the same file again and must not
  // open a second record.
  if (!file_open_ && finish_repeatable_ && files_.back().name == FileName) return;
  FileRecord record;
  record.name = FileName;
  // A negative announced size counts as 0, meaning unknown.
  record.size = std::max<int64_t>(size, 0);
  files_.push_back(record);
  console_.Trace(Prefixed("file " + FileName + (size > 0 ? ", " + std::to_string(size) + " bytes" : std::string())));
  file_open_ = true;
  finish_repeatable_ = false;
  file_start_ = Clock::now();
  DrawProgress(true);
}

// on_data fires on the first block, even one that arrives with no file open.
void TransferView::OneBlockDone() {
  if (options_.on_event) options_.on_event();
  const int32_t bytes = ctrl_.get_XferCurrBytes();
  console_.Event(Prefixed("event OneBlockDone (" + std::to_string(bytes) + " bytes)"));
  if (!had_data_ && options_.on_data) options_.on_data();
  had_data_ = true;
  if (!file_open_) return;
  // The control's count is the file's running total, so it replaces the record's bytes rather than
  // adding to them.
  files_.back().bytes = std::max<int64_t>(bytes, 0);
  const int32_t size = ctrl_.get_XferCurrFileSize();
  if (size > 0) files_.back().size = size;
  DrawProgress(false);
}

void TransferView::FinishFile(std::string& FileName) {
  if (options_.on_event) options_.on_event();
  console_.Event(Prefixed("event FinishFile " + FileName));
  // A repeated FinishFile for a file already closed is ignored.
  if (!file_open_ && finish_repeatable_ && files_.back().name == FileName) return;
  // A FinishFile with no matching StartFile still gets a record, timed from now, so its seconds
  // come out near zero.
  if (!file_open_ || files_.back().name != FileName) {
    FileRecord record;
    record.name = FileName;
    files_.push_back(record);
    file_start_ = Clock::now();
  }
  FileRecord& record = files_.back();
  record.bytes = std::max<int64_t>(ctrl_.get_XferCurrBytes(), 0);
  record.seconds = std::chrono::duration<double>(Clock::now() - file_start_).count();
  record.complete = true;
  file_open_ = false;
  finish_repeatable_ = true;
  // The progress line is cleared before any record line so the two do not share a terminal line.
  if (options_.progress) console_.ClearProgress();
  if (const std::string why = SkipReason(FileName); !why.empty()) {
    record.skipped = true;
    // A skipped file's bytes are zeroed so total_bytes does not count data that was discarded or
    // never sent.
    record.bytes = 0;
    if (options_.records) console_.Info(Prefixed("skipped " + record.name + ": " + why));
    TraceTraffic();
    return;
  }
  std::string line = options_.verb + " " + record.name + ": " + std::to_string(record.bytes) + " bytes in " +
                     Format("%.2f", record.seconds) + " s";
  // The rate is left out when no time was measured, which avoids dividing by zero.
  if (record.seconds > 0) line += " (" + HumanRate(double(record.bytes) / record.seconds) + ")";
  if (options_.receiving) {
    // Say which file holds it whenever that is not simply its name.
    const transfer::StoredFile& stored = ctrl_.get_XferStoredFile();
    // The stored-file details describe the last file the control stored, so they apply only when
    // the name matches this one.
    if (stored.name == FileName && !stored.kept_as.empty() && stored.kept_as != FileName) {
      line += "; stored as " + stored.kept_as + " because " + FileName + " was already there";
    }
    if (stored.name == FileName && !stored.backup.empty()) {
      line += "; the old " + FileName + " is now " + stored.backup;
    }
    if (stored.name == FileName && !stored.stale_part.empty()) {
      line += "; removed " + stored.stale_part + ", left by an earlier attempt that did not finish";
    }
  }
  if (options_.records) console_.Info(Prefixed(line));
  TraceTraffic();
}

// Receiving, a skip comes from our own collision policy; sending, it comes from the peer's list of
// declined names.
std::string TransferView::SkipReason(const std::string& name) const {
  if (options_.receiving) {
    const transfer::StoredFile& stored = ctrl_.get_XferStoredFile();
    if (stored.name == name && stored.skipped) {
      return "a file of that name is already there (--collision skip); what the sender sent of it was discarded";
    }
    return {};
  }
  const auto& declined = ctrl_.get_XferPeerSkipped();
  if (std::find(declined.begin(), declined.end(), name) != declined.end()) {
    return "the receiver declined it (it may have the file already); nothing of it was sent";
  }
  return {};
}

size_t TransferView::skipped_count() const {
  return size_t(std::count_if(files_.begin(), files_.end(), [](const FileRecord& r) { return r.skipped; }));
}

void TransferView::FinishTransfer() {
  if (options_.on_event) options_.on_event();
  console_.Event(Prefixed("event FinishTransfer"));
  finished_ = true;
}

void TransferView::AbortTransfer() {
  if (options_.on_event) options_.on_event();
  console_.Event(Prefixed("event AbortTransfer"));
  aborted_ = true;
}

// The checks run in this order: FinishTransfer wins, then an engine that aborted before DoInit
// saying "not available", then our own stop, then AbortTransfer. So a stop that also brought an
// abort is kStopped, and no events at all is kRefused.
Outcome TransferView::Finish(bool stopped) {
  if (options_.progress) console_.ClearProgress();
  TraceTraffic();
  if (file_open_) {
    // Shown even with records off: it tells what became of the user's data.
    console_.Error(Prefixed(UnfinishedLine(files_.back())));
    file_open_ = false;
  }
  if (finished_) return Outcome::kFinished;
  // An engine that is not built says so and ends before its handshake.
  const bool says_not_available = std::any_of(notices_.begin(), notices_.end(), [](const std::string& text) {
    return text.find("not available") != std::string::npos;
  });
  if (aborted_ && !did_init_ && says_not_available) return Outcome::kNotAvailable;
  if (stopped) return Outcome::kStopped;
  if (aborted_) return Outcome::kAborted;
  if (!did_init_) return Outcome::kRefused;
  return Outcome::kAborted;
}

std::string TransferView::UnfinishedLine(const FileRecord& record) const {
  // A sender that counted every announced byte out, with no FinishFile, lost only the final
  // acknowledgement.
  if (!options_.receiving && record.size > 0 && record.bytes >= record.size) {
    return record.name + ": all " + std::to_string(record.size) +
           " bytes went out, but the receiver never acknowledged the end of the file, so it may not have stored it";
  }
  int64_t bytes = record.bytes;
  const transfer::StoredFile& stored = ctrl_.get_XferStoredFile();
  // A kept partial file is measured on disk in the work directory; if that fails, the counted
  // bytes stand.
  if (options_.receiving && !stored.partial.empty()) {
    // What the file holds, which is less than was counted when the last
    // write failed (a full disk).
    std::error_code error;
    const auto size = std::filesystem::file_size(
        platform::NativePath(ctrl_.get_XferWorkDir()) + "/" + stored.partial, error);
    if (!error) bytes = int64_t(size);
  }
  std::string line = record.name + ": incomplete, " + std::to_string(bytes);
  line += record.size > 0 ? " of " + std::to_string(record.size) + " bytes" : " bytes";
  if (options_.receiving) {
    if (!stored.partial.empty()) {
      line += "; what arrived is kept as " + stored.partial;
    } else if (stored.unfinished) {
      line += "; the unfinished copy was removed";
      if (stored.existed) line += " and the file already named " + record.name + " is untouched";
      line += " (--keep-partial keeps the copy as " + record.name + ".part)";
    }
  }
  return line;
}

// Incomplete files count too, with the bytes they reached.
int64_t TransferView::total_bytes() const {
  int64_t total = 0;
  for (const auto& record : files_) total += record.bytes;
  return total;
}

// Measured from the view's construction, not from DoInit.
double TransferView::seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

void TransferView::DrawProgress(bool force) {
  if (!options_.progress || !console_.live_progress() || !file_open_) return;
  const auto now = Clock::now();
  if (!force && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;

  const FileRecord& record = files_.back();
  const double elapsed = std::chrono::duration<double>(now - file_start_).count();
  // Under 50 ms elapsed the rate is treated as unknown, since a few bytes over a tiny interval
  // would give an absurd figure.
  const double rate = elapsed > 0.05 ? double(record.bytes) / elapsed : 0;
  // The figures first; the bar only where the terminal has room for it, and
  // a long name shortened from its front.
  std::string figures;
  std::string bar;
  if (record.size > 0) {
    const double fraction = std::clamp(double(record.bytes) / double(record.size), 0.0, 1.0);
    const int filled = int(fraction * kBarWidth);
    bar = "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '.') + "] ";
    figures = Format("%3.0f%%", fraction * 100) + " " + HumanBytes(record.bytes) + " of " + HumanBytes(record.size);
    if (rate > 0) {
      figures += ", " + HumanRate(rate);
      // The time left is the remaining bytes at the current rate, so 50000 of 100000 bytes at 1000
      // B/s shows "0:50 left".
      figures += ", " + Duration(double(std::max<int64_t>(record.size - record.bytes, 0)) / rate) + " left";
    }
  } else {
    figures = HumanBytes(record.bytes);
    if (rate > 0) figures += ", " + HumanRate(rate);
  }
  const size_t width = size_t(Console::TerminalWidth() - 1);
  const std::string label = options_.progress_label.empty() ? "" : options_.progress_label + "  ";
  std::string name = record.name;
  const size_t fixed = label.size() + 2 + figures.size();
  // When space is short the bar is dropped first. The name is then cut from its front to fit the
  // room left: width 79 with 40 fixed gives 39, so a 60-character name becomes "..." plus its last
  // 36 characters. Finally the whole line is cut to the width.
  if (fixed + name.size() + bar.size() > width) bar.clear();
  if (fixed + name.size() > width) {
    const size_t room = width > fixed + 4 ? width - fixed : 4;
    if (name.size() > room) name = "..." + name.substr(name.size() - (room - 3));
  }
  std::string line = label + name + "  " + bar + figures;
  if (line.size() > width) line.resize(width);
  console_.Progress(line);
}

}  // namespace talvex::cli
