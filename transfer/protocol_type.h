#pragma once
// The seven protocol variants a transfer can run. The engines branch on
// them, so they live below the control that the host sets them on.
#include <cstdint>

namespace talvex {

enum ProtocolType : int32_t {
  XModemChecksum = 0,
  XModemCRC = 1,
  XModem1K = 2,
  YModem = 3,
  YModemG = 4,
  ZModem = 5,
  Kermit = 6,
};

constexpr bool IsXModem(ProtocolType protocol) {
  return protocol == XModemChecksum || protocol == XModemCRC || protocol == XModem1K;
}

}  // namespace talvex
