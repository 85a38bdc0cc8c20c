#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/fakes/waiting_device.h"
#include "transfer/comm_calls.h"

namespace talvex::transfer {
namespace {

class BlockIoTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock;
  testing::ScriptedLine line{&clock};
  SharedState s{platform::Environment{&clock, line.Opener()}};
  CommCalls comm{s};
  testing::TempDir dir;

  void SetUp() override { s.PortHandle = line.Opener()("\\\\.\\/dev/scripted"); }
};

TEST_F(BlockIoTest, TxDataWritesPiecesOf1200FromIndexZero) {
  for (int i = 0; i < 2500; ++i) s.TxBuffer[i] = uint8_t(i * 7);
  const int64_t before = clock.NowUs();
  comm.TxData(99, 2500);  // the start index takes no part
  ASSERT_EQ(line.writes.size(), 3u);
  EXPECT_EQ(line.writes[0].size(), 1200u);
  EXPECT_EQ(line.writes[1].size(), 1200u);
  EXPECT_EQ(line.writes[2].size(), 100u);
  EXPECT_EQ(line.writes[1][0], uint8_t(1200 * 7));
  EXPECT_EQ(line.writes[2][0], uint8_t(2400 * 7));
  EXPECT_EQ(clock.NowUs() - before, 3 * (10 + 1000));  // a yield and a 1 ms pause a piece
}

TEST_F(BlockIoTest, EventDrivenPacingKeepsThePiecesAndTheYieldsButTakesNoPause) {
  s.Pacing = PacingType::kEventDriven;
  s.FileHandle = platform::File::Create(dir / "out");
  ASSERT_TRUE(s.FileHandle);
  const int64_t before = clock.NowUs();
  comm.TxData(0, 2500);
  comm.GoodWriteFile(3, 2500);
  line.Queue(std::vector<uint8_t>(100, 1));
  comm.ReadData(100);
  EXPECT_EQ(line.writes.size(), 3u);
  EXPECT_EQ(clock.NowUs() - before, 7 * 10);  // a yield a piece, nothing else
}

// The wait for the rest of a packet never outlasts the time its missing
// bytes take on the line, nor 10 ms; there is none when they are there
// already, when the rate is unknown, or under fixed pacing, and a wait too
// short to matter is left to the device's poll. A line seen to hand bytes on
// faster than its rate is never waited for again in that transfer.
TEST_F(BlockIoTest, WaitForBytesSleepsOnlyWhileTheMissingBytesAreOnTheLine) {
  struct Case {
    const char* name;
    PacingType pacing;
    int32_t baud;
    size_t queued;
    int64_t bytes_per_second;       // how fast the rest comes; 0: not at all
    size_t piece;                   // and in pieces of how many bytes, each as soon as it is due
    std::vector<int64_t> waits_us;  // of waits for as many bytes, one after another
    std::vector<size_t> bursts;     // the waits whose first millisecond brings 300 bytes at once
  };
  constexpr int32_t kPacket = 1029;
  const Case cases[] = {
      {"89 ms of line: the longest wait, 10 ms",
       PacingType::kEventDriven,
       115200,
       0,
       0,
       1,
       {10'000, 10'000, 10'000, 10'000},
       {}},
      {"29 bytes: 2.5 ms", PacingType::kEventDriven, 115200, 1000, 0, 1, {2'000, 2'000, 2'000, 2'000}, {}},
      {"19 bytes: 1.6 ms, for the poll", PacingType::kEventDriven, 115200, 1010, 0, 1, {0, 0, 0, 0}, {}},
      {"all there", PacingType::kEventDriven, 115200, size_t(kPacket), 0, 1, {0, 0, 0, 0}, {}},
      {"rate unknown", PacingType::kEventDriven, 0, 0, 0, 1, {0, 0, 0, 0}, {}},
      {"fixed pacing", PacingType::kFixed, 115200, 0, 0, 1, {0, 0, 0, 0}, {}},
      {"at the line's rate", PacingType::kEventDriven, 115200, 0, 11'520, 1, {10'000, 10'000, 10'000, 10'000}, {}},
      {"at its rate in a USB adapter's packets",
       PacingType::kEventDriven,
       115200,
       0,
       11'520,
       62,
       {10'000, 10'000, 10'000, 10'000},
       {}},
      {"ten times faster than its rate", PacingType::kEventDriven, 115200, 0, 115'200, 1, {1'000, 1'000, 1'000, 0}, {}},
      {"a fast line, short blocks",
       PacingType::kEventDriven,
       115200,
       1029 - 133,
       1'000'000,
       1,
       {1'000, 1'000, 1'000, 0},
       {}},
      {"at its rate, with bursts after hold-ups",
       PacingType::kEventDriven,
       115200,
       0,
       11'520,
       1,
       {1'000, 1'000, 10'000, 1'000, 10'000},
       {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Pacing = c.pacing;
    s.SetLineRate(c.baud);
    for (size_t wait = 0; wait < c.waits_us.size(); ++wait) {
      const int64_t expected_us = c.waits_us[wait];
      const bool burst = std::find(c.bursts.begin(), c.bursts.end(), wait) != c.bursts.end();
      line.to_control.clear();
      line.Queue(std::vector<uint8_t>(c.queued, 0x42));
      const int64_t before = clock.NowUs();
      line.on_poll = [&](testing::ScriptedLine& l) {
        const int64_t bytes = (clock.NowUs() - before) * c.bytes_per_second;
        const size_t pieces = size_t((bytes + int64_t(c.piece) * 1'000'000 - 1) / (int64_t(c.piece) * 1'000'000));
        const size_t due = c.queued + std::max<size_t>(pieces * c.piece, burst && clock.NowUs() > before ? 300 : 0);
        while (l.to_control.size() < std::min(due, size_t(kPacket))) l.Queue(uint8_t(0x42));
      };
      s.WaitForBytes(kPacket);
      EXPECT_EQ(clock.NowUs() - before, expected_us);
    }
    line.on_poll = nullptr;
  }
}

// Event-driven, a wait that only the peer's bytes, a stop or the time-out
// can end asks the device for up to a second, and no longer than until the
// time-out is due; one that watches the clock keeps its own bound unless our
// bytes are still on their way. The device wakes at a byte or a stop either
// way: a long bound costs no answer any time.
TEST(WaitForPeerTest, LastsUntilTheTimeOutWhileAWaitForTheLineKeepsItsBound) {
  testing::VirtualClock clock;
  SharedState s{platform::Environment{&clock, nullptr}};
  auto owned = std::make_unique<testing::WaitingDevice>();
  testing::WaitingDevice& device = *owned;
  s.PortHandle = std::move(owned);
  s.Pacing = PacingType::kEventDriven;
  s.WaitForLine(10);
  s.WaitForPeer(10);
  platform::Timer time_out(clock, 5000, [] {});
  time_out.SetEnabled(true);
  clock.Advance(4'700'000);
  s.WaitForPeer(10);
  s.SetLineRate(1200);
  s.NoteSent(1029);  // 8.6 s on the line
  s.WaitForLine(10);
  clock.Advance(300'000);
  s.WaitForPeer(10);  // the time-out is due: the yield after the shortest wait runs it
  EXPECT_EQ(device.waits, (std::vector<uint32_t>{10, 1000, 300, 300, 10}));

  s.Pacing = PacingType::kFixed;
  const int64_t before = clock.NowUs();
  s.WaitForPeer(10);
  EXPECT_EQ(device.waits.size(), 5u);  // the Parts' pacing sleeps as before
  EXPECT_EQ(clock.NowUs() - before, 10'000);
}

TEST_F(BlockIoTest, ZeroLengthRunsDoNothing) {
  const int64_t before = clock.NowUs();
  comm.TxData(0, 0);
  comm.ReadData(0);
  comm.GoodWriteFile(3, 0);
  EXPECT_EQ(comm.GoodReadFile(3, 0, kFalse), 0);
  EXPECT_TRUE(line.writes.empty());
  EXPECT_EQ(clock.NowUs(), before);
}

TEST_F(BlockIoTest, ReadDataFillsRxBufferAndKeepsWhatItDidNotRefill) {
  s.RxBuffer[2] = 0xEE;
  line.Queue({1, 2});
  comm.ReadData(3);  // one byte short: the third keeps its earlier contents
  EXPECT_EQ(s.RxBuffer[0], 1);
  EXPECT_EQ(s.RxBuffer[1], 2);
  EXPECT_EQ(s.RxBuffer[2], 0xEE);
}

TEST_F(BlockIoTest, ReadDataLargerThanTheBufferLeavesTheRestWaiting) {
  line.Queue(std::vector<uint8_t>(TransferBuffer::kSize + 500, 0x42));
  comm.ReadData(TransferBuffer::kSize + 500);
  EXPECT_EQ(line.to_control.size(), 500u);
  EXPECT_EQ(s.RxBuffer[TransferBuffer::kSize - 1], 0x42);
}

TEST_F(BlockIoTest, GoodReadFileStopsAtTheEndOfTheFile) {
  dir.Write("f", std::vector<uint8_t>(1124, 0x61));
  s.FileHandle = platform::File::OpenForRead(dir / "f");
  ASSERT_TRUE(s.FileHandle);
  EXPECT_EQ(comm.GoodReadFile(3, 1024, kFalse), 1024);
  s.TxBuffer[103] = 0xEE;
  EXPECT_EQ(comm.GoodReadFile(3, 1024, kFalse), 100);
  EXPECT_EQ(s.TxBuffer[102], 0x61);
  EXPECT_EQ(s.TxBuffer[103], 0xEE);
  EXPECT_EQ(comm.GoodReadFile(3, 1024, kTrue), 0);
}

TEST_F(BlockIoTest, GoodWriteFileWritesDataBufferRuns) {
  s.FileHandle = platform::File::Create(dir / "out");
  ASSERT_TRUE(s.FileHandle);
  for (int i = 0; i < 3000; ++i) s.DataBuffer[3 + i] = uint8_t(i);
  comm.GoodWriteFile(3, 1200);
  comm.GoodWriteFile(3 + 1200, 1800);
  s.FileHandle.reset();
  const auto bytes = dir.Read("out");
  ASSERT_EQ(bytes.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(bytes[size_t(i)], uint8_t(i)) << i;
}

TEST_F(BlockIoTest, RunsOutsideABufferAreErrorsNotWrites) {
  EXPECT_THROW(comm.GoodWriteFile(8000, 194), AutomationError);
  EXPECT_THROW(comm.GoodReadFile(-1, 10, kTrue), AutomationError);
  EXPECT_THROW(comm.CRC16(8190, 10, true), AutomationError);
  EXPECT_THROW(s.TxBuffer[8193], AutomationError);
  EXPECT_NO_THROW(s.TxBuffer.Run(8192, 1));
}

}  // namespace
}  // namespace talvex::transfer

namespace talvex::transfer {
namespace {

TEST_F(BlockIoTest, AFileThatCannotTakeTheBytesIsAnErrorNotASilentHole) {
  std::filesystem::create_symlink("/dev/full", dir / "full");
  s.FileHandle = platform::File::Create(dir / "full");
  ASSERT_TRUE(s.FileHandle);
  s.CurrFileName = "full";
  try {
    comm.GoodWriteFile(3, 100);
    FAIL() << "a write to a full device went unnoticed";
  } catch (const TransferError& e) {
    EXPECT_STREQ(e.what(), "Can not write file full.");
  }
}

}  // namespace
}  // namespace talvex::transfer
