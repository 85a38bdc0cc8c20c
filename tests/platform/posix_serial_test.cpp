#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "platform/linux_termios2.h"
#include "platform/serial_device.h"
#include "tests/fakes/pty_pair.h"
#include "tests/fakes/temp_dir.h"

namespace talvex::platform {
namespace {

using std::chrono::milliseconds;
using Stopwatch = std::chrono::steady_clock;

// What the control sets at open: all five time-outs 30 ms.
constexpr CommTimeouts kControlTimeouts{30, 30, 30, 30, 30};

int64_t MsSince(Stopwatch::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Stopwatch::now() - start).count();
}

termios SlaveTermios(const testing::PtyPair& pty) {
  termios tio{};
  EXPECT_EQ(tcgetattr(pty.slave(), &tio), 0);
  return tio;
}

std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(DevicePathForTest, MapsPortNames) {
  struct Case {
    const char* port;
    const char* path;
  } cases[] = {
      {"\\\\.\\COM1", "/dev/ttyS0"},
      {"\\\\.\\COM12", "/dev/ttyS11"},
      {"\\\\.\\com3", "/dev/ttyS2"},
      {"\\\\.\\/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"\\\\.\\/dev/pts/7", "/dev/pts/7"},
      {"\\\\.\\COM0", ""},
      {"\\\\.\\COM01", ""},
      {"\\\\.\\COM", ""},
      {"\\\\.\\COM1x", ""},
      {"\\\\.\\LPT1", ""},
      {"\\\\.\\ttyS0", ""},
      {"\\\\.\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePathFor(c.port), c.path) << c.port;
}

TEST(OpenPosixSerialTest, RefusesWhatIsNoTerminal) {
  testing::TempDir dir;
  dir.Write("plain", {1, 2, 3});
  for (const std::string& port :
       {std::string("\\\\.\\LPT1"), std::string("\\\\.\\/dev/no-such-device"), std::string("\\\\.\\/dev/null"),
        "\\\\.\\" + (dir / "plain"), "\\\\.\\" + dir.path()}) {
    EXPECT_EQ(OpenPosixSerial(port), nullptr) << port;
  }
}

class PosixSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = OpenPosixSerial(pty.DevicePath());
    ASSERT_NE(port, nullptr);
    DCB dcb;
    dcb.BaudRate = 19200;
    ASSERT_TRUE(port->SetCommState(dcb));
    ASSERT_TRUE(port->SetCommTimeouts(kControlTimeouts));
  }

  uint32_t Waiting() {
    ComStat stat;
    uint32_t errors = 99;
    EXPECT_TRUE(port->ClearCommError(&errors, &stat));
    EXPECT_EQ(errors, 0u);
    return stat.cbInQue;
  }

  // Polls until `count` bytes wait in the receive queue (the pty moves
  // input to the line discipline asynchronously).
  bool WaitForQueued(uint32_t count) {
    const auto start = Stopwatch::now();
    while (MsSince(start) < 1000) {
      if (Waiting() >= count) return true;
    }
    return false;
  }

  testing::PtyPair pty;
  std::unique_ptr<SerialDevice> port;
};

TEST_F(PosixSerialTest, IsExclusiveUntilClosed) {
  EXPECT_EQ(OpenPosixSerial(pty.DevicePath()), nullptr);
  port.reset();
  EXPECT_NE(OpenPosixSerial(pty.DevicePath()), nullptr);
}

// The control keeps every flow bit that GetCommState reports, so a tty's
// terminal defaults (XON/XOFF, echo) must be gone before it asks.
TEST(PosixSerialStateTest, OpensRawWithoutFlowControl) {
  testing::PtyPair pty;
  ASSERT_TRUE(SlaveTermios(pty).c_iflag & IXON);  // as every fresh tty starts
  auto port = OpenPosixSerial(pty.DevicePath());
  ASSERT_NE(port, nullptr);
  DCB dcb;
  ASSERT_TRUE(port->GetCommState(dcb));
  EXPECT_EQ(dcb.Flags, kDcbBinary);
  const termios tio = SlaveTermios(pty);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);

  pty.Send({'h', 'i', '\r'});
  EXPECT_TRUE(pty.Receive(1, milliseconds(50)).empty());  // no echo to the peer
}

TEST(PosixSerialStateTest, ConfiguresARawLineAndReadsItBack) {
  struct Case {
    uint32_t rate;
    speed_t code;
    uint8_t stop_bits;
    uint32_t flags;
    uint8_t xon, xoff;
    bool cstopb, crtscts, ixon, ixoff;
  } cases[] = {
      {9600, B9600, 0, kDcbBinary, 17, 19, false, false, false, false},
      {115200, B115200, 2, kDcbBinary | kDcbOutX | kDcbInX, 0x05, 0x06, true, false, true, true},
      {19200, B19200, 0, kDcbBinary | kDcbOutX, 17, 19, false, false, true, false},
      {57600, B57600, 0, kDcbBinary | kDcbOutxCtsFlow | kDcbRtsHandshake, 17, 19, false, true, false, false},
      {38400, B38400, 0, kDcbBinary | kDcbRtsHandshake, 17, 19, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    testing::PtyPair pty;
    auto port = OpenPosixSerial(pty.DevicePath());
    ASSERT_NE(port, nullptr);
    DCB dcb;
    ASSERT_TRUE(port->GetCommState(dcb));
    dcb.BaudRate = c.rate;
    dcb.StopBits = c.stop_bits;
    dcb.Flags = c.flags;
    dcb.XonChar = c.xon;
    dcb.XoffChar = c.xoff;
    dcb.XonLim = dcb.XoffLim = 3277;
    ASSERT_TRUE(port->SetCommState(dcb));

    const termios tio = SlaveTermios(pty);
    EXPECT_EQ(cfgetospeed(&tio), c.code);
    EXPECT_EQ(cfgetispeed(&tio), c.code);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(tio.c_cflag & PARENB);
    EXPECT_EQ(bool(tio.c_cflag & CSTOPB), c.cstopb);
    EXPECT_EQ(bool(tio.c_cflag & CRTSCTS), c.crtscts);
    EXPECT_EQ(bool(tio.c_iflag & IXON), c.ixon);
    EXPECT_EQ(bool(tio.c_iflag & IXOFF), c.ixoff);
    EXPECT_EQ(tio.c_cc[VSTART], c.xon);
    EXPECT_EQ(tio.c_cc[VSTOP], c.xoff);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    DCB back;
    ASSERT_TRUE(port->GetCommState(back));
    EXPECT_EQ(back.BaudRate, c.rate);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, 0);
    EXPECT_EQ(back.StopBits, c.stop_bits);
    EXPECT_EQ(back.Flags, c.crtscts ? c.flags | kDcbOutxCtsFlow | kDcbRtsHandshake : c.flags);
    EXPECT_EQ(back.XonChar, c.xon);
    EXPECT_EQ(back.XoffChar, c.xoff);
    EXPECT_EQ(back.XonLim, 3277);
  }
}

TEST_F(PosixSerialTest, TakesARateWithoutAStandardCode) {
  DCB dcb;
  dcb.BaudRate = 250000;
  if (!port->SetCommState(dcb)) GTEST_SKIP() << "this kernel keeps no arbitrary rate on a pty";
  uint32_t rate = 0;
  ASSERT_TRUE(GetLineRate(pty.slave(), &rate));
  EXPECT_EQ(rate, 250000u);
  DCB back;
  ASSERT_TRUE(port->GetCommState(back));
  EXPECT_EQ(back.BaudRate, 250000u);
}

// A refused setting fails SetCommState and leaves the line as it was; a pty
// keeps 8 data bits and no parity whatever it is told, so only the read-back
// can tell that those were not taken.
TEST_F(PosixSerialTest, RefusesWhatTheLineCannotDo) {
  struct Case {
    const char* what;
    void (*change)(DCB&);
  } cases[] = {
      {"7 data bits on a pty", [](DCB& d) { d.ByteSize = 7; }},
      {"5 data bits on a pty", [](DCB& d) { d.ByteSize = 5; }},
      {"odd parity on a pty", [](DCB& d) { d.Parity = 1; }},
      {"even parity on a pty", [](DCB& d) { d.Parity = 2; }},
      {"mark parity on a pty", [](DCB& d) { d.Parity = 3; }},
      {"space parity on a pty", [](DCB& d) { d.Parity = 4; }},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
      {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = 1; }},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
      {"parity 5", [](DCB& d) { d.Parity = 5; }},
      {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
      {"Xon/Xoff with one character for both",
       [](DCB& d) {
         d.Flags |= kDcbOutX | kDcbInX;
         d.XoffChar = d.XonChar;
       }},
  };
  const termios before = SlaveTermios(pty);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DCB dcb;
    ASSERT_TRUE(port->GetCommState(dcb));
    dcb.BaudRate = 115200;  // would show if a refused call left part of itself behind
    c.change(dcb);
    EXPECT_FALSE(port->SetCommState(dcb));
    const termios after = SlaveTermios(pty);
    EXPECT_EQ(cfgetospeed(&after), B19200);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
}

TEST_F(PosixSerialTest, MovesEveryByteValueUnchangedBothWays) {
  const std::vector<uint8_t> all = AllByteValues();  // CR, LF, ^C, ^D, XON, XOFF, DEL among them
  uint32_t written = 0;
  ASSERT_TRUE(port->WriteFile(all.data(), uint32_t(all.size()), &written));
  EXPECT_EQ(written, all.size());
  EXPECT_EQ(pty.Receive(all.size() + 1, milliseconds(50)), all);  // and nothing more

  pty.Send(all);
  std::vector<uint8_t> got(all.size());
  uint32_t read = 0;
  ASSERT_TRUE(port->ReadFile(got.data(), uint32_t(got.size()), &read));
  EXPECT_EQ(read, all.size());
  EXPECT_EQ(got, all);
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(PosixSerialTest, ReadEndsOnTheTotalTimeOut) {
  uint8_t buffer[10];
  uint32_t read = 99;
  const auto start = Stopwatch::now();
  EXPECT_TRUE(port->ReadFile(buffer, 10, &read));
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(read, 0u);
  EXPECT_GE(elapsed, 325);  // 30 * 10 + 30
  EXPECT_LT(elapsed, 600);
}

TEST_F(PosixSerialTest, ReadEndsWhenTheIntervalPassesAfterABurst) {
  pty.Send({1, 2, 3});
  uint8_t buffer[100];
  uint32_t read = 0;
  const auto start = Stopwatch::now();
  EXPECT_TRUE(port->ReadFile(buffer, 100, &read));
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(read, 3u);
  EXPECT_GE(elapsed, 25);
  EXPECT_LT(elapsed, 500);  // the total time-out would be 3030 ms
}

TEST_F(PosixSerialTest, IntervalCountsFromTheLastByte) {
  // Bytes 10 ms apart: each gap is within a 150 ms interval (wide enough for
  // a loaded machine's late wake-ups) although the whole run takes longer
  // than one interval.
  ASSERT_TRUE(port->SetCommTimeouts({150, 0, 0, 30, 30}));
  std::thread peer([&] {
    for (uint8_t i = 0; i < 25; ++i) {
      pty.Send({i});
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  uint8_t buffer[25];
  uint32_t read = 0;
  EXPECT_TRUE(port->ReadFile(buffer, 25, &read));
  peer.join();
  EXPECT_EQ(read, 25u);
}

TEST_F(PosixSerialTest, ReadOfWhatIsWaitingReturnsAtOnce) {
  pty.Send({1, 2, 3, 4, 5});
  ASSERT_TRUE(WaitForQueued(5));
  uint8_t buffer[5];
  uint32_t read = 0;
  const auto start = Stopwatch::now();
  EXPECT_TRUE(port->ReadFile(buffer, 5, &read));
  EXPECT_EQ(read, 5u);
  EXPECT_LT(MsSince(start), 20);
}

TEST_F(PosixSerialTest, ClearCommErrorCountsWaitingBytesAndBarelyWaitsWhenEmpty) {
  const auto start = Stopwatch::now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Waiting(), 0u);
  const int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 8);  // about 1 ms each: a polling loop does not spin
  EXPECT_LT(elapsed, 200);

  pty.Send({'a', 'b', 'c', 'd', 'e'});
  ASSERT_TRUE(WaitForQueued(5));
  EXPECT_EQ(Waiting(), 5u);
}

TEST_F(PosixSerialTest, WaitForInputEndsWhenAByteArrivesOrItsBoundPasses) {
  auto start = Stopwatch::now();
  EXPECT_TRUE(port->WaitForInput(30, -1));
  EXPECT_GE(MsSince(start), 25);  // nothing came: the whole bound, no spinning

  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.Send({'x'});
  });
  start = Stopwatch::now();
  EXPECT_TRUE(port->WaitForInput(5000, -1));
  late.join();
  EXPECT_LT(MsSince(start), 2500);  // woken by the byte, not by the bound
  EXPECT_EQ(Waiting(), 1u);

  start = Stopwatch::now();
  EXPECT_TRUE(port->WaitForInput(5000, -1));  // a byte already waiting: at once
  EXPECT_LT(MsSince(start), 100);

  uint8_t byte = 0;
  uint32_t read = 0;
  ASSERT_TRUE(port->ReadFile(&byte, 1, &read));
  pty.CloseMaster();
  start = Stopwatch::now();
  EXPECT_FALSE(port->WaitForInput(5000, -1));
  EXPECT_LT(MsSince(start), 2500);  // a line that hung up: the caller sleeps instead
  EXPECT_NE(port->LineLost(), "");  // and is told why at its next look
}

TEST_F(PosixSerialTest, WaitForInputEndsWhenTheWakeDescriptorPollsReadable) {
  const int wake = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::thread poster([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t one = 1;
    EXPECT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
  });
  const auto start = Stopwatch::now();
  EXPECT_TRUE(port->WaitForInput(5000, wake));
  poster.join();
  EXPECT_LT(MsSince(start), 2500);  // woken by the descriptor, not by the bound
  EXPECT_EQ(Waiting(), 0u);
  close(wake);
}

TEST_F(PosixSerialTest, PurgeRxClearDiscardsWaitingBytes) {
  pty.Send({1, 2, 3, 4});
  ASSERT_TRUE(WaitForQueued(4));
  EXPECT_TRUE(port->PurgeComm(kPurgeRxClear));
  EXPECT_EQ(Waiting(), 0u);
  uint8_t buffer[4];
  uint32_t read = 99;
  EXPECT_TRUE(port->ReadFile(buffer, 4, &read));
  EXPECT_EQ(read, 0u);
}

// What a sender queued and then gave up (a ZModem restart) must not reach
// the line after the purge.
TEST_F(PosixSerialTest, PurgeTxClearDropsWhatWaitsToBeSent) {
  ASSERT_TRUE(port->SetCommTimeouts({30, 30, 30, 0, 100}));
  const std::vector<uint8_t> queued(16 * 1024, 'x');
  uint32_t written = 0;
  ASSERT_TRUE(port->WriteFile(queued.data(), uint32_t(queued.size()), &written));
  ASSERT_GT(written, 8 * 1024u);
  EXPECT_TRUE(port->PurgeComm(kPurgeTxAbort | kPurgeTxClear));
  const uint8_t marker = '!';
  uint32_t marker_written = 0;
  ASSERT_TRUE(port->WriteFile(&marker, 1, &marker_written));
  // The far end may already hold a few kilobytes of its own; the rest is gone.
  const std::vector<uint8_t> got = pty.Receive(queued.size() + 1, milliseconds(300));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '!');
  EXPECT_LT(got.size(), written / 2);
}

TEST_F(PosixSerialTest, WriteEndsOnItsTimeOutWhenNobodyReads) {
  ASSERT_TRUE(port->SetCommTimeouts({30, 30, 30, 0, 100}));
  const std::vector<uint8_t> lots(1 << 20, 'x');
  uint32_t written = 0;
  const auto start = Stopwatch::now();
  EXPECT_TRUE(port->WriteFile(lots.data(), uint32_t(lots.size()), &written));
  const int64_t elapsed = MsSince(start);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, lots.size());
  EXPECT_GE(elapsed, 95);
  EXPECT_LT(elapsed, 600);
}

TEST_F(PosixSerialTest, XonXoffCharactersHoldAndReleaseOutput) {
  DCB dcb;
  ASSERT_TRUE(port->GetCommState(dcb));
  dcb.Flags |= kDcbOutX | kDcbInX;
  dcb.XonChar = 0x05;
  dcb.XoffChar = 0x06;
  ASSERT_TRUE(port->SetCommState(dcb));
  ASSERT_TRUE(port->SetCommTimeouts({30, 30, 30, 0, 100}));

  pty.Send({0x13, 0x06});  // the usual XOFF is data now; the configured one stops us
  ASSERT_TRUE(WaitForQueued(1));
  const uint8_t text[] = {'a', 'b', 'c'};
  uint32_t written = 99;
  EXPECT_TRUE(port->WriteFile(text, 3, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(pty.Receive(1, milliseconds(50)).empty());

  pty.Send({0x05});
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(port->WriteFile(text, 3, &written));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(pty.Receive(3), std::vector<uint8_t>({'a', 'b', 'c'}));
  EXPECT_EQ(Waiting(), 1u);  // only 0x13 arrived as data
}

TEST_F(PosixSerialTest, HungUpLineAnswersEmptyAndQuickly) {
  pty.CloseMaster();
  uint8_t buffer[10] = {};
  uint32_t count = 99;
  auto start = Stopwatch::now();
  port->ReadFile(buffer, 10, &count);
  EXPECT_EQ(count, 0u);
  port->WriteFile(buffer, 10, &count);
  EXPECT_LT(MsSince(start), 100);  // no waiting out the 330 ms time-outs

  // Each call pauses a little, so a loop that polls a dead line does not spin.
  start = Stopwatch::now();
  for (int i = 0; i < 20; ++i) {
    uint32_t errors = 0;
    ComStat stat;
    stat.cbInQue = 99;
    port->ClearCommError(&errors, &stat);
    EXPECT_EQ(stat.cbInQue, 0u);
    port->ReadFile(buffer, 10, &count);
    EXPECT_EQ(count, 0u);
  }
  const int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 20);
  EXPECT_LT(elapsed, 500);
}

}  // namespace
}  // namespace talvex::platform
