#include "cli/port_transfer.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli/file_plan.h"
#include "cli/settings.h"
#include "cli/transfer_view.h"
#include "platform/serial_device.h"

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
/// policy, XModem padding removed, a variant that took no block.
void ReportReceived(const TalvexCtrl& ctrl, const TransferView& view, Outcome outcome, ProtocolType protocol,
                    Console& console) {
  for (const auto& name : ctrl.get_XferSkippedFiles()) {
    console.Error("talvex: skipped " + name + ": a file of that name is already there (--collision skip)");
  }
  if (ctrl.get_XferPaddingTrimmed() > 0) {
    console.Error("talvex: " + ctrl.get_XferStoredFile().name + ": " +
                  TransferView::PaddingNotice(ctrl.get_XferPaddingTrimmed()));
  }
  if (outcome == Outcome::kAborted && protocol == XModemChecksum && !view.files().empty() && view.total_bytes() == 0) {
    console.Error(NoBlockHint());
  }
}

/// Opens the port, runs the transfer the control is set up for, and reports
/// the outcome in one line.
int RunTransfer(TalvexCtrl& ctrl, TransferView& view, StopHub& hub, Console& console, bool receiving,
                PortRun* run) {
  ControlLease lease(ctrl, view);
  if (hub.stop_requested()) {
    if (run) run->report->message = "Transfer stopped.";
    return ExitAfterStop(hub);
  }
  const std::string label = LinePrefix(run);

  const ProtocolType protocol = ctrl.get_XferProtocol();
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

  Outcome outcome;
  {
    ScopedStopTarget stop_target(hub, ctrl);
    if (!hub.stop_requested()) ctrl.put_XferStart(kTrue);
    outcome = view.Finish(hub.stop_requested());
  }
  if (outcome != Outcome::kFinished || !console.quiet()) view.FlushHeld();
  if (receiving) ReportReceived(ctrl, view, outcome, protocol, console);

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
      char line[256];
      std::snprintf(line, sizeof line, "Transfer finished: %s, %lld bytes in %.2f s%s.",
                    Plural(view.files().size(), "file").c_str(), (long long)view.total_bytes(), seconds, rate);
      console.Result(line);
      break;
    }
    case Outcome::kStopped:
      console.Error("Transfer stopped.");
      break;
    case Outcome::kRefused:
      console.Error("Transfer refused.");
      break;
    case Outcome::kNotAvailable:
    case Outcome::kAborted:
      console.Error("Transfer aborted.");
      break;
  }
  if (hub.stop_requested()) return ExitAfterStop(hub);
  return outcome == Outcome::kFinished ? kExitOk : kExitFailed;
}

/// The line a transfer runs on: a named port opened by the control, or,
/// with --stdio, standard input and output as the caller connected them.
class Line {
 public:
  /// Checks standard input and output for --stdio; false with `error` set
  /// when they cannot carry a transfer. Nothing has been sent then.
  bool Prepare(const Options& options, std::string* error) {
    if (!options.stdio) return true;
    device_ = platform::OpenStdioLine(error);
    if (!device_) return false;
    // A reader that goes away must end the transfer with a message, not
    // kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }

  platform::Environment environment() {
    platform::Environment env;
    if (device_) env.open_device = [this](const std::string&) { return std::move(device_); };
    return env;
  }

 private:
  std::unique_ptr<platform::SerialDevice> device_;
};

/// Settings, then the protocol and the port, which may come from them.
std::optional<int> Configure(TalvexCtrl& ctrl, const Options& options, Console& console, const char* command,
                             ProtocolType* protocol, PortRun* run) {
  LoadedSettings loaded;
  if (auto error = ConfigureControl(ctrl, options, &loaded)) return Refuse(console, *error, run);
  for (const auto& warning : loaded.warnings) console.Error("talvex: warning: " + warning);
  const Command which = options.command;
  if (!options.protocol && !loaded.protocol) {
    return LateUsageError(console, MissingProtocolMessage(which) + " (" + *options.settings_in + " names none)",
                          command, run);
  }
  *protocol = options.protocol ? *options.protocol : ctrl.get_XferProtocol();
  if (!options.stdio && !options.line.port && !loaded.port) {
    return LateUsageError(console, MissingPortMessage(which) + " (" + *options.settings_in + " names none)", command,
                          run);
  }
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
  ProtocolType protocol = XModemChecksum;
  if (auto exit_code = Configure(ctrl, options, console, "send", &protocol, run)) return *exit_code;

  SendPlan plan;
  if (auto error = PlanSend(options.files, BaseDir(options, ctrl), protocol, true, false, &plan)) {
    return Refuse(console, *error, run);
  }
  for (const auto& warning : plan.warnings) console.Error("talvex: warning: " + warning);

  ctrl.put_XferProtocol(protocol);
  ctrl.put_XferMode(FileUpload);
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
  return RunTransfer(ctrl, view, hub, console, false, run);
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
  ProtocolType protocol = XModemChecksum;
  if (auto exit_code = Configure(ctrl, options, console, "receive", &protocol, run)) return *exit_code;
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
  if (IsXModemVariant(protocol) && options.collision == CollisionType::kSkip) {
    // XModem has one file and no way to refuse it: refuse before asking the
    // sender for anything.
    std::error_code ignored;
    const std::string path = plan.work_dir + "/" + plan.dst_file;
    if (std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found) {
      return Refuse(console,
                    PlanError{kExitFailed,
                              "'" + path + "' is already there and --collision skip keeps it; nothing was received"},
                    run);
    }
  }

  ctrl.put_XferProtocol(protocol);
  ctrl.put_XferMode(FileDownload);
  ctrl.put_XferWorkDir(plan.work_dir);
  ctrl.put_XferCollision(options.collision);
  ctrl.put_XferKeepPartial(options.keep_partial ? kTrue : kFalse);
  ctrl.put_XferResume(options.resume ? kTrue : kFalse);
  ctrl.put_XferFileStamps(options.file_stamps ? kTrue : kFalse);
  if (IsXModemVariant(protocol)) ctrl.XferSetDstFile(plan.dst_file);
  if (options.settings_out) {
    if (auto error = SaveSettings(ctrl, *options.settings_out)) return Refuse(console, *error, run);
  }

  console.Info(LinePrefix(run) + "Receiving " + (IsXModemVariant(protocol) ? plan.dst_file + " " : std::string()) + "with " +
               std::string(ProtocolName(protocol)) + " on " + LineDescription(ctrl, options.stdio) + " into " +
               plan.work_dir + ".");
  return RunTransfer(ctrl, view, hub, console, true, run);
}

}  // namespace talvex::cli
