#pragma once
// What a control stands on: a clock and a way to open serial devices. The
// default is the machine's; tests hand a control a virtual clock and a
// scripted device instead.
#include "platform/clock.h"
#include "platform/serial_device.h"

namespace talvex::platform {

struct Environment {
  Clock* clock = &SystemClock::Instance();  // not owned; outlives the control
  DeviceOpener open_device = OpenPosixSerial;
};

}  // namespace talvex::platform
