#include "cli/port_list.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/options.h"

namespace talvex::cli {

namespace fs = std::filesystem;

namespace {

/// The first line of a sysfs attribute; empty when it cannot be read.
std::string Attribute(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

/// A 8250-family port is real once its UART type is known; the placeholders
/// report type 0 (unknown).
bool HasUart(const fs::path& tty_dir) {
  const std::string type = Attribute(tty_dir / "type");
  return !type.empty() && type != "0";
}

/// The driver of the hardware behind `device_dir`. Newer kernels put a
/// port and a controller device of the serial core ("port", "ctrl") between
/// the tty and the hardware; the driver a user knows sits above them.
std::string DriverOf(const fs::path& device_dir) {
  std::error_code error;
  fs::path dir = fs::canonical(device_dir, error);
  if (error) dir = device_dir;
  for (int depth = 0; depth < 4 && !dir.empty(); ++depth, dir = dir.parent_path()) {
    const std::string driver = fs::read_symlink(dir / "driver", error).filename().string();
    if (!error && driver != "port" && driver != "ctrl") return driver;
  }
  return {};
}

/// Fills the USB attributes from the first USB device above `device_dir`.
void ReadUsb(const fs::path& device_dir, SerialPortInfo* info) {
  std::error_code error;
  fs::path dir = fs::canonical(device_dir, error);
  if (error) return;
  for (int depth = 0; depth < 8 && dir.has_parent_path() && dir != dir.root_path(); ++depth, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", error)) continue;
    info->usb_id = Attribute(dir / "idVendor") + ":" + Attribute(dir / "idProduct");
    info->manufacturer = Attribute(dir / "manufacturer");
    info->product = Attribute(dir / "product");
    info->serial = Attribute(dir / "serial");
    return;
  }
}

std::string Describe(const SerialPortInfo& port) {
  std::string line = port.device;
  if (line.size() < 14) line.resize(14, ' ');
  line += "  " + (port.driver.empty() ? std::string("(driver unknown)") : port.driver);
  if (!port.usb_id.empty()) line += "  USB " + port.usb_id;
  for (const auto* part : {&port.manufacturer, &port.product}) {
    if (!part->empty()) line += " " + *part;
  }
  if (!port.serial.empty()) line += ", serial " + port.serial;
  return line;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& sys_root, const std::string& dev_root) {
  std::vector<SerialPortInfo> ports;
  std::error_code error;
  const fs::path class_dir = fs::path(sys_root) / "class/tty";
  for (const auto& entry : fs::directory_iterator(class_dir, error)) {
    const std::string name = entry.path().filename().string();
    const fs::path device_dir = entry.path() / "device";
    // Consoles, ptys and the like have no device behind them.
    if (!fs::exists(device_dir, error)) continue;
    if (StartsWith(name, "ttyS") && !HasUart(entry.path())) continue;
    SerialPortInfo info;
    info.device = (fs::path(dev_root) / name).string();
    info.driver = DriverOf(device_dir);
    ReadUsb(device_dir, &info);
    ports.push_back(std::move(info));
  }
  // The stable names: links to ../../ttyUSB0 and the like.
  for (const auto& link : fs::directory_iterator(fs::path(dev_root) / "serial/by-id", error)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(link.path(), link_error);
    if (link_error) continue;
    const std::string device = (fs::path(dev_root) / target.filename()).string();
    for (auto& port : ports) {
      if (port.device == device) port.by_id.push_back(link.path().string());
    }
  }
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
  for (auto& port : ports) std::sort(port.by_id.begin(), port.by_id.end());
  return ports;
}

int RunPorts(Console& console) {
  const char* sys_root = std::getenv("TALVEX_SYSFS_ROOT");
  const char* dev_root = std::getenv("TALVEX_DEV_ROOT");
  const auto ports = ListSerialPorts(sys_root != nullptr ? sys_root : "/sys", dev_root != nullptr ? dev_root : "/dev");
  if (ports.empty()) {
    console.Result("No serial devices found (no /dev/ttyUSB*, no /dev/ttyACM*, no /dev/ttyS* with a UART behind it).");
    return kExitOk;
  }
  for (const auto& port : ports) {
    console.Result(Describe(port));
    for (const auto& name : port.by_id) console.Result("    " + name);
  }
  return kExitOk;
}

}  // namespace talvex::cli
