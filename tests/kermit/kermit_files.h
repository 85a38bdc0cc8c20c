#pragma once
// File contents that exercise every part of the Kermit data encoding: every
// byte value (control characters, the prefix characters, bytes with bit 7
// set), long runs of one byte (repeat counts, runs longer than one count and
// runs split across the sender's file reads), and random data.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_interop.h"

namespace talvex::testing {

using KermitFile = PeerFile;

/// Every byte value twice, then runs of 1..300 equal bytes of many values,
/// a run across the 4096-byte read boundary, and random bytes; `size` long.
inline std::vector<uint8_t> AwkwardBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(uint8_t(b));
  }
  const uint8_t run_values[] = {'~', '#', '&', 0, 1, 13, 127, 128, 141, 166, 254, 255, 'A', ' '};
  int length = 1;
  for (uint8_t v : run_values) {
    bytes.insert(bytes.end(), size_t(length), v);
    length = std::min(length * 2 + 1, 300);
  }
  if (bytes.size() < 4000) bytes.resize(4000, 'z');
  bytes.insert(bytes.end(), 200, 0x55);  // straddles the sender's first 4096-byte read
  const std::vector<uint8_t> noise = RandomBytes(size > bytes.size() ? size - bytes.size() : 0, seed);
  bytes.insert(bytes.end(), noise.begin(), noise.end());
  bytes.resize(size);
  return bytes;
}

/// A batch: awkward bytes, a one-byte file, text with line ends, random data,
/// and a name with the prefix characters in it.
inline std::vector<KermitFile> KermitBatch() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\r\n\ttab~#&\n";
  return {
      {"awkward.bin", AwkwardBytes(20000, 7)},
      {"one.bin", {0x81}},
      {"text.txt", std::vector<uint8_t>(text.begin(), text.end())},
      {"random.dat", RandomBytes(9000, 11)},
      {"a#b~c&d.bin", RandomBytes(300, 13)},  // prefix characters in a name
  };
}

}  // namespace talvex::testing
