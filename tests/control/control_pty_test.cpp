// The control on a real pseudo-terminal: what a host sees through PortOpen,
// InputData and OutputData when a real tty driver is underneath.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <thread>

#include "control/talvex_ctrl.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/pty_pair.h"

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

TEST_F(ControlPtyTest, SettingsThePtyCannotTakeFailAtSetCommState) {
  struct Case {
    DataBitType data_bits;
    ParityType parity;
    StopBitType stop_bits;
  };
  for (const Case& c : {Case{SevenBits, pNone, OneBit}, Case{EightBits, pEven, OneBit},
                        Case{DataBitType(5), pNone, OneBit}, Case{EightBits, pNone, OnePointFiveBits}}) {
    SCOPED_TRACE(std::to_string(c.data_bits) + "/" + std::to_string(c.parity) + "/" + std::to_string(c.stop_bits));
    log.events.clear();
    ctrl.put_DataBits(c.data_bits);
    ctrl.put_Parity(c.parity);
    ctrl.put_StopBit(c.stop_bits);
    ctrl.put_PortOpen(kTrue);
    EXPECT_EQ(log.events, std::vector<std::string>{"HasError:SetCommState() function failed."});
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

TEST_F(ControlPtyTest, MissingDevicesAndUnknownNamesCannotBeOpened) {
  for (const std::string port : {"/dev/talvex-no-such-device", "LPT1", "COM0"}) {
    log.events.clear();
    ctrl.put_Port(port);
    ctrl.put_PortOpen(kTrue);
    EXPECT_EQ(log.events, std::vector<std::string>{"HasError:Can not open port " + port + "."});
  }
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
