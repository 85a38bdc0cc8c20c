// The settings text file the command loads with --settings: any bytes as the
// file, read through the property bag into a control, then the port opened
// with what was read, as the command does.
#include <unistd.h>

#include <fstream>
#include <string>

#include "cli/settings.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const talvex::testing::TempDir dir;
  const std::string path = dir / "settings.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  talvex::testing::VirtualClock clock;
  talvex::testing::ScriptedLine line{&clock};
  talvex::TalvexCtrl ctrl{talvex::platform::Environment{&clock, line.Opener()}};
  talvex::cli::Options options;
  options.settings_in = path;
  if (talvex::cli::ConfigureControl(ctrl, options)) return 0;  // refused with a message: fine
  // A loaded port name is the user's; the fake device answers any name.
  try {
    ctrl.put_PortOpen(talvex::kTrue);
  } catch (const talvex::AutomationError&) {
    // Settings a port cannot take fail back to the caller, as they should.
  }
  ctrl.put_PortOpen(talvex::kFalse);
  return 0;
}
