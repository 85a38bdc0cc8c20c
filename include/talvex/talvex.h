#pragma once
// Talvex's public API in one include: the control (talvex::TalvexCtrl) with
// its events, enumerations, settings and message loop, and the virtual
// null-modem cable that lets a host try transfers without a serial port.
//
//   #include <talvex/talvex.h>
//
// works inside this source tree and against an installed copy alike; link
// the CMake target talvex::core, or use pkg-config's talvex.
#include "control/talvex_ctrl.h"
#include "platform/null_modem.h"
