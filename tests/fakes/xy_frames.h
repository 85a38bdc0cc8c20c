#pragma once
// XModem/YModem blocks as a peer puts them on the line, with block checks
// written bit by bit, independent of the code under test.
#include <cstdint>
#include <vector>

namespace talvex::testing {

enum class XYCheck { kCrc, kSum };

/// CRC-16/XMODEM (polynomial 0x1021, initial value 0).
inline uint16_t ReferenceCrc16(const std::vector<uint8_t>& data) {
  uint16_t crc = 0;
  for (const uint8_t byte : data) {
    crc ^= uint16_t(byte << 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

/// The arithmetic checksum, modulo 256.
inline uint8_t ReferenceSum(const std::vector<uint8_t>& data) {
  unsigned sum = 0;
  for (const uint8_t byte : data) sum += byte;
  return uint8_t(sum);
}

/// Header byte, block number, its complement, the data, then the check (the
/// CRC high byte first, or the one checksum byte).
inline std::vector<uint8_t> XYFrame(uint8_t header, uint8_t number, const std::vector<uint8_t>& data,
                                    XYCheck check = XYCheck::kCrc) {
  std::vector<uint8_t> frame(data.size() + 3);
  frame[0] = header;
  frame[1] = number;
  frame[2] = uint8_t(255 - number);
  for (size_t i = 0; i < data.size(); ++i) frame[i + 3] = data[i];
  if (check == XYCheck::kSum) {
    frame.push_back(ReferenceSum(data));
  } else {
    const uint16_t crc = ReferenceCrc16(data);
    frame.push_back(uint8_t(crc >> 8));
    frame.push_back(uint8_t(crc & 0xFF));
  }
  return frame;
}

}  // namespace talvex::testing
