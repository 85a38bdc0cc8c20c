#pragma once
// Line rates through the kernel's termios2 interface, which takes any rate
// in bits per second rather than one of the fixed Bxxx codes.
//
// This lives in its own translation unit because <asm/termbits.h>, which
// declares termios2, redefines struct termios and the flag macros of the C
// library's <termios.h>: the two headers cannot be included in one file.
#include <cstdint>

namespace talvex::platform {

/// Sets both directions of `fd` to `rate` bits per second (BOTHER). False
/// when the driver refuses the call.
bool SetArbitraryLineRate(int fd, uint32_t rate);

/// The output rate of `fd` in bits per second, whatever code set it; false
/// when it cannot be read.
bool GetLineRate(int fd, uint32_t* rate);

}  // namespace talvex::platform
