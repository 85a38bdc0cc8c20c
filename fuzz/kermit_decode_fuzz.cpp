// Kermit data decoder: an arbitrary received data field with control, 8-bit
// and repeat prefixes, decoded as SaveData does for a "D" packet. The first
// byte picks the negotiated prefixes.
#include "fuzz/kermit_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return talvex::fuzz::FuzzKermitDecode(data, size);
}
