// The ZModem data subpacket reader on arbitrary line input: subpackets are
// read until the line is dry, with a CRC-16 or (the first byte odd) a
// CRC-32; DataBuffer must never be left.
#include <cstddef>
#include <cstdint>

#include "tests/zmodem/zmodem_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvex::testing::Wire w;
  const size_t split = size > 0 ? data[0] % (size + 1) : 0;
  w.Feed(talvex::testing::Bytes(data, data + size), split);
  w.z.RxCrc32 = size > 0 && (data[0] & 1) != 0;
  for (size_t i = 0; i <= size && !w.Drained(); ++i) {
    const int16_t result = w.z.GetData();
    if (result >= talvex::zmodem::kGotCRCE && result <= talvex::zmodem::kGotCRCW &&
        w.s.RxDataLen > talvex::zmodem::kMaxSubpacket) {
      __builtin_trap();
    }
  }
  return 0;
}
