// CRC-16/XMODEM (polynomial 0x1021, MSB first, starting at 0): the block
// check of XModem, YModem and ZModem's CRC-16 frames, and what recognising
// their openings on a line checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace talvex::transfer {

namespace crc16_detail {

// One lookup per byte gives what eight shift-and-xor steps give.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (int n = 0; n < 256; ++n) {
    uint16_t crc = uint16_t(n << 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    table[size_t(n)] = crc;
  }
  return table;
}

inline constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace crc16_detail

/// One byte through the CRC-16 register.
constexpr uint16_t Crc16Step(uint16_t crc, uint8_t b) {
  return uint16_t((crc << 8) ^ crc16_detail::kTable[size_t((crc >> 8) ^ b)]);
}

/// The CRC-16 of `length` bytes.
constexpr uint16_t Crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = Crc16Step(crc, data[i]);
  return crc;
}

}  // namespace talvex::transfer
