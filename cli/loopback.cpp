#include "cli/loopback.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/file_plan.h"
#include "cli/port_transfer.h"
#include "cli/sample_set.h"
#include "cli/settings.h"
#include "cli/transfer_view.h"
#include "platform/null_modem.h"

namespace talvex::cli {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the sender waits for the receiver's engine to begin.
constexpr auto kReceiverStartLimit = std::chrono::seconds(10);
// A receiver gives up by itself after 30 seconds without data; one that
// shows no sign of life for longer than this is stopped.
constexpr auto kReceiverSilenceLimit = std::chrono::seconds(40);

constexpr char kSub = 26;

/// A directory of our own under $TMPDIR, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talvex-loopback-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// What one protocol's run is given.
struct Job {
  const Options& options;
  ProtocolType protocol;
  std::string source_dir;
  std::string receive_dir;
  std::string name;      // the protocol's command-line name
  bool samples = false;  // the files are the sample set, made to show what each protocol does
};

/// One sender and one receiver over one cable.
struct SessionResult {
  Outcome sender = Outcome::kRefused;
  Outcome receiver = Outcome::kRefused;
  std::string setup_error;            // the session could not be set up
  std::vector<std::string> received;  // names the receiver finished, in order
  int64_t bytes = 0;                  // file bytes the sender sent
  double seconds = 0;
};

/// What the receiver thread and the main thread share.
struct ReceiverLink {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;           // its engine has begun, or it has ended
  bool done = false;            // it has ended
  bool stop_wanted = false;     // the main thread asked it to stop
  bool stopped_sender = false;  // it asked the sender to stop
  int stop_id = 0;              // its StopHub id while its transfer runs
  std::atomic<int64_t> last_event_us{0};
  Outcome outcome = Outcome::kRefused;
  std::vector<std::string> received;
};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

void StopReceiver(ReceiverLink& link, StopHub& hub) {
  std::lock_guard lock(link.mutex);
  link.stop_wanted = true;
  if (link.stop_id != 0) hub.Stop(link.stop_id);
}

/// Shows a side's held notices unless the protocol is simply not built (the
/// summary says that once).
void SettleNotices(TransferView& view, Outcome outcome, const Console& console) {
  if (outcome == Outcome::kNotAvailable) {
    view.DropHeld();
  } else if (outcome != Outcome::kFinished || !console.quiet()) {
    view.FlushHeld();
  }
}

void RunReceiver(const Job& job, const std::string& port, const std::string& dst_file, StopHub& hub, Console& console,
                 ReceiverLink& link, int sender_stop_id) {
  TalvexCtrl receiver;
  ViewOptions view_options;
  view_options.label = job.name + " receiver";
  view_options.verb = "received";
  view_options.progress = false;
  view_options.records = console.verbose();
  view_options.on_init = [&link] {
    std::lock_guard lock(link.mutex);
    link.ready = true;
    link.changed.notify_all();
  };
  view_options.on_event = [&link] { link.last_event_us = NowUs(); };
  TransferView view(console, receiver, view_options);

  ConfigureControl(receiver, job.options);  // checked once on the main thread already
  receiver.put_Port(port);
  receiver.put_XferProtocol(job.protocol);
  receiver.put_XferMode(FileDownload);
  receiver.put_XferWorkDir(job.receive_dir);
  if (IsXModemVariant(job.protocol)) receiver.XferSetDstFile(dst_file);

  Outcome outcome = Outcome::kRefused;
  {
    ControlLease lease(receiver, view);
    std::string open_error;
    if (lease.OpenPort(&open_error)) {
      std::optional<ScopedStopTarget> stop_target;
      {
        // Registered under the lock that the main thread's stop takes, so
        // a stop asked for now is never lost.
        std::lock_guard lock(link.mutex);
        if (!link.stop_wanted) {
          stop_target.emplace(hub, receiver);
          link.stop_id = stop_target->id();
        }
      }
      if (stop_target) receiver.put_XferStart(kTrue);
      bool stopped = false;
      {
        std::lock_guard lock(link.mutex);
        stopped = link.stop_wanted;
        link.stop_id = 0;
      }
      stop_target.reset();
      outcome = view.Finish(stopped || hub.stop_requested());
    } else {
      if (!open_error.empty()) console.Error(job.name + " receiver: " + open_error);
      view.Finish(false);
    }
  }
  SettleNotices(view, outcome, console);

  std::vector<std::string> received;
  for (const auto& record : view.files()) {
    if (record.complete) received.push_back(record.name);
  }
  std::lock_guard lock(link.mutex);
  // A receiver that gave up on its own leaves the sender waiting for
  // answers; stop it rather than let it run into its time-outs.
  if (outcome != Outcome::kFinished && outcome != Outcome::kNotAvailable && !link.stop_wanted) {
    link.stopped_sender = true;
    hub.Stop(sender_stop_id);
  }
  link.outcome = outcome;
  link.received = std::move(received);
  link.ready = true;
  link.done = true;
  link.changed.notify_all();
}

SessionResult RunSession(const Job& job, const std::vector<std::string>& entries, const std::string& dst_file,
                         StopHub& hub, Console& console) {
  SessionResult result;
  std::unique_ptr<platform::NullModemCable> cable;
  try {
    cable = std::make_unique<platform::NullModemCable>(job.options.line_baud);
  } catch (const std::exception& error) {
    result.setup_error = std::string("cannot make the virtual null-modem cable: ") + error.what();
    return result;
  }

  TalvexCtrl sender;
  ViewOptions view_options;
  view_options.label = job.name + " sender";
  view_options.verb = "sent";
  view_options.progress_label = job.name;
  view_options.records = console.verbose();
  TransferView sender_view(console, sender, view_options);
  ConfigureControl(sender, job.options);
  sender.put_Port(cable->EndA());
  sender.put_XferProtocol(job.protocol);
  sender.put_XferMode(FileUpload);
  sender.put_XferWorkDir(job.source_dir);
  sender.XferClearAllFiles();
  for (const auto& entry : entries) sender.XferAddFile(entry);

  ControlLease sender_lease(sender, sender_view);
  std::string open_error;
  if (!sender_lease.OpenPort(&open_error)) {
    sender_view.FlushHeld();
    result.setup_error = open_error.empty() ? "the sender's end of the cable did not open" : open_error;
    return result;
  }

  ReceiverLink link;
  link.last_event_us = NowUs();
  ScopedStopTarget sender_target(hub, sender);
  // Joined on every way out of this function (a jthread joins when it goes
  // out of scope); the receiver's own time-outs bound how long that takes.
  std::jthread receiver_thread(
      [&] { RunReceiver(job, cable->EndB(), dst_file, hub, console, link, sender_target.id()); });

  bool run_sender = true;
  {
    std::unique_lock lock(link.mutex);
    link.changed.wait_for(lock, kReceiverStartLimit, [&link] { return link.ready; });
    // A receiver that ended before it began will answer nobody; an engine
    // that is not built still lets the sender say the same for itself.
    if (link.done && link.outcome != Outcome::kNotAvailable) run_sender = false;
  }
  const auto start = SteadyClock::now();
  if (run_sender && !hub.stop_requested()) sender.put_XferStart(kTrue);
  bool sender_stopped;
  {
    std::lock_guard lock(link.mutex);
    sender_stopped = link.stopped_sender;
  }
  result.sender = sender_view.Finish(sender_stopped || hub.stop_requested());
  if (result.sender != Outcome::kFinished) StopReceiver(link, hub);

  {
    std::unique_lock lock(link.mutex);
    while (!link.done) {
      link.changed.wait_for(lock, std::chrono::seconds(1));
      const auto silent = std::chrono::microseconds(NowUs() - link.last_event_us.load());
      if (!link.done && silent > kReceiverSilenceLimit && !link.stop_wanted) {
        link.stop_wanted = true;
        if (link.stop_id != 0) hub.Stop(link.stop_id);
      }
    }
  }
  receiver_thread.join();
  result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  result.receiver = link.outcome;
  result.received = link.received;
  result.bytes = sender_view.total_bytes();
  SettleNotices(sender_view, result.sender, console);
  return result;
}

const char* OutcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kFinished:
      return "finished";
    case Outcome::kAborted:
      return "aborted";
    case Outcome::kRefused:
      return "did not start";
    case Outcome::kStopped:
      return "stopped";
    case Outcome::kNotAvailable:
      return "not available";
  }
  return "?";
}

/// A name the receiver stored a file under, if it is a plain name inside
/// the receive directory.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

/// Compares a received copy with its source. Returns nothing when they are
/// identical, otherwise what differs. `padding_only` is set when all that
/// differs is a tail of SUB bytes that an XModem receiver took for padding.
std::optional<std::string> CompareCopy(const std::string& source, const std::string& copy, bool pads_with_sub,
                                       int64_t* padding_only) {
  *padding_only = 0;
  std::ifstream a(source, std::ios::binary);
  std::ifstream b(copy, std::ios::binary);
  if (!b) return std::string("no copy arrived");
  if (!a) return std::string("the source cannot be read any more");
  constexpr size_t kChunk = 64 * 1024;
  std::vector<char> buffer_a(kChunk);
  std::vector<char> buffer_b(kChunk);
  int64_t offset = 0;
  for (;;) {
    a.read(buffer_a.data(), kChunk);
    b.read(buffer_b.data(), kChunk);
    const auto got_a = size_t(a.gcount());
    const auto got_b = size_t(b.gcount());
    const size_t common = std::min(got_a, got_b);
    for (size_t i = 0; i < common; ++i) {
      if (buffer_a[i] != buffer_b[i]) {
        return "differs from byte " + std::to_string(offset + int64_t(i)) + " on";
      }
    }
    offset += int64_t(common);
    if (got_a == got_b) {
      if (got_a < kChunk) return std::nullopt;
      continue;
    }
    if (got_b > got_a) return "the copy is longer than the source (extra bytes from " + std::to_string(offset) + ")";
    // The copy ended first: count what the source still holds.
    bool rest_is_sub = true;
    int64_t missing = 0;
    for (size_t i = common; i < got_a; ++i, ++missing) rest_is_sub = rest_is_sub && buffer_a[i] == kSub;
    while (a.read(buffer_a.data(), kChunk) || a.gcount() > 0) {
      for (std::streamsize i = 0; i < a.gcount(); ++i, ++missing)
        rest_is_sub = rest_is_sub && buffer_a[size_t(i)] == kSub;
    }
    std::string text = "the copy has " + std::to_string(offset) + " of " + std::to_string(offset + missing) + " bytes";
    if (rest_is_sub && pads_with_sub) {
      *padding_only = missing;
      text += ": " + TransferView::PaddingNotice(int32_t(missing));
    }
    return text;
  }
}

enum class Status { kIdentical, kDiffers, kFailed, kNotAvailable, kSkipped, kStopped };

struct ProtocolReport {
  ProtocolType protocol = XModemChecksum;
  Status status = Status::kFailed;
  size_t files = 0;
  int64_t bytes = 0;
  double seconds = 0;
  std::vector<std::string> details;
};

ProtocolReport RunProtocol(const Job& job, const SendPlan& plan, StopHub& hub, Console& console) {
  ProtocolReport report;
  report.protocol = job.protocol;
  const size_t count = plan.entries.size();
  std::vector<std::string> received(count);
  std::vector<SessionResult> sessions;

  if (IsXModemVariant(job.protocol)) {
    // One file per transfer; the receiver stores it under the source's name.
    for (size_t i = 0; i < count && !hub.stop_requested(); ++i) {
      sessions.push_back(RunSession(job, {plan.entries[i]}, plan.entries[i], hub, console));
      const SessionResult& session = sessions.back();
      if (!session.received.empty()) received[i] = session.received.front();
      if (session.sender != Outcome::kFinished || session.receiver != Outcome::kFinished) break;
    }
  } else {
    sessions.push_back(RunSession(job, plan.entries, "", hub, console));
    const auto& names = sessions.back().received;
    for (size_t i = 0; i < count && i < names.size(); ++i) received[i] = names[i];
  }

  for (const auto& session : sessions) {
    report.bytes += session.bytes;
    report.seconds += session.seconds;
  }
  report.files = count;

  for (const auto& session : sessions) {
    if (session.sender == Outcome::kNotAvailable || session.receiver == Outcome::kNotAvailable) {
      report.status = Status::kNotAvailable;
      return report;
    }
  }
  if (hub.stop_requested()) {
    report.status = Status::kStopped;
    return report;
  }
  for (const auto& session : sessions) {
    if (!session.setup_error.empty()) {
      report.status = Status::kFailed;
      report.details.push_back(session.setup_error);
      return report;
    }
    if (session.sender != Outcome::kFinished || session.receiver != Outcome::kFinished) {
      report.status = Status::kFailed;
      report.details.push_back(std::string("the sender's transfer ") + OutcomeWord(session.sender) +
                               ", the receiver's " + OutcomeWord(session.receiver));
      return report;
    }
  }

  report.status = Status::kIdentical;
  const bool pads_with_sub = job.protocol <= YModemG;
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::string> problem;
    if (received[i].empty()) {
      problem = "no copy arrived";
    } else if (!IsPlainName(received[i])) {
      problem = "the receiver named it '" + received[i] + "', which is not a plain file name";
    } else {
      int64_t padding_only = 0;
      problem = CompareCopy(plan.paths[i], job.receive_dir + "/" + received[i], pads_with_sub, &padding_only);
      if (problem && received[i] != plan.entries[i]) problem = "(received as " + received[i] + ") " + *problem;
      if (padding_only > 0 && job.samples) {
        // The sample that ends in SUB is there to show this: expected, and
        // said every time.
        report.details.push_back(plan.entries[i] + ": " + TransferView::PaddingNotice(int32_t(padding_only)));
        continue;
      }
    }
    if (problem) {
      report.status = Status::kDiffers;
      report.details.push_back(plan.entries[i] + ": " + *problem);
    }
  }
  return report;
}

std::string SummaryLine(const ProtocolReport& report) {
  char line[256];
  const std::string name(ProtocolName(report.protocol));
  switch (report.status) {
    case Status::kNotAvailable:
      std::snprintf(line, sizeof line, "%-10s  not available in this build", name.c_str());
      return line;
    case Status::kStopped:
      std::snprintf(line, sizeof line, "%-10s  stopped", name.c_str());
      return line;
    case Status::kSkipped:
      std::snprintf(line, sizeof line, "%-10s  skipped: it cannot carry these files", name.c_str());
      return line;
    case Status::kFailed:
      std::snprintf(line, sizeof line, "%-10s  FAILED", name.c_str());
      return line;
    case Status::kIdentical:
    case Status::kDiffers:
      break;
  }
  const double rate = report.seconds > 0 ? double(report.bytes) / report.seconds : 0;
  std::snprintf(line, sizeof line, "%-10s  %2zu file%s  %9lld bytes  %7.2f s  %9.0f B/s  %s", name.c_str(),
                report.files, report.files == 1 ? " " : "s", (long long)report.bytes, report.seconds, rate,
                report.status == Status::kIdentical ? "identical" : "NOT identical");
  return line;
}

/// A --keep subdirectory must not hold anything we could mistake for a copy.
std::optional<PlanError> PrepareEmptyDir(const std::string& dir) {
  std::error_code error;
  if (fs::exists(dir, error) && !fs::is_empty(dir, error)) {
    return PlanError{kExitFailed, "'" + dir + "' already holds files; give --keep a new or empty directory"};
  }
  fs::create_directories(dir, error);
  if (error) return PlanError{kExitFailed, "cannot create '" + dir + "': " + error.message()};
  return std::nullopt;
}

}  // namespace

int RunLoopback(const Options& options, StopHub& hub, Console& console) {
  // The settings and line options are checked once here; every session's
  // two controls apply the same.
  TalvexCtrl probe;
  LoadedSettings loaded;
  if (auto error = ConfigureControl(probe, options, &loaded)) return Refuse(console, *error);
  for (const auto& warning : loaded.warnings) console.Error("talvex: warning: " + warning);
  const std::string base_dir = BaseDir(options, probe);

  std::vector<ProtocolType> protocols;
  if (options.protocol) {
    protocols.push_back(*options.protocol);
  } else if (loaded.protocol) {
    protocols.push_back(probe.get_XferProtocol());  // the saved protocol, and only that one
  } else {
    for (int p = XModemChecksum; p <= Kermit; ++p) protocols.push_back(ProtocolType(p));
  }

  const bool one_protocol = protocols.size() == 1;

  ScratchDir scratch;
  if (scratch.path().empty()) return Refuse(console, PlanError{kExitFailed, "cannot make a temporary directory"});
  std::string keep_root;
  if (options.keep_dir) {
    keep_root = ResolvePath(".", *options.keep_dir);
    for (auto protocol : protocols) {
      if (auto error = PrepareEmptyDir(keep_root + "/" + std::string(ProtocolName(protocol)))) {
        return Refuse(console, *error);
      }
    }
  }
  const std::string receive_root = keep_root.empty() ? scratch.path() : keep_root;

  const bool samples = options.files.empty();
  std::string source_dir = base_dir;
  if (samples) {
    source_dir = (keep_root.empty() ? scratch.path() : keep_root) + "/samples";
    if (!keep_root.empty()) {
      if (auto error = PrepareEmptyDir(source_dir)) return Refuse(console, *error);
    }
    try {
      fs::create_directories(source_dir);
      WriteSampleSet(source_dir);
    } catch (const std::exception& error) {
      return Refuse(console, PlanError{kExitFailed, std::string("cannot write the sample files: ") + error.what()});
    }
  }

  // Plan every protocol before anything runs, so a missing file is reported
  // once and at once.
  std::vector<std::optional<SendPlan>> plans;
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;  // the same for every protocol: said once
  for (auto protocol : protocols) {
    SendPlan plan;
    const auto files = samples ? SampleNamesFor(protocol) : options.files;
    auto error = PlanSend(files, source_dir, protocol, !IsXModemVariant(protocol), true, &plan);
    if (error && (error->exit_code != kExitUsage || one_protocol)) return Refuse(console, *error);
    refusals.push_back(error ? error->message : "");
    plans.push_back(error ? std::nullopt : std::optional<SendPlan>(plan));
    for (const auto& warning : plan.warnings) {
      if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(warning);
    }
  }
  for (const auto& warning : warnings) console.Error("talvex: warning: " + warning);

  if (options.settings_out) {
    if (options.protocol) probe.put_XferProtocol(*options.protocol);
    probe.put_XferWorkDir(ResolvePath(source_dir, "."));
    if (auto error = SaveSettings(probe, *options.settings_out)) return Refuse(console, *error);
  }

  {
    size_t file_count = samples ? SampleFiles().size() : options.files.size();
    std::string line = "Loopback over a virtual null-modem cable (";
    line += options.line_baud > 0 ? "paced at " + std::to_string(options.line_baud) + " baud" : "unpaced";
    line += "), " + std::to_string(file_count) + (samples ? " sample file" : " file") + (file_count == 1 ? "" : "s");
    line += protocols.size() > 1 ? ", every protocol in turn:" : ":";
    console.Info(line);
  }

  std::vector<ProtocolReport> reports;
  for (size_t i = 0; i < protocols.size() && !hub.stop_requested(); ++i) {
    const std::string name(ProtocolName(protocols[i]));
    ProtocolReport report;
    report.protocol = protocols[i];
    if (!plans[i]) {
      // A name this protocol cannot carry (a space where its receiver ends
      // a name, say) is no fault of the build; the others still run.
      report.status = Status::kSkipped;
      report.details.push_back(refusals[i]);
    } else {
      const std::string receive_dir = receive_root + "/" + name;
      std::error_code error;
      fs::create_directories(receive_dir, error);
      Job job{options, protocols[i], plans[i]->work_dir, receive_dir, name, samples};
      report = RunProtocol(job, *plans[i], hub, console);
    }
    // The summary is the result, on stdout; with -q only failures show, on
    // stderr.
    const bool ok = report.status == Status::kIdentical || report.status == Status::kNotAvailable ||
                    report.status == Status::kSkipped;
    auto print = [&console, ok](const std::string& line) {
      if (!ok && console.quiet()) {
        console.Error(line);
      } else {
        console.Result(line);
      }
    };
    print(SummaryLine(report));
    for (const auto& detail : report.details) print("    " + detail);
    reports.push_back(report);
  }

  if (hub.stop_requested()) {
    console.Error("Loopback stopped.");
    return ExitAfterStop(hub);
  }
  std::string failed;
  std::string missing;
  std::string skipped;
  size_t passed = 0;
  for (const auto& report : reports) {
    const std::string name(ProtocolName(report.protocol));
    if (report.status == Status::kNotAvailable) {
      missing += (missing.empty() ? "" : ", ") + name;
    } else if (report.status == Status::kSkipped) {
      skipped += (skipped.empty() ? "" : ", ") + name;
    } else if (report.status == Status::kIdentical) {
      ++passed;
    } else {
      failed += (failed.empty() ? "" : ", ") + name;
    }
  }
  if (!keep_root.empty()) console.Info("The received copies are in " + keep_root + ".");
  if (!failed.empty()) {
    console.Error("Loopback failed: " + failed + ".");
    return kExitFailed;
  }
  if (passed == 0) {
    console.Error(one_protocol ? "Loopback failed: " + missing + " is not available in this build."
                               : std::string("Loopback failed: no protocol could run."));
    return kExitFailed;
  }
  std::string line = "Loopback passed: every copy is identical";
  std::string notes;
  if (!missing.empty()) notes += "not available in this build: " + missing;
  if (!skipped.empty()) notes += (notes.empty() ? "" : "; ") + std::string("skipped: ") + skipped;
  if (!notes.empty()) line += " (" + notes + ")";
  console.Result(line + ".");
  return kExitOk;
}

}  // namespace talvex::cli
