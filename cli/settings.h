#pragma once
// Settings for a control from the command line: the saved ones first (the 13
// keys of a property bag file), then the line options on top.
#include <optional>
#include <string>

#include "cli/file_plan.h"
#include "cli/options.h"
#include "control/talvex_ctrl.h"

namespace talvex::cli {

/// What a --settings file held, beyond the values the control took.
struct LoadedSettings {
  bool port = false;      // it names a port
  bool protocol = false;  // it names a protocol
  std::vector<std::string> warnings;
};

/// Loads --settings (if given) and applies the line options. A line of the
/// file that the control cannot take is refused with its line number.
std::optional<PlanError> ConfigureControl(TalvexCtrl& ctrl, const Options& options, LoadedSettings* loaded = nullptr);

/// Writes the control's settings to `path`.
std::optional<PlanError> SaveSettings(const TalvexCtrl& ctrl, const std::string& path);

/// The directory that plain names are taken from: --dir, else a work
/// directory loaded with --settings, else the current directory.
std::string BaseDir(const Options& options, const TalvexCtrl& ctrl);

/// Opens the port, and when the control is done with it closes it and
/// disconnects the events. Closing first matters: a control torn down with
/// its port open sends the abort sequence to the peer and raises
/// AbortTransfer, after a transfer that may have finished well.
class ControlLease {
 public:
  ControlLease(TalvexCtrl& ctrl, TalvexEvents& events) : ctrl_(ctrl) { ctrl_.Advise(&events); }
  ~ControlLease() {
    ctrl_.put_PortOpen(kFalse);
    ctrl_.Advise(nullptr);
  }
  ControlLease(const ControlLease&) = delete;
  ControlLease& operator=(const ControlLease&) = delete;

  /// Opens the port; false when it did not, with the control's HasError
  /// or, where the control throws instead, the reason in `error`.
  bool OpenPort(std::string* error);

 private:
  TalvexCtrl& ctrl_;
};

}  // namespace talvex::cli
