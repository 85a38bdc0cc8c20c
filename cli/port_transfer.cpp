#include "cli/port_transfer.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "cli/file_plan.h"
#include "cli/settings.h"
#include "cli/transfer_view.h"
#include "platform/clock.h"
#include "platform/serial_device.h"
#include "transfer/protocol_detect.h"

namespace talvex::cli {

namespace {

std::string Plural(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

/// The device behind the control's port name, for messages: "/dev/ttyS0"
/// for COM1, the path itself for a path.
std::string DeviceOf(const std::string& port) {
  const std::string path = platform::DevicePathFor("\\\\.\\" + port);
  return path.empty() ? port : path;
}

std::string LineDescription(const TalvexCtrl& ctrl, bool stdio) {
  if (stdio) return "standard input and output";
  const std::string port = ctrl.get_Port();
  const std::string device = DeviceOf(port);
  return (device == port ? port : device + " (" + port + ")") + " at " + std::to_string(ctrl.get_BaudRate()) + " baud";
}

/// A usage error found once --settings has been read: told as the parser
/// tells its own, with exit status 2.
int LateUsageError(Console& console, const std::string& message, const char* command, PortRun* run) {
  if (run) run->report->message = message;
  console.Error("talvex: " + message + "\nRun 'talvex " + command + " --help' for the options.");
  return kExitUsage;
}

/// Why a transfer that did not finish failed, in one line: the control's
/// last notice, which names the cause ("Peer cancelled the transfer.").
std::string FailureMessage(const TransferView& view, Outcome outcome) {
  if (!view.notices().empty()) return view.notices().back();
  switch (outcome) {
    case Outcome::kStopped:
      return "Transfer stopped.";
    case Outcome::kRefused:
      return "Transfer refused.";
    default:
      return "Transfer aborted.";
  }
}

/// Why a checksum XModem download that the sender answered took no block
/// at all: the usual cause is a sender whose blocks that variant does not
/// take. The CRC variants take both block sizes.
std::string NoBlockHint() {
  return "talvex: the sender answered, but none of its blocks was accepted: xmodem takes 128-byte blocks with an "
         "arithmetic checksum only. A sender that uses 1K blocks (sx -k) is received with -p xmodem-1k; one that "
         "insists on CRC with -p xmodem-crc.";
}

/// What a receive tells beyond the view's lines: files refused by the skip
/// policy that the view did not see finish, XModem padding removed.
void ReportReceived(const TalvexCtrl& ctrl, const TransferView& view, Console& console) {
  for (const auto& name : ctrl.get_XferSkippedFiles()) {
    const bool shown = std::any_of(view.files().begin(), view.files().end(),
                                   [&name](const FileRecord& r) { return r.skipped && r.name == name; });
    if (!shown) console.Info("skipped " + name + ": a file of that name is already there (--collision skip)");
  }
  if (ctrl.get_XferPaddingTrimmed() > 0) {
    const transfer::StoredFile& stored = ctrl.get_XferStoredFile();
    console.Error("talvex: " + (stored.kept_as.empty() ? stored.name : stored.kept_as) + ": " +
                  TransferView::PaddingNotice(ctrl.get_XferPaddingTrimmed()));
  }
}

/// How many files a summary counts as skipped: those the view saw finish
/// as skipped and those a ZModem receiver refused before they began.
size_t SkippedCount(const TalvexCtrl& ctrl, const TransferView& view, bool receiving) {
  size_t count = view.skipped_count();
  if (!receiving) return count;
  for (const auto& name : ctrl.get_XferSkippedFiles()) {
    const bool shown = std::any_of(view.files().begin(), view.files().end(),
                                   [&name](const FileRecord& r) { return r.skipped && r.name == name; });
    if (!shown) ++count;
  }
  return count;
}

/// The line a transfer runs on: a named port opened by the control, or,
/// with --stdio, standard input and output as the caller connected them;
/// either way seen through a watch, for the trace, the check for another
/// protocol and the search for the sender's.
class Line {
 public:
  /// Checks standard input and output for --stdio; false with `error` set
  /// when they cannot carry a transfer. Nothing has been sent then.
  bool Prepare(const Options& options, std::string* error) {
    if (!options.stdio) return true;
    stdio_ = platform::OpenStdioLine(error);
    if (!stdio_) return false;
    // A reader that goes away must end the transfer with a message, not
    // kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }

  platform::Environment environment() {
    platform::Environment env;
    env.open_device = [this](const std::string& path) -> std::unique_ptr<platform::SerialDevice> {
      std::unique_ptr<platform::SerialDevice> device = stdio_ ? std::move(stdio_) : platform::OpenPosixSerial(path);
      if (!device) return nullptr;
      auto watched = std::make_unique<transfer::WatchedLine>(std::move(device));
      watched->set_keep_input(keep_early_input_);
      // From the start: what the peer said before the port was opened is
      // purged then, and it may be all the peer says for a while.
      if (expected_) {
        watched->WatchFor(*expected_, [this](transfer::Opening opening) {
          // A ZModem sender may answer an XModem or YModem receiver's "C"
          // in that protocol (lrzsz's sz does): its ZRQINIT is no reason to
          // stop.
          if (receiving_ && opening == transfer::Opening::kZModemHeader && *expected_ <= YModemG) return;
          foreign_ = opening;
          if (on_foreign_) on_foreign_();
        });
      }
      watched_ = watched.get();
      return watched;
    };
    return env;
  }

  /// A sender's bytes that arrived before the port opened are kept for the
  /// detector, not purged.
  void set_keep_early_input(bool keep) { keep_early_input_ = keep; }
  /// Watches the line, once it is open, for a peer that speaks another
  /// protocol than `expected`, until the first data.
  void Expect(ProtocolType expected, bool receiving) {
    expected_ = expected;
    receiving_ = receiving;
  }
  /// Called (on the transfer's thread) when the peer turned out to speak
  /// another protocol.
  void set_on_foreign(std::function<void()> on_foreign) { on_foreign_ = std::move(on_foreign); }
  transfer::Opening foreign() const { return foreign_; }
  /// The open line; null before the control has opened it.
  transfer::WatchedLine* watched() const { return watched_; }

 private:
  std::unique_ptr<platform::SerialDevice> stdio_;
  transfer::WatchedLine* watched_ = nullptr;  // owned by the control's port handle
  bool keep_early_input_ = false;
  std::optional<ProtocolType> expected_;
  bool receiving_ = false;
  std::function<void()> on_foreign_;
  transfer::Opening foreign_ = transfer::Opening::kNone;
};

/// The sentence for a peer that speaks another protocol.
std::string ForeignMessage(transfer::Opening opening, ProtocolType protocol, bool receiving) {
  const std::string found = transfer::OpeningName(opening);
  std::string advice;
  switch (opening) {
    case transfer::Opening::kZModemHeader:
      advice = "zmodem";
      break;
    case transfer::Opening::kKermitInit:
      advice = "kermit";
      break;
    case transfer::Opening::kYModemHeader:
      advice = "ymodem";
      break;
    case transfer::Opening::kXModemBlock:
      advice = "xmodem-crc";
      break;
    case transfer::Opening::kXModem1KBlock:
      advice = "xmodem-1k";
      break;
    case transfer::Opening::kNone:
      break;
  }
  return std::string("talvex: the ") + (receiving ? "sender" : "receiver") + " speaks " + found + ", not " +
         std::string(ProtocolName(protocol)) + ": " + (receiving ? "receive" : "send") + " with -p " + advice +
         (receiving ? ", or leave -p out and talvex finds the protocol" : "") + ".";
}

/// Runs before the transfer starts, with the port open; an exit status ends
/// the run there.
using BeforeStart = std::function<std::optional<int>(Line&)>;

/// Opens the port, runs the transfer the control is set up for, and reports
/// the outcome in one line.
int RunTransfer(TalvexCtrl& ctrl, TransferView& view, Line& line, StopHub& hub, Console& console, bool receiving,
                PortRun* run, const BeforeStart& before_start = {}) {
  ControlLease lease(ctrl, view);
  if (hub.stop_requested()) {
    if (run) run->report->message = "Transfer stopped.";
    return ExitAfterStop(hub);
  }
  const std::string label = LinePrefix(run);
  if (!before_start) line.Expect(ctrl.get_XferProtocol(), receiving);

  std::string open_error;
  if (!lease.OpenPort(&open_error)) {
    view.FlushHeld();  // the control's own sentence, such as "Can not open port COM7.", and its reason
    const std::string device = DeviceOf(ctrl.get_Port());
    if (device != ctrl.get_Port()) console.Error(label + "talvex: port " + ctrl.get_Port() + " is " + device + " here");
    if (!open_error.empty()) console.Error(label + "talvex: " + open_error);
    console.Error(label + "Transfer not started: the port did not open.");
    if (run) {
      run->report->message = !open_error.empty() ? open_error : FailureMessage(view, Outcome::kRefused);
      const std::string& reason = ctrl.get_ErrorReason();
      if (open_error.empty() && !reason.empty()) run->report->message += " (" + reason + ")";
    }
    return hub.stop_requested() ? ExitAfterStop(hub) : kExitFailed;
  }
  if (before_start) {
    if (auto exit_code = before_start(line)) return *exit_code;
    // The protocol is the one found: the watch has nothing to add.
  }
  // What the open kept for the engine is all it keeps: from here on a purge
  // empties the line, as the engines' steps expect.
  if (line.watched() != nullptr) line.watched()->set_keep_input(false);

  const ProtocolType protocol = ctrl.get_XferProtocol();
  transfer::WatchedLine* watched = line.watched();
  Outcome outcome;
  {
    ScopedStopTarget stop_target(hub, ctrl);
    // Until the first data, bytes that plainly open another protocol end
    // the transfer at once instead of after its time-outs.
    line.set_on_foreign([&hub, id = stop_target.id()] { hub.Stop(id); });
    if (watched != nullptr) {
      view.set_on_data([watched] { watched->StopWatching(); });
      view.set_traffic([watched] {
        const transfer::WatchedLine::Traffic traffic = watched->TakeTraffic();
        if (traffic.sent_total == 0 && traffic.received_total == 0) return std::string();
        return "sent " + transfer::DescribeBytes(traffic.sent, traffic.sent_total) + "; received " +
               transfer::DescribeBytes(traffic.received, traffic.received_total);
      });
    }
    if (!hub.stop_requested() && line.foreign() == transfer::Opening::kNone) ctrl.put_XferStart(kTrue);
    outcome = view.Finish(hub.stop_requested());
    line.set_on_foreign({});
  }
  const transfer::Opening foreign = line.foreign();
  if (outcome != Outcome::kFinished || !console.quiet()) view.FlushHeld();
  if (receiving) ReportReceived(ctrl, view, console);

  if (outcome != Outcome::kFinished && foreign != transfer::Opening::kNone) {
    console.Error(ForeignMessage(foreign, protocol, receiving));
  } else if (outcome == Outcome::kAborted && ctrl.get_XferPeerCancelled() == kTrue) {
    std::string said = ctrl.get_XferPeerMessage();
    console.Error(std::string("talvex: the ") + (receiving ? "sender" : "receiver") + " cancelled the transfer" +
                  (said.empty() ? "" : " (it said: \"" + said + "\")") + ".");
  } else if (receiving && outcome == Outcome::kAborted && protocol == XModemChecksum && !view.files().empty() &&
             view.total_bytes() == 0 && watched != nullptr && watched->meaningful_received() > 0) {
    console.Error(label + NoBlockHint());
  }

  if (run) {
    // The caller reports every port together.
    PortReport& report = *run->report;
    report.started = true;
    report.outcome = outcome;
    report.files = view.files();
    report.bytes = view.total_bytes();
    report.seconds = view.seconds();
    if (outcome != Outcome::kFinished) report.message = FailureMessage(view, outcome);
    report.exit_code = hub.stop_requested()                ? ExitAfterStop(hub)
                       : outcome == Outcome::kFinished ? kExitOk
                                                       : kExitFailed;
    return report.exit_code;
  }

  switch (outcome) {
    case Outcome::kFinished: {
      const double seconds = view.seconds();
      char rate[64] = "";
      if (seconds > 0) {
        std::snprintf(rate, sizeof rate, " (%s)",
                      TransferView::HumanRate(double(view.total_bytes()) / seconds).c_str());
      }
      const size_t skipped = SkippedCount(ctrl, view, receiving);
      const std::string skips = skipped > 0 ? ", " + std::to_string(skipped) + " skipped" : "";
      char text[320];
      std::snprintf(text, sizeof text, "Transfer finished: %s%s, %lld bytes in %.2f s%s.",
                    Plural(view.files().size() + (skipped - view.skipped_count()), "file").c_str(), skips.c_str(),
                    (long long)view.total_bytes(), seconds, rate);
      console.Result(text);
      break;
    }
    case Outcome::kStopped:
      console.Error("Transfer stopped.");
      break;
    case Outcome::kRefused:
      console.Error(foreign != transfer::Opening::kNone ? "Transfer not started." : "Transfer refused.");
      break;
    case Outcome::kNotAvailable:
    case Outcome::kAborted:
      console.Error("Transfer aborted.");
      break;
  }
  if (hub.stop_requested()) return ExitAfterStop(hub);
  return outcome == Outcome::kFinished ? kExitOk : kExitFailed;
}

/// Settings, then the protocol and the port, which may come from them.
/// `protocol` stays empty when a receiver is to find the sender's.
std::optional<int> Configure(TalvexCtrl& ctrl, const Options& options, Console& console, const char* command,
                             std::optional<ProtocolType>* protocol, PortRun* run) {
  LoadedSettings loaded;
  if (auto error = ConfigureControl(ctrl, options, &loaded)) return Refuse(console, *error, run);
  for (const auto& warning : loaded.warnings) console.Error("talvex: warning: " + warning);
  const Command which = options.command;
  if (options.settings_in) {
    const std::string impossible = ImpossibleLineMessage(ctrl.get_DataBits(), ctrl.get_StopBit());
    if (!impossible.empty()) return LateUsageError(console, impossible + " (with " + *options.settings_in + ")", command,
                                                      run);
  }
  const bool detect = options.detect || (which == Command::kReceive && !options.protocol && !loaded.protocol);
  if (!detect && !options.protocol && !loaded.protocol) {
    return LateUsageError(console, MissingProtocolMessage(which) + " (" + *options.settings_in + " names none)",
                          command, run);
  }
  if (!detect) *protocol = options.protocol ? *options.protocol : ctrl.get_XferProtocol();
  if (!options.stdio && !options.line.port && !loaded.port) {
    return LateUsageError(console, MissingPortMessage(which) + " (" + *options.settings_in + " names none)", command,
                          run);
  }
  return std::nullopt;
}

/// XModem has one file and no way to refuse it: a receive that would skip
/// it is refused before the sender is asked for anything.
std::optional<PlanError> RefuseXModemSkip(const Options& options, const ReceivePlan& plan) {
  if (options.collision != CollisionType::kSkip) return std::nullopt;
  std::error_code ignored;
  const std::string path = plan.work_dir + "/" + plan.dst_file;
  if (std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::not_found) {
    return std::nullopt;
  }
  return PlanError{kExitFailed, "'" + path + "' is already there and --collision skip keeps it; nothing was received"};
}

/// Sets the control up for a download with `protocol` into `plan`.
void SetUpReceive(TalvexCtrl& ctrl, const Options& options, ProtocolType protocol, const ReceivePlan& plan) {
  ctrl.put_XferProtocol(protocol);
  ctrl.put_XferMode(FileDownload);
  ctrl.put_XferWorkDir(plan.work_dir);
  ctrl.put_XferCollision(options.collision);
  ctrl.put_XferKeepPartial(options.keep_partial ? kTrue : kFalse);
  ctrl.put_XferResume(options.resume ? kTrue : kFalse);
  ctrl.put_XferFileStamps(options.file_stamps ? kTrue : kFalse);
  if (IsXModemVariant(protocol)) ctrl.XferSetDstFile(plan.dst_file);
}

/// Finds the sender's protocol on the open line and sets the control up
/// for it; an exit status when the run ends here.
std::optional<int> FindSendersProtocol(TalvexCtrl& ctrl, const Options& options, Line& line, StopHub& hub,
                                       Console& console) {
  console.Info("Listening for the sender: ZModem and Kermit senders speak first; XModem and YModem senders are "
               "asked with \"C\".");
  const transfer::Detection found =
      transfer::DetectSender(*line.watched(), platform::SystemClock::Instance(), [&hub] { return hub.stop_requested(); });
  line.watched()->set_keep_input(false);
  if (found.stopped) {
    console.Error("Transfer stopped.");
    return ExitAfterStop(hub);
  }
  if (!found.line_lost.empty()) {
    console.Error("The line went away (" + found.line_lost + ").");
    return kExitFailed;
  }
  if (found.opening == transfer::Opening::kNone) {
    console.Error("talvex: no sender spoke in 30 s: nothing arrived that opens a ZModem, Kermit, YModem or XModem "
                  "transfer. Start the sender, or give -p with its protocol.");
    return kExitFailed;
  }
  const ProtocolType protocol = found.protocol;
  console.Info("The sender speaks " + transfer::OpeningName(found.opening) + "; receiving with " +
               std::string(ProtocolName(protocol)) + ".");
  ReceivePlan plan;
  if (IsXModemVariant(protocol)) {
    std::optional<PlanError> error;
    if (!options.name || options.name->empty()) {
      error = PlanError{kExitFailed, MissingNameMessage(protocol)};
    } else if (!(error = PlanReceive(options.name, BaseDir(options, ctrl), protocol, &plan))) {
      error = RefuseXModemSkip(options, plan);
    }
    if (error) {
      // The sender is waiting for an answer: tell it that none will come.
      ctrl.put_XferProtocol(protocol);
      ctrl.put_XferStop(kTrue);
      return Refuse(console, *error);
    }
  } else if (auto error = PlanReceive(options.name, BaseDir(options, ctrl), protocol, &plan)) {
    return Refuse(console, *error);
  }
  SetUpReceive(ctrl, options, protocol, plan);
  return std::nullopt;
}

}  // namespace

std::string LinePrefix(const PortRun* run) { return run && !run->label.empty() ? run->label + ": " : ""; }

int ExitAfterStop(const StopHub& hub) { return 128 + (hub.stop_signal() != 0 ? hub.stop_signal() : 2); }

int Refuse(Console& console, const PlanError& error, PortRun* run) {
  if (run) run->report->message = error.message;
  console.Error(LinePrefix(run) + "talvex: " + error.message);
  return error.exit_code;
}

namespace {

/// A port among several: its lines carry its label, and the caller draws
/// the progress of every port.
void JoinRun(ViewOptions& view_options, const TalvexCtrl& ctrl, PortRun* run) {
  if (!run) return;
  view_options.label = run->label;
  if (run->on_event) {
    view_options.progress = false;
    view_options.on_event = [run, &ctrl] { run->on_event(ctrl); };
  }
}

}  // namespace

int RunSend(const Options& options, StopHub& hub, Console& console, PortRun* run) {
  Line line;
  std::string line_error;
  if (!line.Prepare(options, &line_error)) {
    return Refuse(console, PlanError{kExitFailed, "--stdio: " + line_error}, run);
  }
  TalvexCtrl ctrl(line.environment());
  ViewOptions view_options;
  view_options.verb = "sent";
  JoinRun(view_options, ctrl, run);
  TransferView view(console, ctrl, view_options);
  std::optional<ProtocolType> configured;
  if (auto exit_code = Configure(ctrl, options, console, "send", &configured, run)) return *exit_code;
  const ProtocolType protocol = *configured;

  SendPlan plan;
  if (auto error = PlanSend(options.files, BaseDir(options, ctrl), protocol, true, false, &plan)) {
    return Refuse(console, *error, run);
  }
  for (const auto& warning : plan.warnings) console.Error("talvex: warning: " + warning);

  ctrl.put_XferProtocol(protocol);
  ctrl.put_XferMode(FileUpload);
  // A receiver started first has asked already (XModem's and YModem's "C"
  // or NAK): the open keeps that for the engine instead of purging it, so
  // the transfer does not wait for the receiver to ask again, seconds later.
  line.set_keep_early_input(true);
  ctrl.put_XferFileStamps(options.file_stamps ? kTrue : kFalse);
  ctrl.put_XferKermitText(options.text ? kTrue : kFalse);
  ctrl.put_XferWorkDir(plan.work_dir);
  ctrl.XferClearAllFiles();
  for (const auto& entry : plan.entries) ctrl.XferAddFile(entry);
  if (options.settings_out) {
    if (auto error = SaveSettings(ctrl, *options.settings_out)) return Refuse(console, *error, run);
  }

  console.Info(LinePrefix(run) + "Sending " + (plan.entries.size() == 1 ? plan.entries[0] : Plural(plan.entries.size(), "file")) +
               " with " + std::string(ProtocolName(protocol)) + " on " + LineDescription(ctrl, options.stdio) + ".");
  return RunTransfer(ctrl, view, line, hub, console, false, run);
}

int RunReceive(const Options& options, StopHub& hub, Console& console, PortRun* run) {
  Line line;
  std::string line_error;
  if (!line.Prepare(options, &line_error)) {
    return Refuse(console, PlanError{kExitFailed, "--stdio: " + line_error}, run);
  }
  TalvexCtrl ctrl(line.environment());
  ViewOptions view_options;
  view_options.verb = "received";
  view_options.receiving = true;
  JoinRun(view_options, ctrl, run);
  TransferView view(console, ctrl, view_options);
  std::optional<ProtocolType> configured;
  if (auto exit_code = Configure(ctrl, options, console, "receive", &configured, run)) return *exit_code;
  if (!configured) {
    line.set_keep_early_input(true);
    // The directory is checked before anything is asked of the sender.
    ReceivePlan plan;
    if (auto error = PlanReceive(std::nullopt, BaseDir(options, ctrl), ZModem, &plan)) return Refuse(console, *error, run);
    ctrl.put_XferMode(FileDownload);
    if (options.settings_out) {
      if (auto error = SaveSettings(ctrl, *options.settings_out)) return Refuse(console, *error, run);
    }
    console.Info("Receiving on " + LineDescription(ctrl, options.stdio) + " into " + plan.work_dir + ".");
    return RunTransfer(ctrl, view, line, hub, console, true, run, [&](Line& open_line) {
      return FindSendersProtocol(ctrl, options, open_line, hub, console);
    });
  }
  const ProtocolType protocol = *configured;
  if (IsXModemVariant(protocol) && (!options.name || options.name->empty())) {
    return LateUsageError(console, MissingNameMessage(protocol), "receive", run);
  }

  ReceivePlan plan;
  if (auto error = PlanReceive(options.name, BaseDir(options, ctrl), protocol, &plan)) {
    return Refuse(console, *error, run);
  }
  if (!IsXModemVariant(protocol) && options.name) {
    console.Info("talvex: note: " + std::string(ProtocolName(protocol)) +
                 " senders name their files themselves; NAME is not used, the files go to " + plan.work_dir);
  }
  if (IsXModemVariant(protocol)) {
    if (auto error = RefuseXModemSkip(options, plan)) return Refuse(console, *error, run);
  }
  SetUpReceive(ctrl, options, protocol, plan);
  if (options.settings_out) {
    if (auto error = SaveSettings(ctrl, *options.settings_out)) return Refuse(console, *error, run);
  }

  console.Info(LinePrefix(run) + "Receiving " + (IsXModemVariant(protocol) ? plan.dst_file + " " : std::string()) + "with " +
               std::string(ProtocolName(protocol)) + " on " + LineDescription(ctrl, options.stdio) + " into " +
               plan.work_dir + ".");
  return RunTransfer(ctrl, view, line, hub, console, true, run);
}

}  // namespace talvex::cli
