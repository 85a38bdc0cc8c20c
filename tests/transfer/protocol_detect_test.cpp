#include "transfer/protocol_detect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/waiting_device.h"

namespace talvex::transfer {
namespace {

using testing::WaitingDevice;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

uint16_t Crc16(const std::vector<uint8_t>& data, size_t from, size_t length) {
  uint16_t crc = 0;
  for (size_t i = from; i < from + length; ++i) {
    crc = uint16_t(crc ^ (uint16_t(data[i]) << 8));
    for (int bit = 0; bit < 8; ++bit) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

/// An XModem/YModem block: SOH or STX, the number, its complement, data
/// and a CRC (or the arithmetic checksum).
std::vector<uint8_t> Block(uint8_t number, size_t size, bool crc = true) {
  std::vector<uint8_t> block = {uint8_t(size == 128 ? 1 : 2), number, uint8_t(255 - number)};
  for (size_t i = 0; i < size; ++i) block.push_back(uint8_t(i * 7 + 3));
  if (crc) {
    const uint16_t value = Crc16(block, 3, size);
    block.push_back(uint8_t(value >> 8));
    block.push_back(uint8_t(value));
  } else {
    unsigned sum = 0;
    for (size_t i = 3; i < block.size(); ++i) sum += block[i];
    block.push_back(uint8_t(sum));
  }
  return block;
}

// Openings as real senders put them on the line (lrzsz's sz leads with
// "rz\r"; G-Kermit's Send-Init), each fed whole and split at every offset:
// a line delivers them in pieces.
TEST(OpeningSnifferTest, RecognisesEachOpeningInAnyPieces) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Opening expected;
    bool crc;
  };
  const Case cases[] = {
      {"sz's ZRQINIT", Bytes("rz\r**\x18" "B00000000000000\r\x8a\x11"), Opening::kZModemHeader, true},
      {"G-Kermit's Send-Init", Bytes("\x01" "9 S~' @-#Y3~*!J*0+++J\"U1@O\r"), Opening::kKermitInit, true},
      {"YModem block 0", Block(0, 128), Opening::kYModemHeader, true},
      {"XModem-CRC block 1", Block(1, 128), Opening::kXModemBlock, true},
      {"XModem checksum block 1", Block(1, 128, false), Opening::kXModemBlock, false},
      {"XModem-1K block 1", Block(1, 1024), Opening::kXModem1KBlock, true},
  };
  for (const auto& c : cases) {
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      SCOPED_TRACE(std::string(c.what) + " split at " + std::to_string(split));
      OpeningSniffer sniffer;
      sniffer.set_crc(c.crc);
      sniffer.Feed(c.bytes.data(), split);
      sniffer.Feed(c.bytes.data() + split, c.bytes.size() - split);
      ASSERT_EQ(sniffer.found(), c.expected);
    }
  }
}

// Fragments of an opening with a bad check are no opening: file data that
// happens to hold "**", ZDLE, "B" must not end a transfer.
TEST(OpeningSnifferTest, IgnoresOpeningsWhoseCheckFails) {
  std::vector<std::vector<uint8_t>> cases = {
      Bytes("**\x18" "B00000000000001\r\n"),          // ZRQINIT with a wrong CRC
      Bytes("\x01" "9 S~' @-#Y3~*!J*0+++J\"U1@P\r"),  // Send-Init with a wrong check
      Bytes("\x01# Y?\r"),                             // an acknowledgement, not a Send-Init
  };
  auto damaged = Block(1, 128);
  damaged[50] ^= 1;
  cases.push_back(damaged);
  auto block_two = Block(2, 128);
  cases.push_back(block_two);  // a later block says nothing about how a transfer opened
  for (const auto& bytes : cases) {
    OpeningSniffer sniffer;
    EXPECT_EQ(sniffer.Feed(bytes.data(), bytes.size()), Opening::kNone);
  }
}

// The watch passes the device's look and wait on: without them every
// event-driven wait for the line became a fixed 10 ms sleep, and every look
// between blocks of a stream waited for a byte. Bytes put back wait first.
TEST(WatchedLineTest, PassesOnTheLookAndTheWaitAndCountsWhatWasPutBack) {
  auto owned = std::make_unique<WaitingDevice>();
  WaitingDevice& device = *owned;
  WatchedLine line(std::move(owned));
  device.waiting = 2;
  uint32_t count = 0;
  ASSERT_TRUE(line.InputQueued(&count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(line.WaitForInput(10, -1));
  EXPECT_EQ(device.waits, std::vector<uint32_t>{10});

  line.PutBack(Bytes("**"));
  ASSERT_TRUE(line.InputQueued(&count));
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(line.WaitForInput(10, -1));
  EXPECT_EQ(device.waits.size(), 1u);  // the bytes put back answer at once
  EXPECT_EQ(device.counts_that_wait, 0);
}

TEST(DescribeBytesTest, NamesControlCharactersAndCutsLongRuns) {
  EXPECT_EQ(DescribeBytes({'C'}, 1), "\"C\"");
  EXPECT_EQ(DescribeBytes({1, 1, 254, 0x80}, 4), "SOH SOH FE 80");
  EXPECT_EQ(DescribeBytes({24, 24, 8}, 20), "... CAN CAN BS (20 bytes)");
  EXPECT_EQ(DescribeBytes({}, 0), "nothing");
}

}  // namespace
}  // namespace talvex::transfer
