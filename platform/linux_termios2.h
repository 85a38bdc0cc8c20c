#pragma once
// Line rates through the kernel's termios2 interface, which takes any rate
// in bits per second rather than one of the fixed Bxxx codes.
//
// This lives in its own translation unit because <asm/termbits.h>, which
// declares termios2, redefines struct termios and the flag macros of the C
// library's <termios.h>: the two headers cannot be included in one file.
#include <cstdint>
#include <vector>

namespace talvex::platform {

/// Sets both directions of `fd` to `rate` bits per second (BOTHER). False
/// when the driver refuses the call.
bool SetArbitraryLineRate(int fd, uint32_t rate);

/// The output rate of `fd` in bits per second, whatever code set it; false
/// when it cannot be read.
bool GetLineRate(int fd, uint32_t* rate);

/// Every line setting of `fd` (the rate included, whatever code set it), as
/// an opaque snapshot; false when it cannot be read.
bool SaveLineSettings(int fd, std::vector<uint8_t>* snapshot);

/// Puts back a snapshot taken by SaveLineSettings; false when the driver
/// refuses it.
bool RestoreLineSettings(int fd, const std::vector<uint8_t>& snapshot);

}  // namespace talvex::platform
