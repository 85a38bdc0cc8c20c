#include "cli/port_transfer.h"

#include <cstdio>

#include "cli/file_plan.h"
#include "cli/settings.h"
#include "cli/transfer_view.h"

namespace talvex::cli {

namespace {

std::string Plural(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string LineDescription(const TalvexCtrl& ctrl) {
  return ctrl.get_Port() + " at " + std::to_string(ctrl.get_BaudRate()) + " baud";
}

/// Opens the port, runs the transfer the control is set up for, and reports
/// the outcome in one line.
int RunTransfer(TalvexCtrl& ctrl, TransferView& view, StopHub& hub, Console& console) {
  ControlLease lease(ctrl, view);
  if (hub.stop_requested()) return ExitAfterStop(hub);

  std::string open_error;
  if (!lease.OpenPort(&open_error)) {
    view.FlushHeld();  // the control's own sentence, such as "Can not open port COM7."
    if (!open_error.empty()) console.Error("talvex: " + open_error);
    console.Error("Transfer not started: the port did not open.");
    return hub.stop_requested() ? ExitAfterStop(hub) : kExitFailed;
  }

  Outcome outcome;
  {
    ScopedStopTarget stop_target(hub, ctrl);
    if (!hub.stop_requested()) ctrl.put_XferStart(kTrue);
    outcome = view.Finish(hub.stop_requested());
  }
  if (outcome != Outcome::kFinished || !console.quiet()) view.FlushHeld();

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

}  // namespace

int ExitAfterStop(const StopHub& hub) { return 128 + (hub.stop_signal() != 0 ? hub.stop_signal() : 2); }

int Refuse(Console& console, const PlanError& error) {
  console.Error("talvex: " + error.message);
  return error.exit_code;
}

int RunSend(const Options& options, StopHub& hub, Console& console) {
  TalvexCtrl ctrl;
  ViewOptions view_options;
  view_options.verb = "sent";
  TransferView view(console, ctrl, view_options);
  if (auto error = ConfigureControl(ctrl, options)) return Refuse(console, *error);

  const ProtocolType protocol = *options.protocol;
  SendPlan plan;
  if (auto error = PlanSend(options.files, BaseDir(options, ctrl), protocol, true, false, &plan)) {
    return Refuse(console, *error);
  }
  for (const auto& warning : plan.warnings) console.Info("talvex: warning: " + warning);

  ctrl.put_XferProtocol(protocol);
  ctrl.put_XferMode(FileUpload);
  ctrl.put_XferWorkDir(plan.work_dir);
  ctrl.XferClearAllFiles();
  for (const auto& entry : plan.entries) ctrl.XferAddFile(entry);
  if (options.settings_out) {
    if (auto error = SaveSettings(ctrl, *options.settings_out)) return Refuse(console, *error);
  }

  console.Info("Sending " + (plan.entries.size() == 1 ? plan.entries[0] : Plural(plan.entries.size(), "file")) +
               " with " + std::string(ProtocolName(protocol)) + " on " + LineDescription(ctrl) + ".");
  return RunTransfer(ctrl, view, hub, console);
}

int RunReceive(const Options& options, StopHub& hub, Console& console) {
  TalvexCtrl ctrl;
  ViewOptions view_options;
  view_options.verb = "received";
  TransferView view(console, ctrl, view_options);
  if (auto error = ConfigureControl(ctrl, options)) return Refuse(console, *error);

  const ProtocolType protocol = *options.protocol;
  ReceivePlan plan;
  if (auto error = PlanReceive(options.name, BaseDir(options, ctrl), protocol, &plan)) return Refuse(console, *error);
  if (!IsXModemVariant(protocol) && options.name) {
    console.Info("talvex: note: " + std::string(ProtocolName(protocol)) +
                 " senders name their files themselves; NAME is not used, the files go to " + plan.work_dir);
  }

  ctrl.put_XferProtocol(protocol);
  ctrl.put_XferMode(FileDownload);
  ctrl.put_XferWorkDir(plan.work_dir);
  if (IsXModemVariant(protocol)) ctrl.XferSetDstFile(plan.dst_file);
  if (options.settings_out) {
    if (auto error = SaveSettings(ctrl, *options.settings_out)) return Refuse(console, *error);
  }

  console.Info("Receiving " + (IsXModemVariant(protocol) ? plan.dst_file + " " : std::string()) + "with " +
               std::string(ProtocolName(protocol)) + " on " + LineDescription(ctrl) + " into " + plan.work_dir + ".");
  return RunTransfer(ctrl, view, hub, console);
}

}  // namespace talvex::cli
