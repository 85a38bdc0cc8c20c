// The block checks: CRC-16/XMODEM and the bit-reversed CRC-32, both through
// lookup tables. Under fixed pacing CRC16 yields once per byte, so that the
// host's loop runs as often as it always has; event-driven, it yields once per
// check, which at table speed is a few microseconds even for a 1K block.
#include "transfer/comm_calls.h"
#include "transfer/crc16.h"

namespace talvex::transfer {

void CommCalls::CRC16(int32_t start_index, int32_t length, bool InCRC) {
  const TransferBuffer& buffer = InCRC ? s_.DataBuffer : s_.TxBuffer;
  const bool yield_per_byte = !s_.EventDriven();
  if (!yield_per_byte && length > 0) s_.Yield();
  uint16_t crc = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (yield_per_byte) s_.Yield();
    crc = Crc16Step(crc, buffer[start_index + i]);
  }
  s_.CrcValue = crc;
  s_.CrcHigh = uint8_t(crc >> 8);
  s_.CrcLow = uint8_t(crc & 0xFF);
}

int32_t CommCalls::InitCrc32(int32_t Seed, int32_t Precondition) {
  // The table depends on the seed alone, and only this call writes it: a
  // table already built for this seed is the one a rebuild would give.
  if (crc32_seed_ == Seed) return Precondition;
  for (int32_t n = 0; n < 256; ++n) {
    int32_t a = n;
    for (int bit = 0; bit < 8; ++bit) {
      // A logical shift on the signed register: the top bit comes in as 0.
      const int32_t shifted = ((a & ~1) / 2) & 0x7FFFFFFF;
      a = (a & 1) ? (shifted ^ Seed) : shifted;
    }
    s_.Crc32Table[size_t(n)] = a;
  }
  crc32_seed_ = Seed;
  return Precondition;
}

int32_t CommCalls::AddCrc32(int16_t start_index, int16_t length, int32_t Crc32) {
  if (length <= 0) return Crc32;
  // The run is checked once; the register shifts as unsigned, its top byte
  // coming in as 0.
  const uint8_t* bytes = s_.DataBuffer.Run(start_index, length);
  const int32_t* table = s_.Crc32Table.data();
  uint32_t crc = uint32_t(Crc32);
  for (int16_t i = 0; i < length; ++i) crc = (crc >> 8) ^ uint32_t(table[(crc ^ bytes[i]) & 0xFF]);
  return int32_t(crc);
}

}  // namespace talvex::transfer
