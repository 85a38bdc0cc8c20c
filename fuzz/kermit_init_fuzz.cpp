// Kermit Send-Init parser: an arbitrary init field, as a sender's offer or
// a receiver's answer, then the answer this system would send back. The
// settled values must be ones the packet layer can use.
#include "fuzz/kermit_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return talvex::fuzz::FuzzKermitInit(data, size);
}
