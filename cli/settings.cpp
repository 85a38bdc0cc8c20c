#include "cli/settings.h"

#include <cctype>
#include <climits>
#include <initializer_list>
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

std::string Lower(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<long long> Whole(const std::string& text, long long min, long long max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(text);
  if (value < min || value > max) return std::nullopt;
  return value;
}

/// The saved code for one value of a name table: the code itself (the form
/// --save-settings writes) or the word a person writes.
std::optional<std::string> Coded(const std::string& value, std::initializer_list<const char*> words) {
  const std::string lower = Lower(value);
  int code = 0;
  for (const char* word : words) {
    if (lower == word || value == std::to_string(code)) return std::to_string(code);
    ++code;
  }
  return std::nullopt;
}

/// One line in the form the control loads: the saved key and its code. An
/// empty key means the value cannot be used, with `accepted` saying what can.
struct Translated {
  std::string key;
  std::string value;
  std::string accepted;
};

Translated Translate(const std::string& key, const std::string& value) {
  Translated out{key, value, {}};
  std::optional<std::string> coded;
  if (key == "BaudRate") {
    if (Whole(value, 1, INT32_MAX)) return out;
    out.accepted = "a whole number above 0, such as 9600 or 115200";
  } else if (key == "DataBits") {
    // The saved codes are data bits minus 4; a person writes 5 to 8. The
    // two never overlap.
    if (auto n = Whole(value, 0, 8)) {
      out.value = std::to_string(*n >= 5 ? *n - 4 : *n);
      return out;
    }
    out.accepted = "5, 6, 7 or 8 (or the saved codes 0 to 4)";
  } else if (key == "Parity") {
    if ((coded = Coded(value, {"none", "odd", "even", "mark", "space"}))) return out.value = *coded, out;
    out.accepted = "none, odd, even, mark or space (or the saved codes 0 to 4)";
  } else if (key == "StopBit") {
    if ((coded = Coded(value, {"0", "1", "2"}))) return out.value = *coded, out;
    out.accepted = "the saved codes 0 (1 stop bit), 1 (1.5) or 2 (2); or write StopBits=1, 1.5 or 2";
  } else if (key == "StopBits") {
    out.key = "StopBit";
    if (value == "1") return out.value = "0", out;
    if (value == "1.5") return out.value = "1", out;
    if (value == "2") return out.value = "2", out;
    out.accepted = "1, 1.5 or 2";
  } else if (key == "FlowControl") {
    if ((coded = Coded(value, {"none", "xonxoff", "hardware"}))) return out.value = *coded, out;
    out.accepted = "none, xonxoff or hardware (or the saved codes 0 to 2)";
  } else if (key == "XferMode") {
    if ((coded = Coded(value, {"upload", "download"}))) return out.value = *coded, out;
    out.accepted = "upload or download (or the saved codes 0 and 1)";
  } else if (key == "XferProtocol") {
    if (auto n = Whole(value, 0, Kermit)) return out.value = std::to_string(*n), out;
    if (auto protocol = ProtocolFromName(value)) return out.value = std::to_string(int(*protocol)), out;
    out.accepted = ProtocolNameList() + " (or the saved codes 0 to 6)";
  } else if (key == "InputQ" || key == "OutputQ") {
    if (Whole(value, 0, INT32_MAX)) return out;
    out.accepted = "a whole number of bytes, such as 16384";
  } else if (key == "XonChar" || key == "XoffChar") {
    if (Whole(value, 0, 255)) return out;
    out.accepted = "a character code from 0 to 255 (17 is XON, 19 XOFF)";
  } else {
    return out;  // Port and XferWorkDir: any text
  }
  out.key.clear();
  return out;
}

/// Each line on its own, so that a value that cannot be used is reported
/// with the line it came from; the lines that can be used, in the control's
/// own form.
std::optional<PlanError> TranslateEachLine(const PropertyBag& bag, const std::string& path, PropertyBag* saved,
                                           LoadedSettings* loaded) {
  for (const auto& key : bag.Keys()) {
    const std::string where = path + ":" + std::to_string(bag.LineOf(key));
    const std::string value = *bag.Read(key);
    if (!IsSavedKey(key) && key != "StopBits") {
      loaded->warnings.push_back(where + ": '" + key + "' is not a setting; the line is ignored");
      continue;
    }
    const Translated line = Translate(key, value);
    if (line.key.empty()) {
      return PlanError{kExitUsage, where + ": " + key + "=" + value + " cannot be used; " + key + " takes " +
                                       line.accepted + ". Fix or remove that line."};
    }
    saved->Write(line.key, line.value);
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
      PropertyBag saved;
      if (auto error = TranslateEachLine(bag, *options.settings_in, &saved, loaded)) return error;
      ctrl.ReadProperties(saved);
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
  ApplyTransferChoices(ctrl, options.choices);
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
