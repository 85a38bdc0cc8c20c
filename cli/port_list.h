#pragma once
// `talvex ports`: the serial devices present on this machine, read from
// sysfs. A device counts when the kernel has a driver behind it: every
// /dev/ttyUSB* and /dev/ttyACM*, and of the /dev/ttyS* only those whose UART
// was found (the serial driver registers a few placeholders whatever the
// hardware). USB devices show their vendor, product and serial number, and
// every device the stable names udev gives it under /dev/serial/by-id/.
#include <string>
#include <vector>

#include "cli/console.h"

namespace talvex::cli {

struct SerialPortInfo {
  std::string device;  // /dev/ttyUSB0
  std::string driver;  // ftdi_sio, cdc_acm, serial8250; empty when unknown
  std::string usb_id;  // "0403:6001"; empty for a device not on USB
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::vector<std::string> by_id;  // /dev/serial/by-id/... names that lead to it
};

/// The serial devices under `sys_root` (normally /sys) and `dev_root`
/// (normally /dev), sorted by device name.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& sys_root, const std::string& dev_root);

/// Prints the list, or one line saying there is none. The roots are /sys
/// and /dev, or TALVEX_SYSFS_ROOT and TALVEX_DEV_ROOT when set (a fake tree
/// for tests). Returns the exit status.
int RunPorts(Console& console);

}  // namespace talvex::cli
