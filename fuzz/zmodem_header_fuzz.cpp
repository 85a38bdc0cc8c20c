// ZModem header readers (hex, CRC-16 binary, CRC-32 binary) on arbitrary
// line input: every header the stream holds is read until the line is dry,
// and a header's value is taken as the engines take it.
#include <cstddef>
#include <cstdint>

#include "tests/zmodem/zmodem_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvex::testing::Wire w;
  // The first byte chooses where the stream is split between two reads.
  const size_t split = size > 0 ? data[0] % (size + 1) : 0;
  w.Feed(talvex::testing::Bytes(data, data + size), split);
  for (size_t i = 0; i <= size && !w.Drained(); ++i) {
    if (w.z.GetHeader() >= 0) {
      try {
        w.z.GetLongFromHeader();
      } catch (const talvex::transfer::TransferError&) {
        // A position beyond 2 GB ends a transfer; it must not do more.
      }
    }
  }
  return 0;
}
