// Kermit packet reader: arbitrary line bytes, normal and extended packets,
// every check type. The first byte picks the check type; the rest arrives on
// the fake device in pieces whose sizes come from the input as well.
#include "fuzz/kermit_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return talvex::fuzz::FuzzKermitPacket(data, size);
}
