#include "cli/settings.h"

#include <stdexcept>

namespace talvex::cli {

std::optional<PlanError> ConfigureControl(TalvexCtrl& ctrl, const Options& options) {
  if (options.settings_in) {
    try {
      ctrl.ReadProperties(PropertyBag::LoadFromFile(*options.settings_in));
    } catch (const AutomationError& error) {
      return PlanError{kExitFailed, "settings in '" + *options.settings_in + "' hold a value that cannot be used (" +
                                        error.what() + "); fix or remove that line"};
    } catch (const std::exception& error) {
      return PlanError{kExitFailed, "cannot load settings from '" + *options.settings_in + "': " + error.what()};
    }
  }
  const LineOptions& line = options.line;
  if (line.port) ctrl.put_Port(*line.port);
  if (line.baud) ctrl.put_BaudRate(*line.baud);
  if (line.data_bits) ctrl.put_DataBits(*line.data_bits);
  if (line.parity) ctrl.put_Parity(*line.parity);
  if (line.stop_bits) ctrl.put_StopBit(*line.stop_bits);
  if (line.flow) ctrl.put_FlowControl(*line.flow);
  return std::nullopt;
}

std::optional<PlanError> SaveSettings(const TalvexCtrl& ctrl, const std::string& path) {
  try {
    PropertyBag bag;
    ctrl.WriteProperties(bag);
    bag.SaveToFile(path);
  } catch (const std::exception& error) {
    return PlanError{kExitFailed, "cannot save settings to '" + path + "': " + error.what()};
  }
  return std::nullopt;
}

std::string BaseDir(const Options& options, const TalvexCtrl& ctrl) {
  if (options.dir) return *options.dir;
  if (options.settings_in && !ctrl.get_XferWorkDir().empty()) return ctrl.get_XferWorkDir();
  return ".";
}

bool ControlLease::OpenPort(std::string* error) {
  try {
    ctrl_.put_PortOpen(kTrue);
  } catch (const AutomationError& failure) {
    // Parity, stop bits or data bits that do not fit a byte: the options
    // cannot produce them, a settings file can.
    *error = std::string("the line settings cannot be used (") + failure.what() +
             "): check DataBits, Parity and StopBit in the settings file";
  }
  return ctrl_.get_Connected() == kTrue;
}

}  // namespace talvex::cli
