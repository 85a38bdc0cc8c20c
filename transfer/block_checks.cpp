// The block checks: CRC-16/XMODEM computed bit-serially with a yield per byte
// (a 1024-byte block never holds the host's loop), and the table-driven,
// bit-reversed CRC-32 whose table is rebuilt for every check.
#include "transfer/comm_calls.h"

namespace talvex::transfer {

void CommCalls::CRC16(int32_t start_index, int32_t length, bool InCRC) {
  const TransferBuffer& buffer = InCRC ? s_.DataBuffer : s_.TxBuffer;
  int32_t crc = 0;
  s_.CrcValue = 0;
  for (int32_t i = 0; i < length; ++i) {
    s_.Yield();
    crc = RightShift(crc & 0xFFFFFF00, 8) | LeftShift(crc & 0xFF, 8);
    crc ^= buffer[start_index + i];
    crc ^= RightShift(crc & 0xF0, 4);
    crc ^= LeftShift(crc & 0x0F, 12);
    crc ^= LeftShift(crc & 0xFF, 5);
    s_.CrcValue = crc;
  }
  s_.CrcHigh = uint8_t(RightShift(s_.CrcValue, 8) & 0xFF);
  s_.CrcLow = uint8_t(s_.CrcValue & 0xFF);
}

int32_t CommCalls::InitCrc32(int32_t Seed, int32_t Precondition) {
  for (int32_t n = 0; n < 256; ++n) {
    int32_t a = n;
    for (int bit = 0; bit < 8; ++bit) {
      // A logical shift on the signed register: the top bit comes in as 0.
      const int32_t shifted = ((a & ~1) / 2) & 0x7FFFFFFF;
      a = (a & 1) ? (shifted ^ Seed) : shifted;
    }
    s_.Crc32Table[size_t(n)] = a;
  }
  return Precondition;
}

int32_t CommCalls::AddCrc32(int16_t start_index, int16_t length, int32_t Crc32) {
  for (int16_t i = 0; i < length; ++i) {
    const uint8_t b = s_.DataBuffer[start_index + i];
    Crc32 = (((Crc32 & int32_t(0xFFFFFF00)) / 256) & 0x00FFFFFF) ^ s_.Crc32Table[size_t((Crc32 & 0xFF) ^ b)];
  }
  return Crc32;
}

}  // namespace talvex::transfer
