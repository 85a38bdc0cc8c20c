/*
 * Tests the XModem/YModem helper routines on a shared transfer state: SUB padding of TxBuffer, the
 * end-of-batch block and abort sequence as single writes, the byte-sum checksum over either
 * buffer, and a block's length without trailing SUB. The fixture's members are built in
 * declaration order, each from the ones before it: clock, scripted line, shared state, comm calls,
 * then XYModem. SetUp opens the scripted port into PortHandle before any test body runs. The last
 * test checks that every per-byte routine yields once per byte, measured on the virtual clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/scripted_port.h"
#include "tests/fakes/virtual_clock.h"
#include "transfer/comm_calls.h"
#include "xymodem/xymodem.h"

namespace talvex::xymodem {
namespace {

// Virtual microseconds each yield advances the clock; the per-byte test multiplies byte counts by
// it.
constexpr int64_t kYieldUs = 10;

class XYModemRoutinesTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock{kYieldUs};
  testing::ScriptedLine line{&clock};
  transfer::SharedState s{platform::Environment{&clock, line.Opener()}};
  transfer::CommCalls comm{s};
  XYModem xy{s, comm};

  void SetUp() override { s.PortHandle = line.Opener()("\\\\.\\/dev/scripted"); }

  // Copies bytes into DataBuffer from index start; the trim tests place block data from index 3.
  void PutData(int start, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) s.DataBuffer[start + int(i)] = bytes[i];
  }
};

TEST_F(XYModemRoutinesTest, PadWritesSubIntoExactlyTheRange) {
  for (int i = 0; i < 20; ++i) s.TxBuffer[i] = 0x55;
  // Pads 10 bytes from index 5, so indexes 5 to 14 turn to SUB while the 0x55 sentinels on both
  // sides show nothing outside the range was written.
  xy.XYPadWithZero(5, 10);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(s.TxBuffer[i], i >= 5 && i < 15 ? kSUB : 0x55) << "index " << i;
  }

  // Zero and negative counts write nothing, so index 0 keeps its sentinel.
  xy.XYPadWithZero(0, 0);
  xy.XYPadWithZero(0, -3);
  EXPECT_EQ(s.TxBuffer[0], 0x55);
}

TEST_F(XYModemRoutinesTest, EndOfBatchBlockGoesOutInOneWrite) {
  for (int i = 0; i < 140; ++i) s.TxBuffer[i] = 0x77;  // leftovers of an earlier block
  xy.SendEmpPacket();
  // SOH, block number 0 and its complement 255, then 128 data bytes and two check bytes, all zero:
  // 133 bytes with none of the 0x77 leftovers.
  std::vector<uint8_t> expected = {kSOH, 0, 255};
  expected.resize(3 + 128 + 2, 0);
  ASSERT_EQ(line.writes.size(), 1u);
  EXPECT_EQ(line.writes[0], expected);
}

// Receivers (ours and lrzsz's) take six CAN in a row for a cancel.
TEST_F(XYModemRoutinesTest, AbortSequenceIsEightCanEightBsInOneWrite) {
  xy.SendAbort();
  ASSERT_EQ(line.writes.size(), 1u);
  std::vector<uint8_t> expected(8, kCAN);
  expected.resize(16, kBS);
  EXPECT_EQ(line.writes[0], expected);
}

TEST_F(XYModemRoutinesTest, CheckSumIsTheByteSumModulo256OverTheChosenBuffer) {
  const std::string digits = "123456789";
  for (size_t i = 0; i < digits.size(); ++i) {
    s.TxBuffer[3 + int(i)] = uint8_t(digits[i]);
    s.DataBuffer[3 + int(i)] = 0xFF;
  }
  // '1' to '9' sum to 477, and 477 mod 256 is 221; kFalse reads TxBuffer.
  EXPECT_EQ(xy.GetCheckSum(3, 9, transfer::kFalse), 221);
  EXPECT_EQ(xy.GetCheckSum(3, 9, 1), 221);  // only -1 selects DataBuffer
  // Nine 0xFF bytes sum to 2295, which is 247 mod 256.
  EXPECT_EQ(xy.GetCheckSum(3, 9, transfer::kTrue), uint8_t(9 * 0xFF));

  for (int i = 0; i < 128; ++i) s.DataBuffer[i] = 0xFF;
  // 128 times 255 is 32640, which is 128 mod 256; an empty range sums to 0.
  EXPECT_EQ(xy.GetCheckSum(0, 128, transfer::kTrue), 128);
  EXPECT_EQ(xy.GetCheckSum(0, 0, transfer::kTrue), 0);
}

struct TrimCase {
  const char* name;
  std::vector<uint8_t> data;  // DataBuffer from index 3
  int16_t virtual_len;
  int16_t expected;
};

class TrimTest : public XYModemRoutinesTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(TrimTest, LengthWithoutTrailingSub) {
  // Whatever lies past the block must not be looked at.
  if (GetParam().virtual_len >= 0) s.DataBuffer[3 + GetParam().virtual_len] = 0x41;
  PutData(3, GetParam().data);
  EXPECT_EQ(xy.XYGetLengthOFNonZeros(GetParam().virtual_len), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, TrimTest,
                         ::testing::Values(TrimCase{"TrailingSubGoes", {'a', 'b', 'c', kSUB, kSUB}, 5, 3},
                                           TrimCase{"SubInsideStays", {'a', kSUB, 'b', kSUB}, 4, 3},
                                           TrimCase{"ZerosAreData", {'a', 0, 0, kSUB}, 4, 3},
                                           TrimCase{"NoPadding", {'a', 'b'}, 2, 2},
                                           TrimCase{"AllSub", {kSUB, kSUB, kSUB}, 3, 0},
                                           TrimCase{"ZeroLength", {}, 0, 0}, TrimCase{"NegativeLength", {}, -4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XYModemRoutinesTest, TrimCoversAFull1KBlock) {
  std::vector<uint8_t> block(1024, kSUB);
  block[0] = 'x';
  block[700] = 'y';
  PutData(3, block);
  // The last non-SUB byte is at index 700, so 701 bytes remain once the 323 trailing SUB are
  // dropped.
  EXPECT_EQ(xy.XYGetLengthOFNonZeros(1024), 701);
}

// The host's loop must keep running inside long blocks: each routine yields
// once per byte it touches.
TEST_F(XYModemRoutinesTest, PerByteRoutinesYieldOncePerByte) {
  struct Case {
    const char* name;
    std::function<void()> run;
    int64_t bytes;
  };
  // An all-SUB block makes the trim scan every one of its 100 bytes.
  PutData(3, std::vector<uint8_t>(100, kSUB));
  const std::vector<Case> cases = {
      {"XYPadWithZero", [&] { xy.XYPadWithZero(3, 100); }, 100},
      {"GetCheckSum", [&] { xy.GetCheckSum(3, 100, transfer::kTrue); }, 100},
      {"XYGetLengthOFNonZeros", [&] { xy.XYGetLengthOFNonZeros(100); }, 100},
  };
  for (const auto& c : cases) {
    const int64_t before = clock.NowUs();
    c.run();
    // For 100 bytes at 10 microseconds a yield, each routine must advance the clock by exactly
    // 1000.
    EXPECT_EQ(clock.NowUs() - before, c.bytes * kYieldUs) << c.name;
  }
}

}  // namespace
}  // namespace talvex::xymodem
