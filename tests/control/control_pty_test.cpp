// The control on a real pseudo-terminal: what a host sees through PortOpen,
// InputData and OutputData when a real tty driver is underneath.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "control/talvex_ctrl.h"
#include "platform/message_loop.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/pty_pair.h"
#include "tests/fakes/temp_dir.h"

namespace talvex {
namespace {

class ControlPtyTest : public ::testing::Test {
 protected:
  testing::PtyPair pty;
  testing::EventLog log;
  TalvexCtrl ctrl;

  void SetUp() override {
    ctrl.Advise(&log);
    ctrl.put_Port(pty.SlavePath());
  }
  void TearDown() override {
    ctrl.put_PortOpen(kFalse);
    ctrl.Advise(nullptr);
  }

  // Waits for `n` bytes to be waiting at the control's port.
  void AwaitWaiting(int16_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ctrl.get_AvailDataCount() < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Starts the transfer set up on the control while a far end runs
  // `until_stop` and then posts a stop to this thread's loop, as a signal's
  // or a host's other thread would; returns the seconds from that post to
  // the transfer's return.
  double SecondsFromAPostedStop(const std::function<void()>& until_stop) {
    platform::MessageLoop& loop = platform::MessageLoop::Current();
    std::chrono::steady_clock::time_point posted;
    std::thread far_end([&] {
      until_stop();
      posted = std::chrono::steady_clock::now();
      loop.Post([this] { ctrl.put_XferStop(kTrue); });
    });
    ctrl.put_XferStart(kTrue);
    const auto returned = std::chrono::steady_clock::now();
    far_end.join();
    return std::chrono::duration<double>(returned - posted).count();
  }
};

TEST_F(ControlPtyTest, OpensConfiguresAndMovesRawBytesBothWays) {
  ctrl.put_BaudRate(115200);
  ctrl.put_StopBit(TwoBits);
  ctrl.put_FlowControl(FlowXonXoff);
  ctrl.put_XonChar(0x01);
  ctrl.put_XoffChar(0x02);
  ctrl.put_PortOpen(kTrue);
  ASSERT_EQ(ctrl.get_Connected(), kTrue) << (log.events.empty() ? "" : log.events[0]);

  termios tio{};
  ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
  EXPECT_TRUE(tio.c_cflag & CSTOPB);
  EXPECT_TRUE(tio.c_iflag & IXON);
  EXPECT_TRUE(tio.c_iflag & IXOFF);
  EXPECT_EQ(tio.c_cc[VSTART], 0x01);
  EXPECT_EQ(tio.c_cc[VSTOP], 0x02);
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
  EXPECT_FALSE(tio.c_oflag & OPOST);

  ctrl.put_OutputStringData("ABC");
  EXPECT_EQ(pty.Receive(3), (std::vector<uint8_t>{'A', 'B', 'C'}));

  pty.Send({0, 13, 10, 255, 3});  // raw: no CR/LF translation, no signals
  AwaitWaiting(5);
  Variant in = ctrl.get_InputData();
  EXPECT_EQ(in.Bytes(), (std::vector<uint8_t>{0, 13, 10, 255, 3, 0}));
  ctrl.put_OutputData(in);
  EXPECT_EQ(pty.Receive(5), (std::vector<uint8_t>{0, 13, 10, 255, 3}));

  std::vector<uint8_t> big(2501);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
  std::vector<uint8_t> expected(big.begin(), big.end() - 1);
  ctrl.put_OutputData(Variant(big));
  EXPECT_EQ(pty.Receive(2500), expected);
  EXPECT_TRUE(log.events.empty());
}

TEST_F(ControlPtyTest, SettingsThePtyCannotTakeFailAtSetCommStateNamingTheSetting) {
  struct Case {
    DataBitType data_bits;
    ParityType parity;
    StopBitType stop_bits;
    const char* reason;
  };
  std::string reason;
  log.on_event = [&](const std::string&) { reason = ctrl.get_ErrorReason(); };
  for (const Case& c : {Case{SevenBits, pNone, OneBit, "the device refused 7 data bits"},
                        Case{EightBits, pEven, OneBit, "the device refused parity even"},
                        Case{DataBitType(5), pNone, OneBit, "the device refused 9 data bits"},
                        Case{EightBits, pNone, OnePointFiveBits,
                             "the device refused 1.5 stop bits with 8 data bits (only 5 data bits take 1.5)"}}) {
    SCOPED_TRACE(std::to_string(c.data_bits) + "/" + std::to_string(c.parity) + "/" + std::to_string(c.stop_bits));
    log.events.clear();
    ctrl.put_DataBits(c.data_bits);
    ctrl.put_Parity(c.parity);
    ctrl.put_StopBit(c.stop_bits);
    ctrl.put_PortOpen(kTrue);
    EXPECT_EQ(log.events, std::vector<std::string>{"HasError:SetCommState() function failed."});
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(ctrl.get_Connected(), kFalse);
  }
  ctrl.put_DataBits(EightBits);
  ctrl.put_Parity(pNone);
  ctrl.put_StopBit(OneBit);
  log.events.clear();
  ctrl.put_PortOpen(kTrue);  // the held handle goes, the open succeeds
  EXPECT_EQ(ctrl.get_Connected(), kTrue);
  EXPECT_TRUE(log.events.empty());
}

TEST_F(ControlPtyTest, APortThatCannotBeOpenedSaysWhyAfterTheControlsSentence) {
  testing::TempDir dir;
  dir.Write("plain.txt", {1});
  TalvexCtrl holder;  // has the pty open already
  holder.put_Port(pty.SlavePath());
  holder.put_PortOpen(kTrue);
  ASSERT_EQ(holder.get_Connected(), kTrue);

  struct Case {
    std::string port;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/talvex-no-such-device", "no such device"},
      {"LPT1", "no such device"},
      {"COM0", "no such device"},
      {dir / "plain.txt", "not a terminal, so not a serial device"},
      {pty.SlavePath(), "device busy (another program has it open)"},
  };
  std::string reason;
  log.on_event = [&](const std::string&) { reason = ctrl.get_ErrorReason(); };
  for (const auto& c : cases) {
    log.events.clear();
    ctrl.put_Port(c.port);
    ctrl.put_PortOpen(kTrue);
    EXPECT_EQ(log.events, std::vector<std::string>{"HasError:Can not open port " + c.port + "."});
    EXPECT_EQ(reason, c.reason) << c.port;
  }
  // The reason goes with its own message only.
  ctrl.put_Port(pty.SlavePath());
  holder.put_PortOpen(kFalse);
  ctrl.put_PortOpen(kTrue);
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(log.events.back(), "HasError:" + pty.SlavePath() + " was already open.");
  EXPECT_EQ(reason, "");
}

TEST(ControlOpenReasonTest, PermissionDeniedPointsAtTheDialoutGroup) {
  // Root opens any device, so the refusal comes from an opener that fails
  // the way the kernel does for a user outside the group.
  platform::Environment env;
  env.open_device = [](const std::string&) -> std::unique_ptr<platform::SerialDevice> {
    errno = EACCES;
    return nullptr;
  };
  TalvexCtrl ctrl(env);
  testing::EventLog log;
  std::string reason;
  log.on_event = [&](const std::string&) { reason = ctrl.get_ErrorReason(); };
  ctrl.Advise(&log);
  ctrl.put_Port("/dev/ttyUSB0");
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(log.events, std::vector<std::string>{"HasError:Can not open port /dev/ttyUSB0."});
  EXPECT_EQ(reason, "permission denied (is your user in the dialout group?)");
  ctrl.Advise(nullptr);
}

TEST_F(ControlPtyTest, ThePortIsLeftAsItWasFound) {
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  cfsetispeed(&before, B4800);
  cfsetospeed(&before, B4800);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= ICRNL | IXON;
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);

  ctrl.put_BaudRate(115200);
  ctrl.put_FlowControl(FlowHardware);
  ctrl.put_PortOpen(kTrue);
  ASSERT_EQ(ctrl.get_Connected(), kTrue);
  termios during{};
  ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
  EXPECT_EQ(cfgetospeed(&during), speed_t(B115200));
  EXPECT_FALSE(during.c_lflag & ICANON);
  ctrl.put_PortOpen(kFalse);

  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(cfgetospeed(&after), speed_t(B4800));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// A line that goes away mid-transfer ends it at once with that reason, with
// every protocol and in both directions, instead of 30 seconds of time-outs.
TEST_F(ControlPtyTest, ALineThatGoesAwayEndsTheTransferAtOnce) {
  testing::TempDir dir;
  dir.Write("out.bin", std::vector<uint8_t>(5000, 0x55));
  for (const ProtocolType protocol : {XModemCRC, YModem, ZModem, Kermit}) {
    for (const ActionType mode : {FileDownload, FileUpload}) {
      SCOPED_TRACE(std::to_string(int(protocol)) + (mode == FileDownload ? " receiving" : " sending"));
      testing::PtyPair line;
      log.events.clear();
      ctrl.put_Port(line.SlavePath());
      ctrl.put_XferProtocol(protocol);
      ctrl.put_XferMode(mode);
      ctrl.put_XferWorkDir(dir.path());
      ctrl.XferClearAllFiles();
      ctrl.XferAddFile("out.bin");
      ctrl.XferSetDstFile("in.bin");
      ctrl.put_PortOpen(kTrue);
      ASSERT_EQ(ctrl.get_Connected(), kTrue);
      // The far end: an XModem receiver asks for the file, so that data
      // flows; every other exchange is still in its opening when the far
      // end goes away.
      std::chrono::steady_clock::time_point closed;
      std::thread far_end([&line, &closed, protocol, mode] {
        if (mode == FileUpload && protocol == XModemCRC) line.Send({'C'});
        line.Receive(1, std::chrono::seconds(2));  // well inside the first time-out
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        closed = std::chrono::steady_clock::now();
        line.CloseMaster();
      });
      ctrl.put_XferStart(kTrue);
      const auto returned = std::chrono::steady_clock::now();
      far_end.join();
      ctrl.put_PortOpen(kFalse);
      EXPECT_LT(std::chrono::duration<double>(returned - closed).count(), 3.0);
      const std::string expected = "HasError:The line went away (" + line.SlavePath() + ": ";
      EXPECT_TRUE(std::any_of(log.events.begin(), log.events.end(), [&](const std::string& e) {
        return e.rfind(expected, 0) == 0;
      })) << ::testing::PrintToString(log.events);
      EXPECT_EQ(log.Count("AbortTransfer"), 1);
      EXPECT_EQ(log.Count("FinishTransfer"), 0);
      EXPECT_EQ(log.Count("HasError:No response (timeout), try again..."), 0);
      EXPECT_FALSE(std::filesystem::exists(dir / "in.bin"));
    }
  }
}

// Event-driven, a sender that waits for the answer to a block sleeps in the
// device until its bytes should have left: at 1200 baud a 1K block takes
// 8.6 s, and the wait is up to a second long. A stop posted to the
// control's thread (a signal's, a host's other thread) ends it at once.
TEST_F(ControlPtyTest, AStopPostedDuringALongWaitForTheLineTakesEffectAtOnce) {
  testing::TempDir dir;
  dir.Write("out.bin", std::vector<uint8_t>(4096, 0x55));
  ctrl.put_BaudRate(1200);
  ctrl.put_XferProtocol(XModem1K);
  ctrl.put_XferMode(FileUpload);
  ctrl.put_XferPacing(transfer::PacingType::kEventDriven);
  ctrl.put_XferWorkDir(dir.path());
  ctrl.XferAddFile("out.bin");
  ctrl.put_PortOpen(kTrue);
  ASSERT_EQ(ctrl.get_Connected(), kTrue);
  EXPECT_LT(SecondsFromAPostedStop([this] {
              pty.Send({'C'});
              pty.Receive(1029, std::chrono::seconds(2));  // the first block, left unanswered
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }),
            0.4);
  // A stop asked for by the host ends the transfer with no event of its own.
  EXPECT_EQ(log.events, (std::vector<std::string>{"DoInit", "StartFile:out.bin", "OneBlockDone"}));
}

// The same for a ZModem receiver waiting for the sender after its ZRINIT:
// its read's quiet time runs until well after the ZRINIT should have left
// (175 ms at 1200 baud), yet a stop posted meanwhile ends the read at once.
TEST_F(ControlPtyTest, AStopPostedWhileAZModemReadWaitsTakesEffectAtOnce) {
  testing::TempDir dir;
  ctrl.put_BaudRate(1200);
  ctrl.put_XferProtocol(ZModem);
  ctrl.put_XferMode(FileDownload);
  ctrl.put_XferPacing(transfer::PacingType::kEventDriven);
  ctrl.put_XferWorkDir(dir.path());
  ctrl.put_PortOpen(kTrue);
  ASSERT_EQ(ctrl.get_Connected(), kTrue);
  // The ZRINIT, left unanswered.
  EXPECT_LT(SecondsFromAPostedStop([this] { pty.Receive(21, std::chrono::seconds(2)); }), 0.15);
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
}

TEST_F(ControlPtyTest, APeerThatGoesAwayLeavesReadsAndWritesEmpty) {
  ctrl.put_PortOpen(kTrue);
  ASSERT_EQ(ctrl.get_Connected(), kTrue);
  pty.CloseSlave();
  pty.CloseMaster();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ctrl.get_AvailDataCount(), 0);
  EXPECT_EQ(ctrl.get_InputData().Bytes(), std::vector<uint8_t>{0});
  ctrl.put_OutputStringData(std::string(3000, 'x'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace talvex
