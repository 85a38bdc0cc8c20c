// Kermit attribute packet reader: an arbitrary "A" packet field, read for
// the size, date, type and disposition of the file it announces.
#include "fuzz/kermit_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return talvex::fuzz::FuzzKermitAttributes(data, size);
}
