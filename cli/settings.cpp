#include "cli/settings.h"

#include <stdexcept>

namespace talvex::cli {

namespace {

constexpr const char* kSavedKeys[] = {"BaudRate",    "DataBits", "FlowControl", "InputQ",   "OutputQ",
                                      "Parity",      "Port",     "StopBit",     "XferMode", "XferProtocol",
                                      "XferWorkDir", "XonChar",  "XoffChar"};

bool IsSavedKey(const std::string& key) {
  for (const char* known : kSavedKeys) {
    if (key == known) return true;
  }
  return false;
}

/// Each line on its own through the control, so that a value it cannot take
/// is reported with the line it came from.
std::optional<PlanError> CheckEachLine(const PropertyBag& bag, const std::string& path, LoadedSettings* loaded) {
  for (const auto& key : bag.Keys()) {
    const std::string where = path + ":" + std::to_string(bag.LineOf(key));
    const std::string value = *bag.Read(key);
    if (!IsSavedKey(key)) {
      loaded->warnings.push_back(where + ": '" + key + "' is not a setting; the line is ignored");
      continue;
    }
    PropertyBag single;
    single.Write(key, value);
    TalvexCtrl scratch;
    std::string problem;
    try {
      scratch.ReadProperties(single);
    } catch (const AutomationError& error) {
      problem = error.what();
    }
    if (problem.empty() && key == "XferProtocol" &&
        (scratch.get_XferProtocol() < XModemChecksum || scratch.get_XferProtocol() > Kermit)) {
      problem = "no such protocol; 0 to 6 stand for " + ProtocolNameList();
    }
    if (!problem.empty()) {
      return PlanError{kExitFailed,
                       where + ": " + key + "=" + value + " cannot be used (" + problem + "); fix or remove that line"};
    }
    if (key == "Port") loaded->port = !value.empty();
    if (key == "XferProtocol") loaded->protocol = true;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PlanError> ConfigureControl(TalvexCtrl& ctrl, const Options& options, LoadedSettings* loaded) {
  LoadedSettings ignored;
  if (loaded == nullptr) loaded = &ignored;
  if (options.settings_in) {
    try {
      const PropertyBag bag = PropertyBag::LoadFromFile(*options.settings_in);
      if (auto error = CheckEachLine(bag, *options.settings_in, loaded)) return error;
      ctrl.ReadProperties(bag);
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
  // The command's own choices; they are not among the saved settings.
  ctrl.put_XferPacing(options.pacing);
  ctrl.put_XferBlockLength(options.block_size);
  ctrl.put_XferEscapeControls(options.escape_controls ? kTrue : kFalse);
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
