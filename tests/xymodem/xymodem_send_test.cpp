// The XModem/YModem sender against a scripted receiver on a virtual clock:
// the exact bytes on the line, the events and their order, retries, time-outs
// and cancels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "control/talvex_ctrl.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/fakes/xy_frames.h"
#include "xymodem/xymodem.h"

namespace talvex {
namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;
using testing::EventLog;
using testing::ScriptedLine;
using testing::TempDir;
using testing::VirtualClock;
using xymodem::kACK;
using xymodem::kBS;
using xymodem::kCAN;
using xymodem::kEOT;
using xymodem::kNAK;
using xymodem::kSOH;
using xymodem::kSTX;
using xymodem::kSUB;

const Bytes kAbort = {kCAN, kCAN, kCAN, kCAN, kCAN, kCAN, kCAN, kCAN, kBS, kBS, kBS, kBS, kBS, kBS, kBS, kBS};
const Bytes kEot = {kEOT};
const Bytes kNone = {};
const std::string kDataError = "HasError:Data error, try again...";
const std::string kTimeout = "HasError:No response (timeout), try again...";
const std::string kTooMany = "HasError:Too many errors, action terminated.";

using Check = testing::XYCheck;
using testing::ReferenceCrc16;

// A block as a receiver expects it: the data padded with SUB to `size`.
Bytes Frame(uint8_t header, int number, Bytes data, size_t size, Check check = Check::kCrc) {
  data.resize(size, kSUB);
  return testing::XYFrame(header, uint8_t(number), data, check);
}

// The YModem header block: name, NUL, decimal size, NULs; cut at 128 bytes.
Bytes Header(const std::string& name, size_t size) {
  const std::string info = name + std::string(1, '\0') + std::to_string(size);
  Bytes data(info.begin(), info.end());
  data.resize(128, 0);
  return Frame(kSOH, 0, data, 128);
}

const Bytes kEndOfBatch = Frame(kSOH, 0, Bytes(128, 0), 128);

Bytes Content(size_t size, int seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 31 + size_t(seed) * 7 + i / 256) % 251);
  return bytes;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + long(from), bytes.begin() + long(to));
}

Events FileEvents(const std::string& name, int blocks) {
  Events events = {"StartFile:" + name};
  events.insert(events.end(), size_t(blocks), "OneBlockDone");
  events.push_back("FinishFile:" + name);
  return events;
}

Events Concat(std::initializer_list<Events> parts) {
  Events all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A write's kind, for comparing the shape of a run: "H:<name>" for a header
// block, "END" for the end-of-batch block, "B<n>" for data block n, "EOT",
// "ABORT", or "?" for anything else.
std::string Kind(const Bytes& write) {
  if (write == kAbort) return "ABORT";
  if (write == kEot) return "EOT";
  if (write.size() == 133 && write[0] == kSOH && write[1] == 0 && write[2] == 255 && write[3] == 0) return "END";
  if (write.size() == 133 && write[0] == kSOH && write[1] == 0 && write[2] == 255) {
    return "H:" + std::string(reinterpret_cast<const char*>(&write[3]));
  }
  if (write.size() > 3 && (write[0] == kSOH || write[0] == kSTX)) return "B" + std::to_string(write[1]);
  return "?";
}

struct FileSpec {
  std::string name;
  size_t size;
};

class XYSenderTest : public ::testing::Test {
 protected:
  // One virtual millisecond a yield: a 30-second wait passes in 30000 polls.
  VirtualClock clock{1000};
  ScriptedLine line{&clock};
  EventLog log;
  TempDir dir;
  TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};
  std::map<std::string, Bytes> files;

  // The scripted receiver: the n-th write the control makes is answered
  // with replies[n]; later ones with `eot_reply` for an EOT when it is set
  // (a YModem receiver asks for the next header right away) and with
  // `otherwise` for the rest. The abort sequence gets no answer.
  std::vector<Bytes> replies;
  Bytes otherwise = {kACK};
  std::optional<Bytes> eot_reply;
  size_t next_reply = 0;

  void SetUp() override {
    ctrl.Advise(&log);
    ctrl.put_Port("/dev/scripted");
    ctrl.put_XferWorkDir(dir.path());
    line.peer = [this](ScriptedLine& l, const Bytes& written) {
      if (written == kAbort) return;
      if (next_reply < replies.size()) {
        l.Queue(replies[next_reply]);
      } else if (written == kEot && eot_reply) {
        l.Queue(*eot_reply);
      } else {
        l.Queue(otherwise);
      }
      ++next_reply;
    };
  }
  void TearDown() override { ctrl.Advise(nullptr); }

  void AddFile(const FileSpec& spec) {
    files[spec.name] = Content(spec.size, int(files.size()) + 1);
    dir.Write(spec.name, files[spec.name]);
  }

  // Runs one upload; `start` is what the receiver sends first (empty: nothing).
  void Send(ProtocolType protocol, const std::vector<std::string>& names, const Bytes& start) {
    if (protocol == YModem && !eot_reply) eot_reply = Bytes{kACK, 'C'};
    if (protocol == YModemG && !eot_reply) eot_reply = Bytes{kACK, 'G'};
    ctrl.put_XferProtocol(protocol);
    ctrl.put_XferMode(FileUpload);
    ctrl.XferClearAllFiles();
    for (const auto& name : names) ctrl.XferAddFile(name);
    ctrl.put_PortOpen(kTrue);
    line.Queue(start);  // after the open, which empties the driver's queues
    ctrl.put_XferStart(kTrue);
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const auto& w : line.writes) kinds.push_back(Kind(w));
    return kinds;
  }
};

TEST(XYSenderReference, ChecksMatchPublishedValues) {
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ReferenceCrc16(digits), 0x31C3);
  EXPECT_EQ(testing::ReferenceSum(digits), 221);
}

// ---------------------------------------------------------------------------
// Frames, byte for byte.

struct FrameCase {
  const char* name;
  ProtocolType protocol;
  uint8_t start;
  std::vector<FileSpec> files;
  ProtocolType protocol_after;
  // The expected writes, from the files' contents.
  std::function<std::vector<Bytes>(std::map<std::string, Bytes>&)> writes;
  Events events;  // after DoInit
};

class XYSenderFrameTest : public XYSenderTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(XYSenderFrameTest, WritesExactlyTheseFrames) {
  const FrameCase& c = GetParam();
  std::vector<std::string> names;
  for (const auto& f : c.files) {
    AddFile(f);
    names.push_back(f.name);
  }
  if (c.protocol == YModemG) otherwise = kNone;  // a streaming receiver answers only the EOT

  Send(c.protocol, names, {c.start});

  const std::vector<Bytes> expected = c.writes(files);
  ASSERT_EQ(line.writes.size(), expected.size()) << ::testing::PrintToString(Kinds());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(line.writes[i], expected[i]) << "write " << i;
  EXPECT_EQ(log.events, Concat({{"DoInit"}, c.events}));
  EXPECT_EQ(ctrl.get_XferProtocol(), c.protocol_after);
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), int32_t(c.files.back().size));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, XYSenderFrameTest,
    ::testing::Values(FrameCase{"XModemCrc300Bytes",
                                XModemCRC,
                                'C',
                                {{"f.bin", 300}},
                                XModemCRC,
                                [](auto& f) {
                                  const Bytes& d = f["f.bin"];
                                  // The third block: 44 file bytes and 84 SUB.
                                  return std::vector<Bytes>{Frame(kSOH, 1, Slice(d, 0, 128), 128),
                                                            Frame(kSOH, 2, Slice(d, 128, 256), 128),
                                                            Frame(kSOH, 3, Slice(d, 256, 300), 128), kEot};
                                },
                                Concat({FileEvents("f.bin", 3), {"FinishTransfer"}})},
                      FrameCase{"XModemChecksum200Bytes",
                                XModemChecksum,
                                kNAK,
                                {{"f.bin", 200}},
                                XModemChecksum,
                                [](auto& f) {
                                  const Bytes& d = f["f.bin"];
                                  return std::vector<Bytes>{Frame(kSOH, 1, Slice(d, 0, 128), 128, Check::kSum),
                                                            Frame(kSOH, 2, Slice(d, 128, 200), 128, Check::kSum), kEot};
                                },
                                Concat({FileEvents("f.bin", 2), {"FinishTransfer"}})},
                      // 76 bytes left: a 128-byte block with 52 SUB rather than 948.
                      FrameCase{"XModem1K1100Bytes",
                                XModem1K,
                                'C',
                                {{"f.bin", 1100}},
                                XModem1K,
                                [](auto& f) {
                                  const Bytes& d = f["f.bin"];
                                  return std::vector<Bytes>{Frame(kSTX, 1, Slice(d, 0, 1024), 1024),
                                                            Frame(kSOH, 2, Slice(d, 1024, 1100), 128), kEot};
                                },
                                Concat({FileEvents("f.bin", 2), {"FinishTransfer"}})},
                      // 176 bytes left: more than 128, so a 1024-byte block with 848 SUB.
                      FrameCase{"XModem1K1200Bytes",
                                XModem1K,
                                'C',
                                {{"f.bin", 1200}},
                                XModem1K,
                                [](auto& f) {
                                  const Bytes& d = f["f.bin"];
                                  return std::vector<Bytes>{Frame(kSTX, 1, Slice(d, 0, 1024), 1024),
                                                            Frame(kSTX, 2, Slice(d, 1024, 1200), 1024), kEot};
                                },
                                Concat({FileEvents("f.bin", 2), {"FinishTransfer"}})},
                      // Exactly 128 bytes left: a full 128-byte block, no padding.
                      FrameCase{"XModem1K1152Bytes",
                                XModem1K,
                                'C',
                                {{"f.bin", 1152}},
                                XModem1K,
                                [](auto& f) {
                                  const Bytes& d = f["f.bin"];
                                  return std::vector<Bytes>{Frame(kSTX, 1, Slice(d, 0, 1024), 1024),
                                                            Frame(kSOH, 2, Slice(d, 1024, 1152), 128), kEot};
                                },
                                Concat({FileEvents("f.bin", 2), {"FinishTransfer"}})},
                      // A checksum sender answered with "C" moves up to 1K blocks with CRC.
                      FrameCase{"XModemChecksumHearingCSwitchesTo1K",
                                XModemChecksum,
                                'C',
                                {{"f.bin", 1100}},
                                XModem1K,
                                [](auto& f) {
                                  const Bytes& d = f["f.bin"];
                                  return std::vector<Bytes>{Frame(kSTX, 1, Slice(d, 0, 1024), 1024),
                                                            Frame(kSOH, 2, Slice(d, 1024, 1100), 128), kEot};
                                },
                                Concat({FileEvents("f.bin", 2), {"FinishTransfer"}})},
                      FrameCase{"YModem1234ByteATxt",
                                YModem,
                                'C',
                                {{"a.txt", 1234}},
                                YModem,
                                [](auto& f) {
                                  const Bytes& d = f["a.txt"];
                                  Bytes header_data = {'a', '.', 't', 'x', 't', 0, '1', '2', '3', '4'};
                                  header_data.resize(128, 0);  // 118 NULs
                                  std::vector<Bytes> w = {Frame(kSOH, 0, header_data, 128)};
                                  for (int n = 1; n <= 10; ++n) {
                                    w.push_back(Frame(
                                        kSOH, n, Slice(d, size_t(n - 1) * 128, std::min<size_t>(size_t(n) * 128, 1234)),
                                        128));
                                  }
                                  w.push_back(kEot);
                                  w.push_back(kEndOfBatch);
                                  return w;
                                },
                                Concat({FileEvents("a.txt", 10), {"FinishTransfer"}})},
                      FrameCase{"YModemTwoFiles",
                                YModem,
                                'C',
                                {{"a.txt", 200}, {"b.bin", 100}},
                                YModem,
                                [](auto& f) {
                                  const Bytes& a = f["a.txt"];
                                  const Bytes& b = f["b.bin"];
                                  return std::vector<Bytes>{Header("a.txt", 200),
                                                            Frame(kSOH, 1, Slice(a, 0, 128), 128),
                                                            Frame(kSOH, 2, Slice(a, 128, 200), 128),
                                                            kEot,
                                                            Header("b.bin", 100),
                                                            Frame(kSOH, 1, b, 128),
                                                            kEot,
                                                            kEndOfBatch};
                                },
                                Concat({FileEvents("a.txt", 2), FileEvents("b.bin", 1), {"FinishTransfer"}})},
                      // The name fills the whole data area; the size no longer fits.
                      FrameCase{"YModemLongNameIsCutAt128",
                                YModem,
                                'C',
                                {{std::string(130, 'n'), 10}},
                                YModem,
                                [](auto& f) {
                                  const std::string name(130, 'n');
                                  return std::vector<Bytes>{Frame(kSOH, 0, Bytes(128, 'n'), 128),
                                                            Frame(kSOH, 1, f[name], 128), kEot, kEndOfBatch};
                                },
                                Concat({FileEvents(std::string(130, 'n'), 1), {"FinishTransfer"}})},
                      FrameCase{"YModemGStreams",
                                YModemG,
                                'G',
                                {{"g.bin", 300}},
                                YModemG,
                                [](auto& f) {
                                  const Bytes& d = f["g.bin"];
                                  return std::vector<Bytes>{Header("g.bin", 300),
                                                            Frame(kSOH, 1, Slice(d, 0, 128), 128),
                                                            Frame(kSOH, 2, Slice(d, 128, 256), 128),
                                                            Frame(kSOH, 3, Slice(d, 256, 300), 128),
                                                            kEot,
                                                            kEndOfBatch};
                                },
                                Concat({FileEvents("g.bin", 3), {"FinishTransfer"}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XYSenderTest, Block256CarriesNumberZero) {
  AddFile({"big.bin", 256 * 128 + 1});
  Send(XModemCRC, {"big.bin"}, {'C'});
  ASSERT_EQ(line.writes.size(), 258u);  // 257 blocks and the EOT
  const auto number = [&](size_t block) {
    return std::make_pair(line.writes[block - 1][1], line.writes[block - 1][2]);
  };
  EXPECT_EQ(number(255), std::make_pair(uint8_t(255), uint8_t(0)));
  EXPECT_EQ(number(256), std::make_pair(uint8_t(0), uint8_t(255)));
  EXPECT_EQ(number(257), std::make_pair(uint8_t(1), uint8_t(254)));
  EXPECT_EQ(line.writes[256], Frame(kSOH, 1, Bytes{files["big.bin"].back()}, 128));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// A YModem-G sender talking to a plain YModem receiver must wait for each
// ACK: a NAK then brings the block again, where a streaming sender would
// not look.
TEST_F(XYSenderTest, YModemGHearingCFallsBackToAcknowledgedYModem) {
  AddFile({"g.bin", 200});
  replies = {{kACK}, {kNAK}};
  eot_reply = Bytes{kACK, 'C'};  // and it asks for the end of the batch with "C" too
  Send(YModemG, {"g.bin"}, {'C'});
  EXPECT_EQ(ctrl.get_XferProtocol(), YModem);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"H:g.bin", "B1", "B1", "B2", "EOT", "END"}));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:g.bin", "OneBlockDone", kDataError, "OneBlockDone", "OneBlockDone",
                                "FinishFile:g.bin", "FinishTransfer"}));
}

TEST_F(XYSenderTest, YModemWithLongBlocksKeepsShortHeadersAndStartsEachFileLong) {
  EXPECT_THROW(ctrl.put_XferBlockLength(512), AutomationError);
  EXPECT_EQ(ctrl.get_XferBlockLength(), 128);
  ctrl.put_XferBlockLength(1024);
  AddFile({"a.bin", 1100});  // ends on a short block
  AddFile({"b.bin", 2048});  // which must not shorten the next file's blocks
  Send(YModem, {"a.bin", "b.bin"}, {'C'});
  const Bytes& a = files["a.bin"];
  const Bytes& b = files["b.bin"];
  EXPECT_EQ(line.writes, (std::vector<Bytes>{Header("a.bin", 1100), Frame(kSTX, 1, Slice(a, 0, 1024), 1024),
                                             Frame(kSOH, 2, Slice(a, 1024, 1100), 128), kEot, Header("b.bin", 2048),
                                             Frame(kSTX, 1, Slice(b, 0, 1024), 1024),
                                             Frame(kSTX, 2, Slice(b, 1024, 2048), 1024), kEot, kEndOfBatch}));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// A YModem receiver empties its input after the ACK of an EOT and asks for
// the next header with "C": a block sent before that request would be lost.
struct RequestCase {
  const char* name;
  int polls_to_request;  // after the ACK of each EOT; 0: never asks
  std::vector<std::string> writes;
  Events events;  // OneBlockDone left out
};

class XYSenderRequestTest : public XYSenderTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(XYSenderRequestTest, NextHeaderWaitsForTheRequest) {
  const RequestCase& c = GetParam();
  AddFile({"a.bin", 100});
  AddFile({"b.bin", 100});
  eot_reply = Bytes{kACK};
  std::vector<size_t> asked_at;  // writes made when each request came
  int polls_left = 0;
  line.peer = [&polls_left, &c, peer = line.peer](ScriptedLine& l, const Bytes& written) {
    peer(l, written);
    if (written == kEot) polls_left = c.polls_to_request;
  };
  line.on_poll = [&](ScriptedLine& l) {
    if (polls_left > 0 && --polls_left == 0) {
      asked_at.push_back(l.writes.size());
      l.Queue('C');
    }
  };
  Send(YModem, {"a.bin", "b.bin"}, {'C'});
  EXPECT_EQ(Kinds(), c.writes);
  EXPECT_EQ(log.WithoutBlocks(), c.events);
  // Nothing went out between each EOT and the request that followed it.
  EXPECT_EQ(asked_at.size(), c.polls_to_request > 0 ? 2u : 0u);
  for (size_t at : asked_at) EXPECT_EQ(Kind(line.writes.at(at - 1)), "EOT");
}

INSTANTIATE_TEST_SUITE_P(Receivers, XYSenderRequestTest,
                         ::testing::Values(RequestCase{"AskedLater",
                                                       50,
                                                       {"H:a.bin", "B1", "EOT", "H:b.bin", "B1", "EOT", "END"},
                                                       {"DoInit", "StartFile:a.bin", "FinishFile:a.bin",
                                                        "StartFile:b.bin", "FinishFile:b.bin", "FinishTransfer"}},
                                           RequestCase{"NeverAsked",
                                                       0,
                                                       {"H:a.bin", "B1", "EOT", "ABORT"},
                                                       Concat({{"DoInit", "StartFile:a.bin", "FinishFile:a.bin"},
                                                               Events(5, kTimeout),
                                                               {kTooMany, "AbortTransfer"}})}),
                         [](const auto& info) { return std::string(info.param.name); });

// A YModem receiver acknowledges the header, then asks for the data with
// "C" and empties its input in between: the first block waits for the "C".
TEST_F(XYSenderTest, FirstDataBlockWaitsForTheRequestAfterTheHeader) {
  AddFile({"a.bin", 100});
  replies = {{kACK}};  // the header's ACK comes alone
  size_t asked_at = 0;
  int polls = 0;
  line.on_poll = [&](ScriptedLine& l) {
    if (l.writes.size() == 1 && asked_at == 0 && ++polls == 50) {
      asked_at = l.writes.size();
      l.Queue('C');
    }
  };
  Send(YModem, {"a.bin"}, {'C'});
  EXPECT_EQ(asked_at, 1u);  // nothing but the header had gone out when it asked
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"H:a.bin", "B1", "EOT", "END"}));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// A reply that arrives after the one already taken, while the next block is
// built, must not pass for the answer to that block.
TEST_F(XYSenderTest, LateReplyIsNotTakenForTheNextBlocksAnswer) {
  AddFile({"f.bin", 200});
  // Queued at the first yield after the ACK of block 1 has been read.
  std::function<void()> stray = [&] {
    if (line.to_control.empty()) {
      line.Queue(kNAK);
    } else {
      platform::MessageLoop::Current().Post(stray);
    }
  };
  line.peer = [&, peer = line.peer](ScriptedLine& l, const Bytes& written) {
    peer(l, written);
    if (l.writes.size() == 1) platform::MessageLoop::Current().Post(stray);
  };
  Send(XModemCRC, {"f.bin"}, {'C'});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"B1", "B2", "EOT"}));
  EXPECT_EQ(log.Count(kDataError), 0);
}

// A host's stop that lands while a block is being built: the block is not
// sent after the abort sequence.
TEST_F(XYSenderTest, XferStopWhileABlockIsBuiltSendsNoBlock) {
  AddFile({"f.bin", 100});
  // The build of the block (reading, padding, 128 bytes of CRC) takes well
  // over 100 virtual ms at one ms a yield; the stop comes in its middle.
  platform::Timer stop(clock, 100, [&] { ctrl.put_XferStop(kTrue); });
  log.on_event = [&](const std::string& e) {
    if (e == "StartFile:f.bin") stop.SetEnabled(true);
  };
  Send(XModemCRC, {"f.bin"}, {'C'});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"ABORT", "ABORT"}));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:f.bin"}));
}

// XModem sends the list's first entry only; a list the host has emptied
// holds none, and its old first entry is not sent.
TEST_F(XYSenderTest, EmptiedListSendsNothing) {
  AddFile({"old.bin", 100});
  ctrl.put_XferProtocol(XModemCRC);
  ctrl.XferAddFile("old.bin");
  Send(XModemCRC, {}, {'C'});
  EXPECT_EQ(Kinds(), std::vector<std::string>{"ABORT"});
  EXPECT_EQ(log.events, (Events{"DoInit", "AbortTransfer"}));
}

// ---------------------------------------------------------------------------
// Replies, retries, time-outs and cancels; one block of 100 bytes in XModem CRC.

struct ReplyCase {
  const char* name;
  Bytes start;                 // what the receiver sends before the first block
  std::vector<Bytes> replies;  // to each write in turn
  Bytes otherwise;             // to every later write
  std::vector<std::string> writes;
  Events events;
};

class XYSenderReplyTest : public XYSenderTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(XYSenderReplyTest, LineAndEvents) {
  const ReplyCase& c = GetParam();
  AddFile({"f.bin", 100});
  replies = c.replies;
  otherwise = c.otherwise;
  Send(XModemCRC, {"f.bin"}, c.start);
  EXPECT_EQ(Kinds(), c.writes);
  EXPECT_EQ(log.events, c.events);
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
  // The same block went again; the bytes done did not grow with it.
  if (log.Count("StartFile:f.bin") == 1) {
    EXPECT_EQ(ctrl.get_XferCurrBytes(), 100);
  }
}

Events Repeat(const Events& events, int n) {
  Events all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), events.begin(), events.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, XYSenderReplyTest,
    ::testing::Values(
        ReplyCase{"NakBringsTheSameBlockAgain",
                  {'C'},
                  {{kNAK}},
                  {kACK},
                  {"B1", "B1", "EOT"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", kDataError, "OneBlockDone", "FinishFile:f.bin",
                   "FinishTransfer"}},
        // The start character counts as a negative reply too.
        ReplyCase{"StartCharBringsTheSameBlockAgain",
                  {'C'},
                  {{'C'}},
                  {kACK},
                  {"B1", "B1", "EOT"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", kDataError, "OneBlockDone", "FinishFile:f.bin",
                   "FinishTransfer"}},
        ReplyCase{"SixNaksEndTheTransfer",
                  {'C'},
                  {},
                  {kNAK},
                  {"B1", "B1", "B1", "B1", "B1", "B1", "ABORT"},
                  Concat({{"DoInit", "StartFile:f.bin"},
                          Repeat({"OneBlockDone", kDataError}, 5),
                          {"OneBlockDone", kTooMany, "AbortTransfer"}})},
        // Thirty seconds of silence: the block goes again after each
        // time-out, and the sixth ends the transfer.
        ReplyCase{"SilentReceiverTimesOut",
                  {'C'},
                  {},
                  {},
                  {"B1", "B1", "B1", "B1", "B1", "B1", "ABORT"},
                  Concat({{"DoInit", "StartFile:f.bin", "OneBlockDone"},
                          Repeat({kTimeout, "OneBlockDone"}, 5),
                          {kTooMany, "AbortTransfer"}})},
        // The ACK was lost: the block goes again after the time-out.
        ReplyCase{"LostAckBringsTheBlockAgain",
                  {'C'},
                  {{}},
                  {kACK},
                  {"B1", "B1", "EOT"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", kTimeout, "OneBlockDone", "FinishFile:f.bin",
                   "FinishTransfer"}},
        // Negative replies and time-outs count toward one limit of retries.
        ReplyCase{"NaksAndTimeOutsShareTheLimit",
                  {'C'},
                  {{kNAK}, {kNAK}, {kNAK}},
                  {},
                  {"B1", "B1", "B1", "B1", "B1", "B1", "ABORT"},
                  Concat({{"DoInit", "StartFile:f.bin", "OneBlockDone"},
                          Repeat({kDataError, "OneBlockDone"}, 3),
                          Repeat({kTimeout, "OneBlockDone"}, 2),
                          {kTimeout, kTooMany, "AbortTransfer"}})},
        ReplyCase{"NoStartCharacter",
                  {},
                  {},
                  {},
                  {"ABORT"},
                  Concat({{"DoInit"}, Repeat({kTimeout}, 5), {kTooMany, "AbortTransfer"}})},
        // A receiver's noise before its start character does not matter.
        ReplyCase{"LastByteReadDecidesTheStart",
                  {'x', 'y', 'C'},
                  {},
                  {kACK},
                  {"B1", "EOT"},
                  Concat({{"DoInit"}, FileEvents("f.bin", 1), {"FinishTransfer"}})},
        ReplyCase{"CanWhileWaitingEndsTheTransfer", {kCAN}, {}, {}, {"ABORT"}, {"DoInit", "AbortTransfer"}},
        // The receiver has cancelled: nothing more goes out, not even an
        // abort sequence.
        ReplyCase{"FiveCansCancel",
                  {'C'},
                  {{kCAN, kCAN, kCAN, kCAN, kCAN}},
                  {kACK},
                  {"B1"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", "AbortTransfer"}},
        // A reply noise damaged may have been an ACK or a NAK: the block
        // goes again, which is right either way.
        ReplyCase{"DamagedReplyBringsTheBlockAgain",
                  {'C'},
                  {{'?'}},
                  {kACK},
                  {"B1", "B1", "EOT"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", kDataError, "OneBlockDone", "FinishFile:f.bin",
                   "FinishTransfer"}},
        // Noise ahead of the answer in the same read does not hide it.
        ReplyCase{"AnswerBehindNoiseCounts",
                  {'C'},
                  {{'?', kACK}},
                  {kACK},
                  {"B1", "EOT"},
                  Concat({{"DoInit"}, FileEvents("f.bin", 1), {"FinishTransfer"}})},
        // A refused EOT goes again at once. Some receivers refuse the first
        // EOT on purpose: no notice on a clean line.
        ReplyCase{"EotNakedOnceThenAcked",
                  {'C'},
                  {{kACK}, {kNAK}},
                  {kACK},
                  {"B1", "EOT", "EOT"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", "FinishFile:f.bin", "FinishTransfer"}},
        // A late start request (a streaming receiver's "G" after the header)
        // is no answer to the EOT: the sender keeps waiting for one.
        ReplyCase{"LateStartRequestIsNoAnswerToTheEot",
                  {'C'},
                  {{kACK}, {'G'}},
                  {kACK},
                  {"B1", "EOT", "EOT"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", kTimeout, "FinishFile:f.bin", "FinishTransfer"}},
        // A receiver that never takes the EOT cannot hold the sender for good.
        ReplyCase{"EotNeverAccepted",
                  {'C'},
                  {{kACK}},
                  {kNAK},
                  {"B1", "EOT", "EOT", "EOT", "EOT", "EOT", "EOT", "ABORT"},
                  {"DoInit", "StartFile:f.bin", "OneBlockDone", kTooMany, "AbortTransfer"}},
        // Silence after the EOT: it goes again every five seconds, six times.
        ReplyCase{"SilenceAfterEot",
                  {'C'},
                  {{kACK}},
                  {},
                  {"B1", "EOT", "EOT", "EOT", "EOT", "EOT", "EOT", "ABORT"},
                  Concat({{"DoInit", "StartFile:f.bin", "OneBlockDone"},
                          Repeat({kTimeout}, 5),
                          {kTooMany, "AbortTransfer"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The end-of-batch block goes again when the receiver refuses it, and once
// more after silence: a receiver that emptied its input just as the block
// arrived waits for it still. Silence after that means it took the block
// and its ACK was lost.
struct EndOfBatchCase {
  const char* name;
  std::vector<Bytes> answers;  // to the end-of-batch blocks, in order
  std::vector<std::string> kinds;
};

void PrintTo(const EndOfBatchCase& c, std::ostream* os) { *os << c.name; }

class XYSenderEndOfBatchTest : public XYSenderTest, public ::testing::WithParamInterface<EndOfBatchCase> {};

TEST_P(XYSenderEndOfBatchTest, GoesAgainUntilTakenOrSilentTwice) {
  AddFile({"a.bin", 100});
  replies = {{kACK, 'C'}, {kACK}, {kACK, 'C'}};
  for (const Bytes& answer : GetParam().answers) replies.push_back(answer);
  Send(YModem, {"a.bin"}, {'C'});
  EXPECT_EQ(Kinds(), GetParam().kinds);
  EXPECT_EQ(log.events, Concat({{"DoInit"}, FileEvents("a.bin", 1), {"FinishTransfer"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, XYSenderEndOfBatchTest,
    ::testing::Values(
        EndOfBatchCase{"Acknowledged", {{kACK}}, {"H:a.bin", "B1", "EOT", "END"}},
        EndOfBatchCase{"RefusedThenAcknowledged", {{kNAK}, {kACK}}, {"H:a.bin", "B1", "EOT", "END", "END"}},
        EndOfBatchCase{"LostThenAcknowledged", {{}, {kACK}}, {"H:a.bin", "B1", "EOT", "END", "END"}},
        EndOfBatchCase{"RefusedThenSilentTwice", {{kNAK}, {}, {}}, {"H:a.bin", "B1", "EOT", "END", "END", "END"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that stops inside an event: the transfer ends at once, with the
// abort sequence (once from the stop, once as the engine returns) and
// neither AbortTransfer nor FinishTransfer.
TEST_F(XYSenderTest, XferStopInsideAnEventEndsQuietly) {
  AddFile({"f.bin", 300});
  log.on_event = [this](const std::string& e) {
    if (e == "OneBlockDone") {
      ctrl.put_XferStop(kTrue);
      EXPECT_EQ(ctrl.get_Transferring(), kFalse);
    }
  };
  Send(XModemCRC, {"f.bin"}, {'C'});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"B1", "ABORT", "ABORT"}));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:f.bin", "OneBlockDone"}));
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);

  // The engine has returned: the next transfer is accepted and runs.
  log.on_event = nullptr;
  log.events.clear();
  line.writes.clear();
  line.Queue('C');
  ctrl.put_XferStart(kTrue);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"B1", "B2", "B3", "EOT"}));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// A receiver empties its input right after each answer. Event-driven, a
// sender stopped just as an answer came leaves it a moment before the abort,
// which would otherwise be emptied away with the rest and leave the receiver
// waiting for good; under fixed pacing the abort goes at once, as it always has.
TEST_F(XYSenderTest, AnAbortLeavesTheReceiverAMomentAfterItsAnswer) {
  for (const PacingType pacing : {PacingType::kEventDriven, PacingType::kFixed}) {
    SCOPED_TRACE(pacing == PacingType::kEventDriven ? "event-driven" : "fixed");
    AddFile({"f.bin", 300});
    ctrl.put_XferPacing(pacing);
    int64_t answered_us = 0;
    int64_t aborted_us = 0;
    line.peer = [&](ScriptedLine& l, const Bytes& written) {
      if (written == kAbort) {
        if (aborted_us == 0) aborted_us = clock.NowUs();
        return;
      }
      answered_us = clock.NowUs();
      l.Queue(kACK);
      ctrl.put_XferStop(kTrue);  // the host's stop, as the answer comes
    };
    Send(XModemCRC, {"f.bin"}, {'C'});
    line.peer = nullptr;
    ASSERT_GT(aborted_us, 0);
    if (pacing == PacingType::kEventDriven) {
      EXPECT_GE(aborted_us - answered_us, 10'000);
    } else {
      EXPECT_LT(aborted_us - answered_us, 10'000);
    }
    line.writes.clear();
  }
}

// ---------------------------------------------------------------------------
// Start order: a receiver that starts seconds after the sender.

struct LateStartCase {
  const char* name;
  ProtocolType protocol;
  uint8_t start;
  std::vector<std::string> writes;
};

class XYSenderLateStartTest : public XYSenderTest, public ::testing::WithParamInterface<LateStartCase> {};

// The wait for the receiver timed out once before its request came; the
// first block's reply wait must not take that expiry for its own and send
// the block again at once (the receiver would acknowledge both copies).
TEST_P(XYSenderLateStartTest, ReceiverSevenSecondsLateGetsEachBlockOnce) {
  const LateStartCase& c = GetParam();
  AddFile({"f.bin", 300});
  if (c.protocol == YModemG) otherwise = kNone;
  const int64_t asks_at_us = clock.NowUs() + 7'000'000;
  line.on_poll = [&, asked = false](ScriptedLine& l) mutable {
    if (!asked && clock.NowUs() >= asks_at_us) {
      asked = true;
      l.Queue(c.start);
    }
  };
  Send(c.protocol, {"f.bin"}, {});
  EXPECT_EQ(Kinds(), c.writes);
  EXPECT_EQ(log.WithoutBlocks(), (Events{"DoInit", kTimeout, "StartFile:f.bin", "FinishFile:f.bin", "FinishTransfer"}));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, XYSenderLateStartTest,
    ::testing::Values(LateStartCase{"XModemChecksum", XModemChecksum, kNAK, {"B1", "B2", "B3", "EOT"}},
                      LateStartCase{"XModemCrc", XModemCRC, 'C', {"B1", "B2", "B3", "EOT"}},
                      LateStartCase{"XModem1K", XModem1K, 'C', {"B1", "EOT"}},
                      LateStartCase{"YModem", YModem, 'C', {"H:f.bin", "B1", "B2", "B3", "EOT", "END"}},
                      LateStartCase{"YModemG", YModemG, 'G', {"H:f.bin", "B1", "B2", "B3", "EOT", "END"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver that started first has asked several times before the sender
// listens: the requests waiting are one start, not replies to blocks.
TEST_F(XYSenderTest, SenderSevenSecondsLateAfterTheReceiversRequests) {
  AddFile({"f.bin", 300});
  clock.Advance(7'000'000);
  Send(XModemCRC, {"f.bin"}, {'C', 'C'});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"B1", "B2", "B3", "EOT"}));
  EXPECT_EQ(log.Count(kDataError) + log.Count(kTimeout), 0);
}

// ---------------------------------------------------------------------------
// Noisy lines: 1K blocks that keep failing, a streaming receiver that gives up.

struct FallbackCase {
  const char* name;
  std::vector<Bytes> replies;
  // Expected data blocks as (header byte, number, first file byte, length).
  std::vector<std::tuple<uint8_t, int, size_t, size_t>> blocks;
};

class XYSenderFallbackTest : public XYSenderTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(XYSenderFallbackTest, RefusedLongBlocksGoOnAsShortOnes) {
  const FallbackCase& c = GetParam();
  AddFile({"f.bin", 1400});
  replies = c.replies;
  Send(XModem1K, {"f.bin"}, {'C'});
  const Bytes& d = files["f.bin"];
  std::vector<Bytes> expected;
  for (const auto& [header, number, from, length] : c.blocks) {
    const size_t size = header == kSTX ? 1024 : 128;
    expected.push_back(Frame(header, number, Slice(d, from, std::min(from + length, d.size())), size));
  }
  expected.push_back(kEot);
  ASSERT_EQ(line.writes.size(), expected.size()) << ::testing::PrintToString(Kinds());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(line.writes[i], expected[i]) << "write " << i;
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 1400);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, XYSenderFallbackTest,
    ::testing::Values(
        // One refusal: the line still carries 1K blocks.
        FallbackCase{"OneRefusalKeeps1K", {{kNAK}}, {{kSTX, 1, 0, 1024}, {kSTX, 1, 0, 1024}, {kSTX, 2, 1024, 376}}},
        // Two: block 1's bytes go again as blocks 1 to 8, and the rest of
        // the file in 128-byte blocks numbered on from there.
        FallbackCase{"TwoRefusalsFallBack",
                     {{kNAK}, {}},
                     {{kSTX, 1, 0, 1024},
                      {kSTX, 1, 0, 1024},
                      {kSOH, 1, 0, 128},
                      {kSOH, 2, 128, 128},
                      {kSOH, 3, 256, 128},
                      {kSOH, 4, 384, 128},
                      {kSOH, 5, 512, 128},
                      {kSOH, 6, 640, 128},
                      {kSOH, 7, 768, 128},
                      {kSOH, 8, 896, 128},
                      {kSOH, 9, 1024, 128},
                      {kSOH, 10, 1152, 128},
                      {kSOH, 11, 1280, 120}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver that empties its input after each answer loses the start of a
// block that reached it too early, and refuses the rest before the block can
// have arrived whole. That is no damage on the line: the sender drops what
// it still holds to send, lets the rest of the block go by, and sends the
// block again, as a 1K block, once the receiver asks or has been silent. A
// refusal that comes after the block has gone is the line's damage and
// still leads to short blocks.
struct RefusalTimingCase {
  const char* name;
  int64_t refused_after_ms;  // from the write of block 1 to each of its two refusals
  int64_t asks_after_ms;     // from a refusal to the receiver's NAK asking again; -1: it stays silent
  bool falls_back;
  int64_t min_gap_ms;  // from each refusal to the block's next write
  int64_t max_gap_ms;
};

class XYSenderRefusalTimingTest : public XYSenderTest, public ::testing::WithParamInterface<RefusalTimingCase> {};

TEST_P(XYSenderRefusalTimingTest, ResendsWhenTheReceiverIsInStep) {
  const RefusalTimingCase& c = GetParam();
  AddFile({"f.bin", 1400});
  ctrl.put_XferPacing(PacingType::kEventDriven);  // 9600 baud: a 1K block takes over a second
  std::vector<int64_t> written_us;
  std::vector<int64_t> refused_us;
  std::optional<int64_t> refuse_at;
  std::optional<int64_t> ask_at;
  line.peer = [&](ScriptedLine& l, const Bytes& written) {
    written_us.push_back(clock.NowUs());
    if (written.size() > 3 && written[1] == 1 && refused_us.size() < 2) {
      refuse_at = clock.NowUs() + c.refused_after_ms * 1000;
    } else {
      l.Queue(written == kAbort ? kNone : Bytes{kACK});
    }
  };
  line.on_poll = [&](ScriptedLine& l) {
    const int64_t now = clock.NowUs();
    if (refuse_at && now >= *refuse_at) {
      refuse_at.reset();
      refused_us.push_back(now);
      l.Queue(kNAK);
      if (c.asks_after_ms >= 0) ask_at = now + c.asks_after_ms * 1000;
    }
    if (ask_at && now >= *ask_at) {
      ask_at.reset();
      l.Queue(kNAK);
    }
  };
  Send(XModem1K, {"f.bin"}, {'C'});
  line.peer = nullptr;  // the hooks hold this test's locals
  line.on_poll = nullptr;

  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 1400);
  ASSERT_EQ(refused_us.size(), 2u);
  ASSERT_GE(line.writes.size(), 3u);
  EXPECT_EQ(line.writes[2][0], c.falls_back ? kSOH : kSTX);
  EXPECT_EQ(Kind(line.writes.back()), "EOT");
  for (size_t i = 0; i < 2; ++i) {
    const int64_t gap_ms = (written_us.at(i + 1) - refused_us[i]) / 1000;
    EXPECT_GE(gap_ms, c.min_gap_ms) << "resend " << i;
    EXPECT_LE(gap_ms, c.max_gap_ms) << "resend " << i;
  }
  const bool output_dropped =
      std::count(line.purges.begin(), line.purges.end(), platform::kPurgeTxAbort | platform::kPurgeTxClear) > 0;
  EXPECT_EQ(output_dropped, c.refused_after_ms == 0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, XYSenderRefusalTimingTest,
                         ::testing::Values(
                             // It asks once the rest of the block (256 bytes, 267 ms at 9600) has reached it.
                             RefusalTimingCase{"EarlyRefusalThenRequest", 0, 400, false, 395, 450},
                             // An answer while the rest is still arriving answers that rest.
                             RefusalTimingCase{"EarlyRefusalThenEarlyNak", 0, 100, false, 1700, 1900},
                             RefusalTimingCase{"EarlyRefusalThenSilence", 0, -1, false, 1700, 1900},
                             RefusalTimingCase{"LateRefusals", 1300, -1, true, 15, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once a receiver has lost step, every later block waits a moment after the
// answer before it, longer after each further loss; a receiver that never
// lost step gets each block at once, unless it answers slowly enough (a 1K
// block at 115200 takes 89 ms) that the moment costs little: then every
// block after the first answer waits it from the start.
TEST_F(XYSenderTest, BlocksWaitForAReceiverThatLostStepToEmptyItsInput) {
  struct Case {
    const char* name;
    int refusals;              // of block 1
    int64_t refused_after_ms;  // from its write: 0, before it can have arrived; later, after a silence
    int64_t answer_after_ms;   // from each block's write to its ACK
    int64_t guard_us;          // added to the time from each later ACK to the next block
  };
  const Case cases[] = {{"in step", 0, 0, 0, 0},
                        {"lost step once", 1, 0, 0, 1'000},
                        {"lost step twice", 2, 0, 0, 2'000},
                        {"silent after a lost start", 1, 3'000, 0, 1'000},
                        {"in step, slow answers", 0, 0, 90, 1'000},
                        // lost before any answer: the same moment, no more
                        {"lost step once, slow answers", 1, 0, 90, 1'000}};
  std::vector<int64_t> in_step_gaps_us;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.events.clear();
    AddFile({"g.bin", 4 * 1024});
    ctrl.put_XferPacing(PacingType::kEventDriven);
    ctrl.put_BaudRate(115200);
    int refused = 0;
    int64_t acked_us = -1;
    std::optional<int64_t> refuse_at;
    std::optional<int64_t> ack_at;
    std::vector<int64_t> gaps_us;
    line.on_poll = [&](ScriptedLine& l) {
      if (refuse_at && clock.NowUs() >= *refuse_at) {
        refuse_at.reset();
        l.Queue(kNAK);
      }
      if (ack_at && clock.NowUs() >= *ack_at) {
        ack_at.reset();
        l.Queue(kACK);
        acked_us = clock.NowUs();
      }
    };
    line.peer = [&](ScriptedLine& l, const Bytes& written) {
      if (written.size() < 3) return l.Queue(written == kAbort ? kNone : Bytes{kACK});
      if (written[1] == 1 && refused < c.refusals) {
        ++refused;
        refuse_at = clock.NowUs() + c.refused_after_ms * 1000;
        return;
      }
      if (acked_us >= 0) gaps_us.push_back(clock.NowUs() - acked_us);
      ack_at = clock.NowUs() + c.answer_after_ms * 1000;  // the ACK comes at the next look after that
    };
    Send(XModem1K, {"g.bin"}, {'C'});
    line.peer = nullptr;
    line.on_poll = nullptr;
    EXPECT_EQ(log.Count("FinishTransfer"), 1);
    ASSERT_EQ(gaps_us.size(), 3u);
    if (in_step_gaps_us.empty()) in_step_gaps_us = gaps_us;
    for (size_t i = 0; i < gaps_us.size(); ++i)
      EXPECT_EQ(gaps_us[i] - in_step_gaps_us[i], c.guard_us) << "block " << i + 2;
  }
}

// A receiver may take a second to answer the EOT (rx waits that long to see
// that no block follows). Event-driven, the sender sleeps through such a
// wait in the device instead of asking every millisecond.
TEST_F(XYSenderTest, TheWaitForTheAnswerToTheEotSleeps) {
  AddFile({"e.bin", 2000});
  ctrl.put_XferPacing(PacingType::kEventDriven);
  ctrl.put_BaudRate(115200);
  std::optional<int64_t> ack_at;
  int polls = 0;
  line.peer = [&](ScriptedLine& l, const Bytes& written) {
    if (written == kEot) {
      ack_at = clock.NowUs() + 1'000'000;
      return;
    }
    l.Queue(written == kAbort ? kNone : Bytes{kACK});
  };
  line.on_poll = [&](ScriptedLine& l) {
    if (!ack_at) return;
    ++polls;
    if (clock.NowUs() >= *ack_at) {
      ack_at.reset();
      l.Queue(Bytes{kACK});
    }
  };
  Send(XModem1K, {"e.bin"}, {'C'});
  line.peer = nullptr;
  line.on_poll = nullptr;
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_GT(polls, 0);
  EXPECT_LE(polls, 250);
}

// A YModem-G receiver that gives up sends CANs; the streaming sender reads
// no replies, yet it stops at the next block instead of streaming the rest
// of the file and waiting out the time-outs of its EOT.
TEST_F(XYSenderTest, YModemGStopsAtTheReceiversCancel) {
  AddFile({"g.bin", 20000});
  otherwise = kNone;
  line.peer = [](ScriptedLine& l, const Bytes&) {
    if (l.writes.size() == 3) l.Queue(Bytes(8, kCAN));  // after block 2
  };
  Send(YModemG, {"g.bin"}, {'G'});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"H:g.bin", "B1", "B2"}));
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(log.Count(kTimeout), 0);
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
}

// ---------------------------------------------------------------------------
// Files the sender cannot send.

constexpr size_t kGone = 0;                 // present at the start, removed once the transfer runs
constexpr size_t kTwoGB = size_t(1) << 31;  // a sparse file of 2^31 bytes

struct SkipCase {
  const char* name;
  ProtocolType protocol;
  std::vector<FileSpec> files;
  std::vector<std::string> writes;
  Events events;  // OneBlockDone left out
};

class XYSenderSkipTest : public XYSenderTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(XYSenderSkipTest, SkipsTheFileAndEndsSoundly) {
  const SkipCase& c = GetParam();
  std::vector<std::string> names;
  std::vector<std::string> gone;
  for (const auto& f : c.files) {
    names.push_back(f.name);
    if (f.size == kTwoGB) {
      std::ofstream(dir / f.name).close();
      std::filesystem::resize_file(dir / f.name, kTwoGB);
    } else {
      AddFile({f.name, f.size == kGone ? 10 : f.size});
      if (f.size == kGone) gone.push_back(f.name);
    }
  }
  // Gone after the start-up checks, as a file deleted under a running transfer.
  log.on_event = [&](const std::string& e) {
    if (e == "DoInit")
      for (const auto& name : gone) std::filesystem::remove(dir / name);
  };
  Send(c.protocol, names, {'C'});
  EXPECT_EQ(Kinds(), c.writes);
  EXPECT_EQ(log.WithoutBlocks(), c.events);
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
}

const std::string kCannotOpen = "HasError:Can not open file gone.bin";

INSTANTIATE_TEST_SUITE_P(
    Files, XYSenderSkipTest,
    ::testing::Values(
        SkipCase{"YModemGoesOnWithTheNextFile",
                 YModem,
                 {{"a.bin", 100}, {"gone.bin", kGone}, {"c.bin", 100}},
                 {"H:a.bin", "B1", "EOT", "H:c.bin", "B1", "EOT", "END"},
                 {"DoInit", "StartFile:a.bin", "FinishFile:a.bin", kCannotOpen, "StartFile:c.bin", "FinishFile:c.bin",
                  "FinishTransfer"}},
        // Nothing was begun for the last entry: no EOT and no FinishFile for it.
        SkipCase{"YModemLastEntryGone",
                 YModem,
                 {{"a.bin", 100}, {"gone.bin", kGone}},
                 {"H:a.bin", "B1", "EOT", "END"},
                 {"DoInit", "StartFile:a.bin", "FinishFile:a.bin", kCannotOpen, "FinishTransfer"}},
        // Nothing sent at all is a failed transfer, never an empty success.
        SkipCase{"XModemOnlyFileGone",
                 XModemCRC,
                 {{"gone.bin", kGone}},
                 {"ABORT"},
                 {"DoInit", kCannotOpen, "AbortTransfer"}},
        SkipCase{
            "YModemEveryFileGone", YModem, {{"gone.bin", kGone}}, {"ABORT"}, {"DoInit", kCannotOpen, "AbortTransfer"}},
        // Its size does not fit the signed 32-bit size: refused, not cut short.
        SkipCase{"YModemFileOf2GB",
                 YModem,
                 {{"huge.bin", kTwoGB}, {"c.bin", 100}},
                 {"H:c.bin", "B1", "EOT", "END"},
                 {"DoInit", "HasError:Can not send file huge.bin, it is 2 GB or larger.", "StartFile:c.bin",
                  "FinishFile:c.bin", "FinishTransfer"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvex
