/*
 * Tests CommCalls' checksums and integer shifts against known check values, a bit-serial reference
 * and a VirtualClock that counts yields. CRC16 and AddCrc32 read a run of TxBuffer or DataBuffer
 * and leave or return the register, so each test fills a buffer through Put first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fakes/virtual_clock.h"
#include "transfer/comm_calls.h"

namespace talvex::transfer {
namespace {

class BlockChecksTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock;
  SharedState s{platform::Environment{&clock, nullptr}};
  // Built from s, which is declared above it and so is constructed first.
  CommCalls comm{s};

  void Put(TransferBuffer& buffer, int at, const char* text) {
    // Copies the text without its terminating NUL.
    std::memcpy(buffer.Run(at, int(std::strlen(text))), text, std::strlen(text));
  }
};

TEST_F(BlockChecksTest, Crc16MatchesThePublishedCheckValue) {
  Put(s.TxBuffer, 3, "123456789");
  comm.CRC16(3, 9, false);
  EXPECT_EQ(s.CrcValue, 0x31C3);
  EXPECT_EQ(s.CrcHigh, 0x31);
  EXPECT_EQ(s.CrcLow, 0xC3);

  comm.CRC16(3, 0, false);
  EXPECT_EQ(s.CrcValue, 0);
  EXPECT_EQ(s.CrcHigh, 0);
  EXPECT_EQ(s.CrcLow, 0);

  for (int length : {128, 1024}) {
    std::memset(s.DataBuffer.Run(3, length), 0, size_t(length));
    // True selects DataBuffer. A zero register fed only zero bytes never changes, so any length of
    // zeros gives 0.
    comm.CRC16(3, length, true);
    EXPECT_EQ(s.CrcValue, 0) << length;
  }
}

TEST_F(BlockChecksTest, Crc16ReadsTheBufferItIsAskedFor) {
  Put(s.TxBuffer, 0, "123456789");
  Put(s.DataBuffer, 0, "987654321");
  comm.CRC16(0, 9, false);
  const int32_t tx = s.CrcValue;
  comm.CRC16(0, 9, true);
  EXPECT_EQ(tx, 0x31C3);
  EXPECT_NE(s.CrcValue, tx);
}

TEST_F(BlockChecksTest, Crc16YieldsOncePerByte) {
  const int64_t before = clock.NowUs();
  comm.CRC16(0, 1024, false);
  EXPECT_EQ(clock.NowUs() - before, 1024 * 10);  // the virtual clock steps 10 us a yield
}

// The table-driven CRC against the bit-serial steps, over every byte value
// at every position; event-driven it yields once per check.
TEST_F(BlockChecksTest, Crc16TableMatchesTheBitSerialStepsUnderEitherPacing) {
  for (int i = 0; i < 1024; ++i) s.TxBuffer[i] = uint8_t(i * 37 + (i >> 8));
  int32_t expected = 0;
  for (int i = 0; i < 1024; ++i) {
    // Byte-at-a-time steps with no table: swap the register's bytes, fold in the data byte, apply
    // three xors, then mask to 16 bits.
    expected = ((expected >> 8) | ((expected & 0xFF) << 8)) ^ s.TxBuffer[i];
    expected ^= (expected & 0xF0) >> 4;
    expected ^= (expected & 0x0F) << 12;
    expected ^= (expected & 0xFF) << 5;
    expected &= 0xFFFF;
  }
  for (const PacingType pacing : {PacingType::kFixed, PacingType::kEventDriven}) {
    s.Pacing = pacing;
    const int64_t before = clock.NowUs();
    comm.CRC16(0, 1024, false);
    EXPECT_EQ(s.CrcValue, expected);
    EXPECT_EQ(s.CrcHigh, uint8_t(expected >> 8));
    EXPECT_EQ(s.CrcLow, uint8_t(expected));
    // Fixed pacing yields once per byte, giving 10240 us; event-driven pacing yields once per
    // call, giving 10 us.
    EXPECT_EQ(clock.NowUs() - before, pacing == PacingType::kFixed ? 1024 * 10 : 10);
  }
}

TEST_F(BlockChecksTest, Crc32TableFollowsTheSeedItIsGiven) {
  // The table is built once per seed; another seed must still get its own.
  comm.InitCrc32(int32_t(0xEDB88320), -1);
  comm.InitCrc32(int32_t(0x82F63B78), -1);  // CRC-32C
  EXPECT_EQ(s.Crc32Table[1], int32_t(0xF26B8303));
  comm.InitCrc32(int32_t(0xEDB88320), -1);
  EXPECT_EQ(s.Crc32Table[1], 0x77073096);
}

TEST_F(BlockChecksTest, Crc32TableAndRegister) {
  EXPECT_EQ(comm.InitCrc32(int32_t(0xEDB88320), -1), -1);
  EXPECT_EQ(s.Crc32Table[0], 0);
  EXPECT_EQ(s.Crc32Table[1], 0x77073096);
  // Entry 128 has only its top bit set, so only the eighth shift drops a one and XORs in the seed,
  // leaving the seed itself.
  EXPECT_EQ(s.Crc32Table[128], int32_t(0xEDB88320));
  EXPECT_EQ(s.Crc32Table[255], 0x2D02EF8D);

  Put(s.DataBuffer, 0, "123456789");
  EXPECT_EQ(comm.AddCrc32(0, 9, -1), 873187033);  // 0x340BC6D9
  const uint8_t check[] = {0x26, 0x39, 0xF4, 0xCB};
  std::memcpy(s.DataBuffer.Run(9, 4), check, 4);
  // Running the check bytes through after the data must end on the fixed CRC-32 residue, whatever
  // the data.
  EXPECT_EQ(comm.AddCrc32(0, 13, -1), int32_t(0xDEBB20E3));
  EXPECT_EQ(comm.AddCrc32(0, 0, 12345), 12345);
}

TEST(ShiftTest, RightShiftTruncatesTowardZero) {
  struct Case {
    int32_t value, offset, result;
  };
  // Rounds toward zero like division by 2^offset: -3 by 1 gives -1, not -2, and -1 by 8 gives 0.
  // Offsets of 0 or below return the value unchanged.
  for (const Case& c : {Case{0x12345678, 8, 0x123456}, Case{-1, 8, 0}, Case{-3, 1, -1}, Case{-257, 8, -1},
                        Case{-2147483647, 24, -127}, Case{-77, 0, -77}, Case{99, -3, 99}}) {
    EXPECT_EQ(CommCalls::RightShift(c.value, c.offset), c.result) << c.value << " >> " << c.offset;
  }
}

TEST(ShiftTest, LeftShiftFailsWhenADoublingOverflows) {
  EXPECT_EQ(CommCalls::LeftShift(0x7F, 24), 0x7F000000);
  EXPECT_EQ(CommCalls::LeftShift(-1, 31), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(CommCalls::LeftShift(0x12, 8), 0x1200);
  EXPECT_EQ(CommCalls::LeftShift(5, 0), 5);
  // 0x80 << 24 is 2^31 and 0xFFFFFF << 8 is above INT32_MAX, while -1 << 32 is below the minimum
  // that -1 << 31 just reaches.
  for (auto [value, offset] : {std::pair{0x80, 24}, std::pair{0xFFFFFF, 8}, std::pair{-1, 32}}) {
    try {
      CommCalls::LeftShift(value, offset);
      ADD_FAILURE() << value << " << " << offset << " did not overflow";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.code(), AutomationError::kOverflow);
    }
  }
}

}  // namespace
}  // namespace talvex::transfer
