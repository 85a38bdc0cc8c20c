/*
 * Checks the serial control's start values, its save and load through a PropertyBag, the device
 * calls it makes when the port opens, and raw byte input and output, all against a scripted line
 * driven by a virtual clock. Each test gets a fresh fixture whose control opens only the fake line
 * and reports into an event log, so most failures show up as "HasError:" lines rather than
 * exceptions. Overflow and type mismatch errors are checked as thrown AutomationError codes.
 * Table-driven cases build a new control, or reset the fake's state, for each row so one row's
 * open port or driver flags cannot leak into the next.
 */
#include "control/talvex_ctrl.h"

#include <gtest/gtest.h>

#include "tests/fakes/event_log.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"

namespace talvex {
namespace {

using testing::EventLog;
using testing::ScriptedLine;
using testing::TempDir;
using testing::VirtualClock;

// Members are built in declaration order, so the clock exists before the line that holds a pointer
// to it, and the line exists before the control takes its opener.
class ControlTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  ScriptedLine line{&clock};
  EventLog log;
  // The control's environment pairs the virtual clock with the scripted line's opener, so every
  // port it opens is the fake one and all timing follows the virtual clock.
  TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};

  // Events go to the log for the whole test; TearDown unhooks it again before the fixture's
  // members are destroyed.
  void SetUp() override { ctrl.Advise(&log); }
  void TearDown() override { ctrl.Advise(nullptr); }
};

// Shared by the construction test and the empty-bag load test, which must end with every one of
// these values again.
void ExpectStartValues(const TalvexCtrl& c) {
  EXPECT_EQ(c.get_BaudRate(), 9600);
  EXPECT_EQ(c.get_DataBits(), EightBits);
  EXPECT_EQ(c.get_Parity(), pNone);
  EXPECT_EQ(c.get_StopBit(), OneBit);
  EXPECT_EQ(c.get_FlowControl(), FlowNone);
  EXPECT_EQ(c.get_InputQ(), 16384);
  EXPECT_EQ(c.get_OutputQ(), 16384);
  EXPECT_EQ(c.get_Port(), "COM1");
  EXPECT_EQ(c.get_XonChar(), 17);
  EXPECT_EQ(c.get_XoffChar(), 19);
  EXPECT_EQ(c.get_XferMode(), FileUpload);
  EXPECT_EQ(c.get_XferProtocol(), XModemChecksum);
  EXPECT_EQ(c.get_Connected(), kFalse);
  EXPECT_EQ(c.get_IsConnected(), kFalse);
  EXPECT_EQ(c.get_XferWorkDir(), "");
  EXPECT_EQ(c.get_Width(), 300);
  EXPECT_EQ(c.get_Height(), 300);
}

TEST_F(ControlTest, NewControlHoldsStartValuesAndItsSize) {
  ExpectStartValues(ctrl);
  // Resize does not change the reported size: width and height stay at 300 after asking for 1000
  // by 20.
  ctrl.Resize(1000, 20);
  EXPECT_EQ(ctrl.get_Width(), 300);
  EXPECT_EQ(ctrl.get_Height(), 300);
  ctrl.put_DataBits(DataBitType(9));  // stored as it is; fails only at open
  EXPECT_EQ(ctrl.get_DataBits(), 9);
}

// The saved key order is fixed and is not alphabetical (XonChar comes before XoffChar). Loading
// happens in a second control that reads the file from disk, so the round trip covers the file
// format too.
TEST_F(ControlTest, SavesThirteenKeysInOrderAndLoadsThemBack) {
  PropertyBag fresh;
  ctrl.WriteProperties(fresh);
  EXPECT_EQ(fresh.Keys(),
            (std::vector<std::string>{"BaudRate", "DataBits", "FlowControl", "InputQ", "OutputQ", "Parity", "Port",
                                      "StopBit", "XferMode", "XferProtocol", "XferWorkDir", "XonChar", "XoffChar"}));
  // A real directory is needed because loading a work directory also decides WorkDirValid from
  // whether it exists.
  TempDir dir;
  ctrl.put_BaudRate(115200);
  ctrl.put_Parity(pEven);
  ctrl.put_Port("/dev/ttyUSB3");
  ctrl.put_XferProtocol(YModemG);
  // The trailing backslash is given on purpose: the saved value at 74 shows it is stripped when
  // stored.
  ctrl.put_XferWorkDir(dir.path() + "\\");
  ctrl.put_XonChar(1);
  PropertyBag bag;
  ctrl.WriteProperties(bag);
  EXPECT_EQ(bag.Read("XferWorkDir"), dir.path());  // without the trailing backslash
  bag.SaveToFile(dir / "settings.txt");

  // Built on the same clock and opener as the fixture's control, so the only thing that differs is
  // what it reads from the file.
  TalvexCtrl loaded{platform::Environment{&clock, line.Opener()}};
  loaded.ReadProperties(PropertyBag::LoadFromFile(dir / "settings.txt"));
  EXPECT_EQ(loaded.get_BaudRate(), 115200);
  EXPECT_EQ(loaded.get_Parity(), pEven);
  EXPECT_EQ(loaded.get_Port(), "/dev/ttyUSB3");
  EXPECT_EQ(loaded.get_XferProtocol(), YModemG);
  EXPECT_EQ(loaded.get_XferWorkDir(), dir.path());
  EXPECT_EQ(loaded.get_WorkDirValid(), kTrue);
  EXPECT_EQ(loaded.get_XonChar(), 1);
  EXPECT_EQ(loaded.get_Connected(), kFalse);  // loading never opens the port
}

// The baud rate of 300 set first must turn back into 9600, so keys missing from the bag take start
// values rather than keeping current ones. WorkDirValid goes False because the work directory
// becomes empty.
TEST_F(ControlTest, EmptyBagLoadsStartValuesAndAnInvalidWorkDir) {
  ctrl.put_BaudRate(300);
  ctrl.ReadProperties(PropertyBag());
  ExpectStartValues(ctrl);
  EXPECT_EQ(ctrl.get_WorkDirValid(), kFalse);
}

// A value that does not fit its property fails the whole load with an exception. Keys already
// applied stay applied.
TEST_F(ControlTest, BadSavedValueFailsTheLoadAndKeepsWhatCameBefore) {
  struct Case {
    const char* key;
    const char* value;
    AutomationError::Code code;
  };
  // 300 does not fit XonChar and -1 does not fit XoffChar, so both give kOverflow. "fast" is not a
  // number and gives kTypeMismatch. 99999999999 is too large for InputQ and gives kOverflow.
  for (const Case& c :
       {Case{"XonChar", "300", AutomationError::kOverflow}, Case{"XoffChar", "-1", AutomationError::kOverflow},
        Case{"BaudRate", "fast", AutomationError::kTypeMismatch},
        Case{"InputQ", "99999999999", AutomationError::kOverflow}}) {
    SCOPED_TRACE(c.key);
    // A new control per row, so a half-finished load from an earlier row cannot affect this one.
    TalvexCtrl fresh{platform::Environment{&clock, line.Opener()}};
    PropertyBag bag;
    bag.Write("Port", "/dev/ttyS9");
    bag.Write(c.key, c.value);
    try {
      fresh.ReadProperties(bag);
      FAIL() << "load accepted " << c.value;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    // Only the Xon and Xoff keys come after Port in the saved order (Port is seventh, BaudRate
    // first, InputQ fourth), so only their rows can show that Port was applied before the failure.
    if (std::string(c.key) == "XonChar" || std::string(c.key) == "XoffChar") {
      EXPECT_EQ(fresh.get_Port(), "/dev/ttyS9");  // loaded before the bad key
    }
  }
}

// Port.

TEST_F(ControlTest, OpenConfiguresTheDeviceInOrder) {
  // Opening must make the device calls in a fixed order (open, queue sizes, read-modify-write of
  // the device block, queue sizes again, timeouts, event mask, then four purges) and report
  // nothing when every call succeeds.
  ctrl.put_Port("/dev/ttyTEST");
  ctrl.put_BaudRate(57600);
  ctrl.put_Parity(pOdd);
  ctrl.put_StopBit(TwoBits);
  ctrl.put_DataBits(SevenBits);
  ctrl.put_XonChar(0x11);
  ctrl.put_XoffChar(0x13);
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(ctrl.get_Connected(), kTrue);
  EXPECT_EQ(ctrl.get_IsConnected(), kTrue);
  // The port name is opened behind a "\\.\" prefix even when it already looks like a path.
  EXPECT_EQ(line.opened_path, "\\\\.\\/dev/ttyTEST");
  EXPECT_EQ(line.calls, (std::vector<std::string>{"CreateFile", "SetupComm", "GetCommState", "SetCommState",
                                                  "SetupComm", "SetCommTimeouts", "SetCommMask", "PurgeComm",
                                                  "PurgeComm", "PurgeComm", "PurgeComm"}));
  EXPECT_EQ(line.purges, (std::vector<uint32_t>{platform::kPurgeTxAbort, platform::kPurgeRxAbort,
                                                platform::kPurgeTxClear, platform::kPurgeRxClear}));
  EXPECT_EQ(line.dcb.BaudRate, 57600u);
  EXPECT_EQ(line.dcb.ByteSize, 7);
  // In the device block, pOdd arrives as 1 and TwoBits as 2.
  EXPECT_EQ(line.dcb.Parity, 1);
  EXPECT_EQ(line.dcb.StopBits, 2);
  // The scripted line records an input queue of 32768, not the InputQ value of 16384 that the
  // control reports.
  EXPECT_EQ(line.in_queue, 32768u);
  EXPECT_EQ(line.timeouts.ReadIntervalTimeout, 30u);
  EXPECT_EQ(line.timeouts.ReadTotalTimeoutMultiplier, 30u);
  EXPECT_EQ(line.timeouts.ReadTotalTimeoutConstant, 30u);
  EXPECT_EQ(line.timeouts.WriteTotalTimeoutMultiplier, 30u);
  EXPECT_EQ(line.timeouts.WriteTotalTimeoutConstant, 30u);
  EXPECT_EQ(line.mask, 1023u);
  EXPECT_TRUE(log.events.empty());
}

// Flow control adds its bits to whatever flags GetCommState returned, leaving the existing 0x41
// set. XonXoff uses limits of 8192; None, Hardware and the unknown value 7 use 3277, and 7 adds no
// bits, just like FlowNone.
TEST_F(ControlTest, FlowControlSetsItsBitsAndLimits) {
  struct Case {
    FlowControlType flow;
    uint32_t bits;
    uint16_t limit;
  };
  for (const Case& c : {Case{FlowNone, 0, 3277}, Case{FlowXonXoff, 0x300, 8192}, Case{FlowHardware, 0x2004, 3277},
                        Case{FlowControlType(7), 0, 3277}}) {
    SCOPED_TRACE(int(c.flow));
    // Reset per row because the control ORs into the flags it reads back, so an earlier row's bits
    // would otherwise still be there.
    line.dcb = platform::DCB{};
    line.dcb.Flags = 0x1 | 0x40;  // bits the driver already had stay set
    ctrl.put_FlowControl(c.flow);
    ctrl.put_PortOpen(kTrue);
    EXPECT_EQ(line.dcb.Flags, 0x41 | c.bits);
    EXPECT_EQ(line.dcb.XonLim, c.limit);
    EXPECT_EQ(line.dcb.XoffLim, c.limit);
    // Closed again so the next row's open configures the device instead of reporting that the port
    // was already open.
    ctrl.put_PortOpen(kFalse);
  }
}

// Closing a closed port is silent. A second open reports under the default name COM1 and does not
// open the device again (open_count stays 1), and one close then releases it.
TEST_F(ControlTest, OpeningTwiceOrClosingTwiceReportsOnlyTheSecondOpen) {
  ctrl.put_PortOpen(kFalse);
  EXPECT_TRUE(log.events.empty());
  ctrl.put_PortOpen(1);  // any non-zero value opens
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(log.events, std::vector<std::string>{"HasError:COM1 was already open."});
  EXPECT_EQ(ctrl.get_Connected(), kTrue);
  EXPECT_EQ(line.open_count, 1);
  ctrl.put_PortOpen(kFalse);
  EXPECT_EQ(ctrl.get_Connected(), kFalse);
  EXPECT_FALSE(line.open);
}

// When the device cannot be opened, the port name goes into the message and the control stays
// disconnected.
TEST_F(ControlTest, MissingDeviceIsReported) {
  line.open_fails = true;
  ctrl.put_Port("COM3");
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(log.events, std::vector<std::string>{"HasError:Can not open port COM3."});
  EXPECT_EQ(ctrl.get_Connected(), kFalse);
}

// Each configuration step that fails reports one message naming that call, leaves the control
// disconnected, skips the purges, and still holds the open handle until the port is closed.
TEST_F(ControlTest, EachConfigurationFailureLeavesTheHandleHeld) {
  struct Case {
    const char* call;
    int nth;
    const char* message;
  };
  for (const Case& c : {Case{"SetupComm", 1, "SetupComm() function failed."},
                        Case{"GetCommState", 1, "GetCommState() function failed."},
                        Case{"SetCommState", 1, "SetCommState() function failed."},
                        Case{"SetupComm", 2, "SetupComm() function failed."},
                        Case{"SetCommTimeouts", 1, "SetCommTimeouts() function failed."},
                        Case{"SetCommMask", 1, "SetCommMask() function failed."}}) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    // A separate line, log and control per row, so one row's fail_at entry and open handle cannot
    // affect the next.
    ScriptedLine failing{&clock};
    // fail_at says which call of that name fails. For SetupComm, 2 targets the second call, the
    // one made after SetCommState.
    failing.fail_at[c.call] = c.nth;
    EventLog events;
    TalvexCtrl fresh{platform::Environment{&clock, failing.Opener()}};
    fresh.Advise(&events);
    fresh.put_PortOpen(kTrue);
    EXPECT_EQ(events.events, std::vector<std::string>{std::string("HasError:") + c.message});
    EXPECT_EQ(fresh.get_Connected(), kFalse);
    EXPECT_TRUE(failing.open) << "the handle stays held";
    EXPECT_TRUE(failing.purges.empty());
    // Closing still releases the held handle even though Connected already reads False.
    fresh.put_PortOpen(kFalse);
    EXPECT_FALSE(failing.open);
    fresh.Advise(nullptr);
  }
}

// fail_at only hits the first SetCommState, so the second open lets go of the held handle, reopens
// the device (open_count 2) and configures it successfully.
TEST_F(ControlTest, OpenAfterAFailedConfigurationLetsTheHeldHandleGo) {
  line.fail_at["SetCommState"] = 1;
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(ctrl.get_Connected(), kFalse);
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(ctrl.get_Connected(), kTrue);
  EXPECT_EQ(line.open_count, 2);
}

// A parity of 256 does not fit a byte. It is accepted when set, then makes the open throw
// kOverflow instead of reporting an event, and the opened handle stays held.
TEST_F(ControlTest, SettingsThatAreNotBytesOverflowAtOpenAndHoldTheHandle) {
  ctrl.put_Parity(ParityType(256));
  EXPECT_THROW(
      {
        try {
          ctrl.put_PortOpen(kTrue);
        } catch (const AutomationError& e) {
          EXPECT_EQ(e.code(), AutomationError::kOverflow);
          throw;
        }
      },
      AutomationError);
  EXPECT_EQ(ctrl.get_Connected(), kFalse);
  EXPECT_TRUE(line.open);
}

// Raw I/O.

TEST_F(ControlTest, InputDataCarriesOneElementMoreThanTheBytes) {
  // InputData is always a byte array with one trailing zero element: a closed port or an empty
  // queue gives {0}, and 5 waiting bytes give 6 elements.
  EXPECT_EQ(ctrl.get_InputData().Bytes(), std::vector<uint8_t>{0});  // closed
  ctrl.put_PortOpen(kTrue);
  EXPECT_EQ(ctrl.get_InputData().Bytes(), std::vector<uint8_t>{0});  // nothing waiting
  line.Queue({1, 2, 3, 4, 5});
  // AvailDataCount only counts the waiting bytes: the read that follows still gets all five of
  // them.
  EXPECT_EQ(ctrl.get_AvailDataCount(), 5);
  Variant in = ctrl.get_InputData();
  ASSERT_TRUE(in.IsByteArray());
  EXPECT_EQ(in.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));
  // OutputData drops the last element, so echoing what InputData returned sends exactly the bytes
  // that were read.
  ctrl.put_OutputData(in);  // what was read goes back out unchanged
  EXPECT_EQ(line.Sent(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// With the last element dropped, a one-element array sends nothing and {7, 8, 9} sends {7, 8}.
TEST_F(ControlTest, OutputDataSendsAllButTheLastElement) {
  ctrl.put_OutputData(Variant(std::vector<uint8_t>{7, 8, 9}));  // closed: ignored
  EXPECT_TRUE(line.writes.empty());
  ctrl.put_PortOpen(kTrue);
  ctrl.put_OutputData(Variant(std::vector<uint8_t>{7}));
  EXPECT_TRUE(line.writes.empty());
  ctrl.put_OutputData(Variant(std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(line.writes, (std::vector<std::vector<uint8_t>>{{7, 8}}));

  line.writes.clear();
  // 2501 elements leave 2500 bytes to send, which are written in pieces of at most 1200: 1200 +
  // 1200 + 100.
  ctrl.put_OutputData(Variant(std::vector<uint8_t>(2501, 0x55)));
  ASSERT_EQ(line.writes.size(), 3u);
  EXPECT_EQ(line.writes[0].size(), 1200u);
  EXPECT_EQ(line.writes[1].size(), 1200u);
  EXPECT_EQ(line.writes[2].size(), 100u);
}

// A scalar is refused with kTypeMismatch before anything is written. An integer array is sent
// piece by piece, so an element that does not fit a byte fails only when its own piece is reached.
TEST_F(ControlTest, OutputDataRefusesWhatIsNotBytes) {
  ctrl.put_PortOpen(kTrue);
  try {
    ctrl.put_OutputData(Variant(int32_t{65}));
    FAIL();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.code(), AutomationError::kTypeMismatch);
  }
  EXPECT_TRUE(line.writes.empty());

  std::vector<int32_t> numbers(2401, 1);
  // Index 1300 lies in the second piece (elements 1200 to 2399), so exactly one 1200-byte write
  // happens before the throw.
  numbers[1300] = 300;  // in the second piece: the first stays sent
  EXPECT_THROW(ctrl.put_OutputData(Variant(numbers)), AutomationError);
  ASSERT_EQ(line.writes.size(), 1u);
  EXPECT_EQ(line.writes[0].size(), 1200u);

  line.writes.clear();
  // 32770 elements would mean 32769 bytes once the last is dropped. This oversized array and the
  // 32768-character string are both refused before any write.
  EXPECT_THROW(ctrl.put_OutputData(Variant(std::vector<uint8_t>(32769 + 1))), AutomationError);
  EXPECT_THROW(ctrl.put_OutputStringData(std::string(32768, 'x')), AutomationError);
  EXPECT_TRUE(line.writes.empty());
}

// Unlike OutputData, the string form drops nothing: "ABC" sends all three bytes, an empty string
// writes nothing, and a closed port ignores the call.
TEST_F(ControlTest, OutputStringDataSendsEveryCharacter) {
  ctrl.put_OutputStringData("ABC");  // closed: ignored
  ctrl.put_PortOpen(kTrue);
  ctrl.put_OutputStringData("");
  EXPECT_TRUE(line.writes.empty());
  ctrl.put_OutputStringData("ABC");
  EXPECT_EQ(line.Sent(), (std::vector<uint8_t>{65, 66, 67}));
}

TEST_F(ControlTest, MoreThan32767WaitingBytesOverflow) {
  ctrl.put_PortOpen(kTrue);
  // The count of waiting bytes must fit in 32767, so a reported 40000 makes both the count and the
  // read throw.
  line.reported_waiting = 40000;
  EXPECT_THROW(ctrl.get_AvailDataCount(), AutomationError);
  EXPECT_THROW(ctrl.get_InputData(), AutomationError);
}

}  // namespace
}  // namespace talvex
