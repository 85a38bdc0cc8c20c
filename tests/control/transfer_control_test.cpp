/*
 * Exercises the control's file-transfer side: the checks made before a start, the file list, work
 * directory validation, dispatch to the protocol engines, stopping, and the shared timeout and
 * data-error counters. The fixture gives the control a scripted line, a temporary directory and a
 * test peer that reaches its private transfer state and timer. Time moves only when a test
 * advances the virtual clock and pumps the current message loop, so timer expiries happen exactly
 * where the test asks for them. An engine runs to its end before put_XferStart returns, so each
 * test reads what the engine left on the line and in the log afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "control/talvex_ctrl.h"
#include "tests/fakes/ctrl_peer.h"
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

// The two families are expected to send the same abort bytes. They are kept under two names so
// each stop test says which sequence it expects.
const std::vector<uint8_t> kXYAbort = {24, 24, 24, 24, 24, 24, 24, 24, 8, 8, 8, 8, 8, 8, 8, 8};
const std::vector<uint8_t> kZAbort = {24, 24, 24, 24, 24, 24, 24, 24, 8, 8, 8, 8, 8, 8, 8, 8};

class TransferControlTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  ScriptedLine line{&clock};
  EventLog log;
  TempDir dir;
  TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};
  // Declared after the control because it holds a reference to it.
  TalvexCtrlTestPeer peer{ctrl};

  void SetUp() override {
    ctrl.Advise(&log);
    // Most tests open the scripted device under this name; the first test overrides it with COM1.
    ctrl.put_Port("/dev/scripted");
  }
  void TearDown() override { ctrl.Advise(nullptr); }

  // Runs the loop until the timer has fired `n` more times.
  void Expire(int n) {
    for (int i = 0; i < n; ++i) {
      // Each step is one full timer period, so each pass gives exactly one expiry.
      clock.Advance(5'000'000);
      platform::MessageLoop::Current().DoEvents();
      peer.TimeoutGivesUp();  // re-arms, as an engine's wait does
    }
  }
};

// A new control reports every failed check in turn (the empty work directory name, the empty
// upload list, the closed port) rather than stopping at the first, and sends nothing.
TEST_F(TransferControlTest, NewControlReportsSetupProblemsThenTheClosedPort) {
  ctrl.put_Port("COM1");
  ctrl.put_XferStart(kTrue);
  EXPECT_EQ(log.events, (std::vector<std::string>{"HasError: does not exist.", "HasError:Uploading directory is empty.",
                                                  "HasError:COM1 is not open yet."}));
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
  EXPECT_TRUE(line.writes.empty());
}

// Unlike put_PortOpen, only kTrue starts a transfer. With 1 or 0 nothing is checked at all: no
// events appear even though the port is closed.
TEST_F(TransferControlTest, OnlyTrueStartsATransfer) {
  ctrl.put_XferStart(1);
  ctrl.put_XferStart(0);
  EXPECT_TRUE(log.events.empty());
}

// Each bad list entry is reported with its full path (work directory, a backslash, then the name).
// Because of those errors the valid file is not sent either.
TEST_F(TransferControlTest, EveryBadUploadEntryGetsItsOwnMessage) {
  dir.Write("empty.bin", {});
  dir.Write("good.bin", {1});
  ctrl.put_XferWorkDir(dir.path());
  ctrl.put_XferProtocol(ZModem);
  ctrl.XferAddFile("missing.bin");
  ctrl.XferAddFile("empty.bin");
  ctrl.XferAddFile("good.bin");
  ctrl.put_PortOpen(kTrue);
  ctrl.put_XferStart(kTrue);
  EXPECT_EQ(log.events, (std::vector<std::string>{"HasError:" + dir.path() + "\\missing.bin does not exist.",
                                                  "HasError:" + dir.path() + "\\empty.bin is empty."}));
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
}

TEST_F(TransferControlTest, XModemDownloadNeedsADestinationName) {
  ctrl.put_XferWorkDir(dir.path());
  ctrl.put_XferMode(FileDownload);
  ctrl.put_XferProtocol(XModem1K);
  // A name made only of spaces counts as no name.
  ctrl.XferSetDstFile("   ");
  ctrl.put_PortOpen(kTrue);
  ctrl.put_XferStart(kTrue);
  EXPECT_EQ(log.events,
            std::vector<std::string>{
                "HasError:For all XModem protocols, the file name of the downloading side must be specified."});
}

// A work directory of spaces fails both checks: the existence message keeps the spaces, and the
// emptiness check treats it as blank.
TEST_F(TransferControlTest, DownloadIntoAnEmptyDirectoryNameIsRefused) {
  ctrl.put_XferMode(FileDownload);
  ctrl.put_XferProtocol(YModem);
  ctrl.put_XferWorkDir("  ");
  ctrl.put_PortOpen(kTrue);
  ctrl.put_XferStart(kTrue);
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"HasError:   does not exist.", "HasError:Downloading directory is empty."}));
}

// XModem protocols accept one file, and a second add is reported and dropped. Changing protocol
// does not clear the list: "c" plus f1 to f1000 makes 1001 entries, and the next add throws
// without changing the count.
TEST_F(TransferControlTest, FileListRules) {
  ctrl.put_XferProtocol(XModemCRC);
  ctrl.XferAddFile("a");
  ctrl.XferAddFile("b");
  EXPECT_EQ(log.events,
            std::vector<std::string>{"HasError:All XModem protocols can only transfer one file at one time."});
  EXPECT_EQ(peer.state().FileCount, 1);

  ctrl.XferClearAllFiles();
  ctrl.XferAddFile("c");
  EXPECT_EQ(peer.state().FileList[0], "c");

  ctrl.put_XferProtocol(ZModem);
  for (int i = 1; i < 1001; ++i) ctrl.XferAddFile("f" + std::to_string(i));
  EXPECT_EQ(peer.state().FileCount, 1001);
  EXPECT_THROW(ctrl.XferAddFile("one too many"), AutomationError);
  EXPECT_EQ(peer.state().FileCount, 1001);
}

// Setting the work directory strips a trailing backslash and checks that the path is an existing
// directory without changing the process's current directory. Both a missing path and a regular
// file are invalid.
TEST_F(TransferControlTest, WorkDirIsCheckedNeverEntered) {
  const auto cwd = std::filesystem::current_path();
  ctrl.put_XferWorkDir(dir.path() + "\\");
  EXPECT_EQ(ctrl.get_XferWorkDir(), dir.path());
  EXPECT_EQ(ctrl.get_WorkDirValid(), kTrue);
  EXPECT_EQ(std::filesystem::current_path(), cwd);
  ctrl.put_XferWorkDir(dir / "nope");
  EXPECT_EQ(ctrl.get_WorkDirValid(), kFalse);
  dir.Write("file", {1});
  ctrl.put_XferWorkDir(dir / "file");
  EXPECT_EQ(ctrl.get_WorkDirValid(), kFalse);
}

// The directory, port and file are set up once, and each row only changes mode and protocol. On a
// line that never answers, every run must start with DoInit, end with AbortTransfer, and leave
// Transferring False.
TEST_F(TransferControlTest, DispatchesByModeAndProtocol) {
  ctrl.put_XferWorkDir(dir.path());
  ctrl.put_PortOpen(kTrue);
  dir.Write("f", {1});
  ctrl.XferAddFile("f");
  // Each engine gives itself away by what it puts on a silent line: the
  // ZModem sender's ZRQINIT, the ZModem receiver's ZRINIT, the Kermit
  // sender's Send-Init (sequence 0, type S) and the Kermit receiver's error
  // packet when it gives up. An unknown protocol number runs Kermit.
  struct Case {
    ActionType mode;
    ProtocolType protocol;
    std::string on_line;
  };
  for (const Case& c : {Case{FileUpload, ZModem,
                             "\x18"
                             "B00"},
                        Case{FileDownload, ZModem,
                             "\x18"
                             "B01"},
                        Case{FileUpload, Kermit, " S"}, Case{FileDownload, Kermit, "ECancelled"},
                        Case{FileUpload, ProtocolType(9), " S"}}) {
    SCOPED_TRACE(c.on_line);
    log.events.clear();
    line.writes.clear();
    ctrl.put_XferMode(c.mode);
    ctrl.put_XferProtocol(c.protocol);
    ctrl.put_XferStart(kTrue);
    // The marker is searched for anywhere in everything sent, so repeats or other bytes around it
    // do not matter.
    const std::vector<uint8_t> sent = line.Sent();
    EXPECT_NE(std::search(sent.begin(), sent.end(), c.on_line.begin(), c.on_line.end()), sent.end())
        << std::string(sent.begin(), sent.end());
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.front(), "DoInit");
    EXPECT_EQ(log.events.back(), "AbortTransfer");
    EXPECT_EQ(ctrl.get_Transferring(), kFalse);
  }
}

// A stop with no transfer running sends nothing on a closed port. On an open port, kTrue sends the
// protocol's abort bytes without any event.
TEST_F(TransferControlTest, StopWithoutATransferSendsTheAbortSequenceOnly) {
  ctrl.put_XferStop(kTrue);  // port closed: nothing to send, no event
  EXPECT_TRUE(line.writes.empty());
  ctrl.put_PortOpen(kTrue);
  for (auto [protocol, sequence] : {std::pair{YModemG, kXYAbort}, std::pair{ZModem, kZAbort}}) {
    line.writes.clear();
    ctrl.put_XferProtocol(protocol);
    ctrl.put_XferStop(kTrue);
    EXPECT_EQ(line.Sent(), sequence);
  }
  EXPECT_TRUE(log.events.empty());

  ctrl.put_XferStop(1);  // a stop value other than True still cancels, and says so
  EXPECT_EQ(log.events, std::vector<std::string>{"AbortTransfer"});
}

// Each of the first five expiries, followed by TimeoutGivesUp, leaves TimedOut set and the timer
// re-armed, giving five retry notices. The sixth expiry is pumped by hand so that TimeoutGivesUp's
// result can be checked: it gives up and reports termination.
TEST_F(TransferControlTest, SixExpiriesGiveFiveNoticesThenGiveUp) {
  peer.state().TimeoutCount = 0;
  peer.StartTimerOut();
  for (int i = 1; i <= 5; ++i) {
    Expire(1);
    EXPECT_EQ(peer.TimedOut(), kTrue);
    EXPECT_TRUE(peer.TimerEnabled()) << "re-armed after expiry " << i;
  }
  clock.Advance(5'000'000);
  platform::MessageLoop::Current().DoEvents();
  EXPECT_TRUE(peer.TimeoutGivesUp());
  std::vector<std::string> expected(5, "HasError:No response (timeout), try again...");
  expected.push_back("HasError:Too many errors, action terminated.");
  EXPECT_EQ(log.events, expected);
}

// Starting an already running timer does not restart its period. It was started at 0 and again at
// 4'000'000, and it still fires at 5'000'000; a restart would push the expiry past the point where
// the loop is pumped.
TEST_F(TransferControlTest, EnablingARunningTimerKeepsItsPeriod) {
  peer.state().TimeoutCount = 0;
  peer.StartTimerOut();
  clock.Advance(4'000'000);
  peer.StartTimerOut();
  clock.Advance(1'000'000);
  platform::MessageLoop::Current().DoEvents();
  EXPECT_EQ(log.events, std::vector<std::string>{"HasError:No response (timeout), try again..."});
}

// An engine's wait that ends on data after an expiry stops the timer; the
// next wait must not find that expiry in TimedOut and act on it at once.
TEST_F(TransferControlTest, AWaitThatStartsTheTimerSeesNoEarlierExpiry) {
  peer.state().TimeoutCount = 0;
  peer.StartTimerOut();
  Expire(1);
  ASSERT_EQ(peer.TimedOut(), kTrue);
  peer.StartTimerOut();  // still running after the re-arm: the same wait
  EXPECT_EQ(peer.TimedOut(), kTrue);
  peer.StopTimerOut();  // the wait got its data
  // Starting after a stop clears the recorded expiry, while starting a timer that is still running
  // keeps it.
  peer.StartTimerOut();
  EXPECT_EQ(peer.TimedOut(), kFalse);
}

// From a count of 0, five data errors each report a retry and return kTrue. The sixth returns
// kFalse and reports termination.
TEST_F(TransferControlTest, DataErrorsRetryFiveTimes) {
  peer.state().ErrorCount = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(peer.CountDataError(), kTrue);
  EXPECT_EQ(peer.CountDataError(), kFalse);
  EXPECT_EQ(log.Count("HasError:Data error, try again..."), 5);
  EXPECT_EQ(log.events.back(), "HasError:Too many errors, action terminated.");
}

// Cancelling closes the open file, stops the timer and sends the abort bytes for the default
// XModem protocol. AbortTransfer is reported because no stop was asked for.
TEST_F(TransferControlTest, CancelClosesTheFileAndStopsTheTimer) {
  ctrl.put_PortOpen(kTrue);
  peer.state().FileHandle = platform::File::Create(dir / "partial");
  peer.StartTimerOut();
  peer.state().StopFlag = kFalse;
  peer.CancelTransfer();
  EXPECT_EQ(log.events, std::vector<std::string>{"AbortTransfer"});
  EXPECT_FALSE(peer.state().FileHandle);
  EXPECT_FALSE(peer.TimerEnabled());
  EXPECT_EQ(line.Sent(), kXYAbort);
}

TEST_F(TransferControlTest, StartInsideAStoppedEngineIsRefused) {
  ctrl.put_XferWorkDir(dir.path());
  ctrl.put_PortOpen(kTrue);
  dir.Write("f", {1});
  ctrl.XferAddFile("f");
  ctrl.put_XferProtocol(ZModem);
  bool reentered = false;
  // on_event runs inside the control's own DoInit event, so the stop and restart happen while the
  // engine is still on the stack.
  log.on_event = [&](const std::string& event) {
    if (event == "DoInit" && !reentered) {
      reentered = true;
      ctrl.put_XferStop(kTrue);
      ctrl.put_XferStart(kTrue);  // the stopped engine has not returned yet
    }
  };
  ctrl.put_XferStart(kTrue);
  // The restart is refused once, the host's stop raises no AbortTransfer, and after the engine
  // returns a new start is accepted again.
  EXPECT_EQ(log.Count("HasError:You can't do file-transfer now since another file-transfer is underway."), 1);
  EXPECT_EQ(log.Count("AbortTransfer"), 0);  // a stop asked for by the host is no abort
  log.on_event = nullptr;
  log.events.clear();
  ctrl.put_XferStart(kTrue);  // accepted once the engine has returned
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.front(), "DoInit");
}

}  // namespace
}  // namespace talvex
