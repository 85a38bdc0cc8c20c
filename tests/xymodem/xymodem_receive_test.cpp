// The XModem and YModem receiver against a scripted sender, on a virtual
// clock: every byte the receiver writes, the events, and the files it leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "control/talvex_ctrl.h"
#include "tests/fakes/ctrl_peer.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/fakes/xy_frames.h"
#include "xymodem/xymodem.h"

namespace talvex {
namespace {

using testing::EventLog;
using testing::ScriptedLine;
using testing::TempDir;
using testing::VirtualClock;
using xymodem::kACK;
using xymodem::kCAN;
using xymodem::kEOT;
using xymodem::kNAK;
using xymodem::kSOH;
using xymodem::kSTX;
using xymodem::kSUB;

using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kAbort = Bytes(8, 24) + Bytes(8, 8);
const std::string kNul(1, '\0');
const Bytes kAckC = {kACK, 'C'};
const Bytes kAckG = {kACK, 'G'};
const std::string kNoResponse = "HasError:No response (timeout), try again...";
const std::string kTooMany = "HasError:Too many errors, action terminated.";
const std::string kDataError = "HasError:Data error, try again...";

using Check = testing::XYCheck;

// A packet as a sender puts it on the line: SOH for 128 data bytes, STX for 1024.
Bytes Packet(uint8_t number, const Bytes& data, Check check = Check::kCrc) {
  return testing::XYFrame(data.size() == 128 ? kSOH : kSTX, number, data, check);
}

Bytes Padded(Bytes data, size_t size) {
  data.resize(size, kSUB);
  return data;
}

// File content with no SUB at its end, different in every block.
Bytes Content(size_t size) {
  Bytes content(size);
  for (size_t i = 0; i < size; ++i) content[i] = uint8_t(i * 7 + i / 128 + 3);
  if (size > 0) content.back() = 'Z';
  return content;
}

// The data packets of a file, numbered from 1. With 1024-byte blocks a rest
// of 128 bytes or less goes in a 128-byte block, as senders do.
std::vector<Bytes> DataPackets(const Bytes& file, size_t block_size, Check check = Check::kCrc) {
  std::vector<Bytes> packets;
  uint8_t number = 1;
  for (size_t at = 0; at < file.size(); ++number) {
    const size_t left = file.size() - at;
    const size_t size = block_size == 1024 && left <= 128 ? 128 : block_size;
    const size_t take = std::min(left, size);
    packets.push_back(
        Packet(number, Padded(Bytes(file.begin() + long(at), file.begin() + long(at + take)), size), check));
    at += take;
  }
  return packets;
}

Bytes Damaged(Bytes packet) {
  packet[10] ^= 0x40;
  return packet;
}

// A header block holding `fields` (name, NUL, size, ...) and NULs after them.
Bytes Header(const std::string& fields) {
  Bytes data(fields.begin(), fields.end());
  data.resize(128, 0);
  return Packet(0, data);
}
Bytes Header(const std::string& name, const std::string& size) { return Header(name + std::string(1, '\0') + size); }
const Bytes kEndOfBatch = Packet(0, Bytes(128, 0));

// One write of the receiver and the sender's answer to it. `later` reaches
// the receiver only once it has taken everything before it.
struct Turn {
  Bytes write;
  Bytes answer;
  Bytes later = {};
};

std::vector<Bytes> WritesOf(const std::vector<Turn>& turns) {
  std::vector<Bytes> writes;
  for (const auto& turn : turns) writes.push_back(turn.write);
  return writes;
}

Events Repeat(const std::string& event, size_t count) { return Events(count, event); }
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Events kTimedOut = Repeat(kNoResponse, 5) + Events{kTooMany, "AbortTransfer"};

class XYReceiveTest : public ::testing::Test {
 protected:
  VirtualClock clock{100};
  ScriptedLine line{&clock};
  EventLog log;
  TempDir dir;
  TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};
  TalvexCtrlTestPeer peer{ctrl};

  void SetUp() override {
    ctrl.Advise(&log);
    ctrl.put_Port("/dev/scripted");
    ctrl.put_XferWorkDir(dir.path());
    ctrl.put_XferMode(FileDownload);
    ctrl.XferSetDstFile("out.bin");
    // An unfinished file is kept as NAME.part, so that a test can see that
    // only accepted blocks were ever written.
    ctrl.put_XferKeepPartial(kTrue);
  }
  void TearDown() override { ctrl.Advise(nullptr); }

  // Runs a download against a sender that answers the receiver's n-th write
  // with turns[n].answer; returns when the transfer has ended.
  void Receive(ProtocolType protocol, const std::vector<Turn>& turns) {
    line.peer = [this, turns, n = size_t(0)](ScriptedLine& l, const Bytes&) mutable {
      if (n < turns.size()) {
        l.Queue(turns[n].answer);
        later_ = turns[n].later;
      }
      ++n;
    };
    line.on_poll = [this](ScriptedLine& l) {
      if (!later_.empty() && l.to_control.empty()) {
        l.Queue(later_);
        later_.clear();
      }
    };
    ctrl.put_XferProtocol(protocol);
    ctrl.put_PortOpen(kTrue);
    ctrl.put_XferStart(kTrue);
    EXPECT_EQ(ctrl.get_Transferring(), kFalse);
  }

  std::set<std::string> Listing(const std::string& path) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.insert(entry.path().filename().string());
    return names;
  }
  std::set<std::string> Listing() const { return Listing(dir.path()); }

 private:
  Bytes later_;
};

// --- XModem: one file under the host's name --------------------------------

struct XModemCase {
  const char* name;
  ProtocolType protocol;
  uint8_t start;
  size_t block_size;
  Check check;
  size_t file_size;
};

class XYReceiveXModemTest : public XYReceiveTest, public ::testing::WithParamInterface<XModemCase> {};

TEST_P(XYReceiveXModemTest, WritesBlocksWholeAndTrimsTheLastAtEot) {
  const XModemCase& c = GetParam();
  const Bytes file = Content(c.file_size);
  const std::vector<Bytes> packets = DataPackets(file, c.block_size, c.check);
  std::vector<Turn> turns{{{c.start}, packets[0]}};
  for (size_t i = 1; i < packets.size(); ++i) turns.push_back({{kACK}, packets[i]});
  turns.push_back({{kACK}, {kEOT}});
  turns.push_back({{kACK}, {}});

  Receive(c.protocol, turns);

  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), file);
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:out.bin"} + Repeat("OneBlockDone", packets.size()) +
                         Events{"FinishFile:out.bin", "FinishTransfer"}));
  EXPECT_EQ(ctrl.get_XferCurrBytes(), int32_t(c.file_size));
  EXPECT_EQ(ctrl.get_XferCurrFileName(), "out.bin");
}

INSTANTIATE_TEST_SUITE_P(Variants, XYReceiveXModemTest,
                         ::testing::Values(XModemCase{"Checksum", XModemChecksum, kNAK, 128, Check::kSum, 300},
                                           XModemCase{"Crc", XModemCRC, 'C', 128, Check::kCrc, 300},
                                           XModemCase{"OneK", XModem1K, 'C', 1024, Check::kCrc, 1100},
                                           // A sender that hears "C" may send 1K blocks unasked.
                                           XModemCase{"CrcTakes1KBlocks", XModemCRC, 'C', 1024, Check::kCrc, 1100}),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver started first and asked twice; the sender starts 7 s later.
// Each block is answered once and the file comes out whole.
TEST_F(XYReceiveTest, SenderSevenSecondsLateIsAnsweredBlockByBlock) {
  const Bytes file = Content(300);
  const std::vector<Bytes> packets = DataPackets(file, 128, Check::kCrc);
  const int64_t sends_at_us = clock.NowUs() + 7'000'000;
  size_t sent = 0;
  line.on_poll = [&](ScriptedLine& l) {
    if (sent == 0 && clock.NowUs() >= sends_at_us) l.Queue(packets[sent++]);
  };
  line.peer = [&](ScriptedLine& l, const Bytes& written) {
    if (sent == 0 || sent > packets.size() || written != Bytes{kACK}) return;
    l.Queue(sent < packets.size() ? packets[sent] : Bytes{kEOT});
    ++sent;
  };
  ctrl.put_XferProtocol(XModemCRC);
  ctrl.put_PortOpen(kTrue);
  ctrl.put_XferStart(kTrue);
  EXPECT_EQ(line.writes, (std::vector<Bytes>{{'C'}, {'C'}, {kACK}, {kACK}, {kACK}, {kACK}}));
  EXPECT_EQ(dir.Read("out.bin"), file);
  EXPECT_EQ(log.Count(kNoResponse), 1);
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// The empty file: EOT with no block pending still finishes the file.
TEST_F(XYReceiveTest, XModemEotWithoutDataLeavesAnEmptyFile) {
  Receive(XModemCRC, {{{'C'}, {kEOT}}, {{kACK}, {}}});
  EXPECT_TRUE(std::filesystem::exists(dir / "out.bin"));
  EXPECT_TRUE(dir.Read("out.bin").empty());
  EXPECT_EQ(log.events,
            (Events{"DoInit", "StartFile:out.bin", "OneBlockDone", "FinishFile:out.bin", "FinishTransfer"}));
}

// --- The packet rules, on an XModem CRC transfer ---------------------------

// The sender sends `packet`; the receiver answers with `replies` (each one write).
struct Step {
  Bytes packet;
  std::vector<Bytes> replies;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<int> stored;  // the blocks the file must hold, by block index from 1
  std::string error;        // a HasError that ends the transfer early, or none
};

Bytes BlockData(int index) {
  Bytes data(128);
  for (int i = 0; i < 128; ++i) data[size_t(i)] = uint8_t(index * 31 + i);
  data.back() = 'E';
  return data;
}
Bytes Block(int index) { return Packet(uint8_t(index % 256), BlockData(index)); }

std::vector<SequenceCase> SequenceCases() {
  const std::vector<Bytes> ack = {{kACK}};
  const std::vector<Bytes> nak = {{kNAK}};
  Bytes bad_complement = Block(1);
  bad_complement[2] = 0;
  Bytes renumbered = Block(2);  // a good check, but its number byte hit by noise
  renumbered[1] = 3;

  std::vector<Step> wrap;
  std::vector<int> all;
  for (int i = 1; i <= 257; ++i) {
    wrap.push_back({Block(i), ack});
    all.push_back(i);
  }
  return {
      {"RepeatIsAckedAndDropped", {{Block(1), ack}, {Block(1), ack}, {Block(2), ack}}, {1, 2}, ""},
      {"BadCrcIsNakedThenTheResendTaken", {{Damaged(Block(1)), nak}, {Block(1), ack}, {Block(2), ack}}, {1, 2}, ""},
      {"BadComplementIsNaked", {{bad_complement, nak}, {Block(1), ack}}, {1}, ""},
      {"NumberHitByNoiseIsNaked", {{Block(1), ack}, {renumbered, nak}, {Block(2), ack}}, {1, 2}, ""},
      {"GarbageBeforeABlockDropsTheRead", {{Bytes{'x', 'y'} + Block(1), nak}, {Block(1), ack}}, {1}, ""},
      {"StrayByteKeepsThePendingBlock", {{Block(1), ack}, {{'?'}, nak}, {Block(2), ack}}, {1, 2}, ""},
      {"NumbersWrapFrom255To0", wrap, all, ""},
      {"ABlockMissingEndsTheTransfer",
       {{Block(1), ack}, {Block(3), {kAbort}}},
       {},
       "Block out of sequence, action terminated."},
  };
}

class XYReceiveSequenceTest : public XYReceiveTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(XYReceiveSequenceTest, AnswersAndStoresOnlyAcceptedBlocks) {
  const SequenceCase& c = GetParam();
  const bool ends_early = !c.error.empty();
  std::vector<Turn> turns;
  Bytes write = {'C'};
  for (const Step& step : c.steps) {
    turns.push_back({write, step.packet});
    for (size_t r = 0; r + 1 < step.replies.size(); ++r) turns.push_back({step.replies[r], {}});
    write = step.replies.back();
  }
  if (ends_early) {
    turns.push_back({write, {}});
  } else {
    turns.push_back({write, {kEOT}});
    turns.push_back({{kACK}, {}});
  }

  Receive(XModemCRC, turns);

  EXPECT_EQ(line.writes, WritesOf(turns));
  Bytes stored;
  for (const int index : c.stored) stored = stored + BlockData(index);
  EXPECT_EQ(dir.Read(ends_early ? "out.bin.part" : "out.bin"), stored);
  EXPECT_EQ(std::filesystem::exists(dir / "out.bin"), !ends_early);
  // Each NAK comes with a retry notice.
  Events notices;
  for (const Step& step : c.steps) {
    if (step.replies.back() == Bytes{kNAK}) notices.push_back(kDataError);
  }
  const Events end =
      ends_early ? Events{"HasError:" + c.error, "AbortTransfer"} : Events{"FinishFile:out.bin", "FinishTransfer"};
  EXPECT_EQ(log.WithoutBlocks(), (Events{"DoInit", "StartFile:out.bin"} + notices + end));
}

INSTANTIATE_TEST_SUITE_P(Rules, XYReceiveSequenceTest, ::testing::ValuesIn(SequenceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- YModem header blocks ---------------------------------------------------

struct HeaderCase {
  const char* name;
  std::string fields;
  std::string stored_as;  // empty: the header is refused
  int32_t size;
  std::string error;  // the notice for a refused header, if any
};

// The work directory lies inside the scratch directory, so that a name that
// escaped it would still land where the test can see it.
class XYReceiveHeaderTest : public XYReceiveTest, public ::testing::WithParamInterface<HeaderCase> {
 protected:
  void SetUp() override {
    XYReceiveTest::SetUp();
    std::filesystem::create_directories(work + "/sub");
    ctrl.put_XferWorkDir(work);
  }
  void TearDown() override {
    EXPECT_EQ(Listing(), std::set<std::string>{"work"}) << "a file was created outside the work directory";
    XYReceiveTest::TearDown();
  }
  const std::string work = dir / "work";
};

TEST_P(XYReceiveHeaderTest, NameAndSizeFromTheHeaderBlock) {
  const HeaderCase& c = GetParam();
  if (c.stored_as.empty()) {
    const std::vector<Turn> turns = {{{'C'}, Header(c.fields)}, {kAbort, {}}};
    Receive(YModem, turns);
    EXPECT_EQ(line.writes, WritesOf(turns));
    EXPECT_EQ(log.events, (c.error.empty() ? Events{"DoInit", "AbortTransfer"}
                                           : Events{"DoInit", "HasError:" + c.error, "AbortTransfer"}));
    EXPECT_EQ(Listing(work), std::set<std::string>{"sub"});
    return;
  }
  // The sender cancels after the header: no data is needed for the size.
  const std::vector<Turn> turns = {{{'C'}, Header(c.fields)}, {kAckC, Bytes(6, kCAN)}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:" + c.stored_as, "AbortTransfer"}));
  // Kept as partial (the fixture asks for that), under the name it was cleaned to.
  EXPECT_EQ(Listing(work), (std::set<std::string>{"sub", c.stored_as + ".part"}));
  EXPECT_EQ(peer.state().TransferFileName, c.stored_as);
  EXPECT_EQ(ctrl.get_XferCurrFileName(), c.stored_as);
  EXPECT_EQ(ctrl.get_XferCurrFileSize(), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, XYReceiveHeaderTest,
    ::testing::Values(HeaderCase{"NameAndSize", "a.txt" + kNul + "1234", "a.txt", 1234, ""},
                      HeaderCase{"NameEndsAtASpace", "report.txt 12 0 644", "report.txt", 12, ""},
                      HeaderCase{"SpaceInsideTheName", "my file.txt" + kNul + "12 0 644", "my file.txt", 12, ""},
                      HeaderCase{"NoSize", "a.txt", "a.txt", 0, ""},
                      HeaderCase{"SizeNotDigits", "a.txt" + kNul + "12x4", "a.txt", 0, ""},
                      HeaderCase{"LargestSize", "big" + kNul + "2147483647", "big", 2147483647, ""},
                      HeaderCase{"SizeOverflows", "big" + kNul + "2147483648", "", 0, ""},
                      HeaderCase{"ParentStep", "../x" + kNul + "1", "x", 1, ""},
                      HeaderCase{"ParentSteps", "../../etc/x" + kNul + "1", "x", 1, ""},
                      HeaderCase{"DriveAndBackslashes", "C:\\dir\\f" + kNul + "1", "f", 1, ""},
                      HeaderCase{"DriveRelative", "C:g" + kNul + "1", "g", 1, ""},
                      HeaderCase{"Plain", "plain" + kNul + "5", "plain", 5, ""},
                      HeaderCase{"DotDot", ".." + kNul + "1", "", 0, "Can not create file ..."},
                      HeaderCase{"Slash", "/" + kNul + "1", "", 0, "Can not create file /."},
                      HeaderCase{"NameEmptyBeforeASpace", " x" + kNul + "1", "", 0, "Can not create file ."},
                      HeaderCase{"ExistingDirectory", "sub" + kNul + "1", "", 0, "Can not create file sub."}),
    [](const auto& info) { return std::string(info.param.name); });

// --- YModem: sizes, batches, strays -----------------------------------------

struct SizeCase {
  const char* name;
  std::string size_field;
  Bytes content;
  size_t block_size;
  Bytes stored;
};

Bytes WithSubTail(size_t size, size_t subs) {
  Bytes content = Content(size - subs);
  content.resize(size, kSUB);
  return content;
}

class XYReceiveSizeTest : public XYReceiveTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(XYReceiveSizeTest, AnnouncedSizeDecidesWhereTheFileEnds) {
  const SizeCase& c = GetParam();
  const std::vector<Bytes> packets = DataPackets(c.content, c.block_size);
  std::vector<Turn> turns{{{'C'}, Header("f.bin", c.size_field)}, {kAckC, packets[0]}};
  for (size_t i = 1; i < packets.size(); ++i) turns.push_back({{kACK}, packets[i]});
  turns.push_back({{kACK}, {kEOT}});
  turns.push_back({kAckC, kEndOfBatch});
  turns.push_back({{kACK}, {}});

  Receive(YModem, turns);

  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("f.bin"), c.stored);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), int32_t(c.stored.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, XYReceiveSizeTest,
    ::testing::Values(SizeCase{"KnownSizeKeepsTheFilesOwnSubBytes", "300", WithSubTail(300, 3), 128,
                               WithSubTail(300, 3)},
                      SizeCase{"KnownSizeCutsA1KBlock", "1030", WithSubTail(1030, 2), 1024, WithSubTail(1030, 2)},
                      SizeCase{"WithoutASizeSubBytesAreTrimmed", "", WithSubTail(300, 3), 128, Content(297)},
                      SizeCase{"AGarbledSizeIsNoSize", "3x0", WithSubTail(300, 3), 128, Content(297)},
                      SizeCase{"AGarbledSizeIsNoSizeEither", "1x", WithSubTail(300, 3), 128, Content(297)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XYReceiveTest, YModemBatchOfTwoFilesTheSecondEmpty) {
  const Bytes one = Content(200);
  const std::vector<Bytes> packets = DataPackets(one, 128);
  const std::vector<Turn> turns = {
      {{'C'}, Header("one.txt", "200")}, {kAckC, packets[0]}, {{kACK}, packets[1]}, {{kACK}, {kEOT}},
      {kAckC, Header("e.txt", "0")},     {kAckC, {kEOT}},     {kAckC, kEndOfBatch}, {{kACK}, {}}};

  Receive(YModem, turns);

  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("one.txt"), one);
  EXPECT_TRUE(std::filesystem::exists(dir / "e.txt"));
  EXPECT_TRUE(dir.Read("e.txt").empty());
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:one.txt", "OneBlockDone", "OneBlockDone", "FinishFile:one.txt",
                                "StartFile:e.txt", "OneBlockDone", "FinishFile:e.txt", "FinishTransfer"}));
}

TEST_F(XYReceiveTest, AnEmptyNameEndsTheBatchWhateverFollowsIt) {
  const std::vector<Turn> turns = {{{'C'}, Header(kNul + "\xda\xc3")}, {{kACK}, {}}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(log.events, (Events{"DoInit", "FinishTransfer"}));
  EXPECT_TRUE(Listing().empty());
}

// Between files nothing is open: a repeated EOT is answered without finishing
// a file twice, and a data block has nowhere to go.
struct StrayCase {
  const char* name;
  Bytes stray;
  Bytes reply;
};

class XYReceiveStrayTest : public XYReceiveTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(XYReceiveStrayTest, NoFileEventsForAStrayBetweenFiles) {
  const StrayCase& c = GetParam();
  const std::vector<Turn> turns = {{{'C'}, Header("one.txt", "3")},
                                   {kAckC, Packet(1, Padded({1, 2, 3}, 128))},
                                   {{kACK}, {kEOT}},
                                   {kAckC, c.stray},
                                   {c.reply, kEndOfBatch},
                                   {{kACK}, {}}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("one.txt"), (Bytes{1, 2, 3}));
  EXPECT_EQ(Listing(), std::set<std::string>{"one.txt"});
  EXPECT_EQ(log.events,
            (Events{"DoInit", "StartFile:one.txt", "OneBlockDone", "FinishFile:one.txt", "FinishTransfer"}));
}

INSTANTIATE_TEST_SUITE_P(Strays, XYReceiveStrayTest, ::testing::Values(StrayCase{"RepeatedEot", {kEOT}, kAckC}),
                         [](const auto& info) { return std::string(info.param.name); });

// A data block with no file open is never acknowledged as if it were stored.
TEST_F(XYReceiveTest, DataBlockBetweenFilesEndsTheTransfer) {
  const std::vector<Turn> turns = {{{'C'}, Header("one.txt", "3")},
                                   {kAckC, Packet(1, Padded({1, 2, 3}, 128))},
                                   {{kACK}, {kEOT}},
                                   {kAckC, Block(1)},
                                   {kAbort, {}}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("one.txt"), (Bytes{1, 2, 3}));
  EXPECT_EQ(log.WithoutBlocks(), (Events{"DoInit", "StartFile:one.txt", "FinishFile:one.txt",
                                         "HasError:Data block outside a file, action terminated.", "AbortTransfer"}));
}

// --- YModem-G: packets stream without acknowledgement ---------------------

TEST_F(XYReceiveTest, YModemGStreamArrivingInOneRead) {
  // More than RxBuffer holds arrives at once: header, nine 1K blocks, EOT.
  const Bytes file = Content(9000);
  Bytes stream = Header("s.bin", "9000");
  const std::vector<Bytes> packets = DataPackets(file, 1024);
  for (const Bytes& packet : packets) stream = stream + packet;
  stream.push_back(kEOT);
  ASSERT_GT(stream.size(), size_t(transfer::TransferBuffer::kSize));
  const std::vector<Turn> turns = {{{'G'}, stream}, {{'G'}, {}}, {kAckG, kEndOfBatch}, {{kACK}, {}}};

  Receive(YModemG, turns);

  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("s.bin"), file);
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:s.bin"} + Repeat("OneBlockDone", packets.size()) +
                         Events{"FinishFile:s.bin", "FinishTransfer"}));
}

// The sender never sends a packet again, so a packet the receiver cannot
// take ends the transfer instead of leaving a file without it.
struct StreamFaultCase {
  const char* name;
  Bytes after_block_1;
  std::string error;
  Bytes stored;  // a block still pending when the transfer ends is not written
};

class XYReceiveStreamFaultTest : public XYReceiveTest, public ::testing::WithParamInterface<StreamFaultCase> {};

TEST_P(XYReceiveStreamFaultTest, EndsTheTransferKeepingOnlyGoodBlocks) {
  const StreamFaultCase& c = GetParam();
  const Bytes stream = Header("g.bin") + Block(1) + c.after_block_1 + Block(3) + Bytes{kEOT};
  const std::vector<Turn> turns = {{{'G'}, stream}, {{'G'}, {}}, {kAbort, {}}};

  Receive(YModemG, turns);

  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("g.bin.part"), c.stored);
  EXPECT_FALSE(std::filesystem::exists(dir / "g.bin"));
  EXPECT_EQ(log.WithoutBlocks(), (Events{"DoInit", "StartFile:g.bin", "HasError:" + c.error, "AbortTransfer"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, XYReceiveStreamFaultTest,
    ::testing::Values(StreamFaultCase{"DamagedBlock", Damaged(Block(2)), "Data error, action terminated.", {}},
                      StreamFaultCase{"StrayByte", Bytes{'x'} + Block(2), "Data error, action terminated.", {}},
                      StreamFaultCase{"MissingBlock", {}, "Block out of sequence, action terminated.", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A noisy line: getting back in step before answering -------------------
//
// After a damaged byte or packet the rest of what the sender sent is still
// arriving. The receiver lets it go by before it answers, so that none of
// it is taken for the start of a packet: a data byte 4 is not an EOT.

const Bytes kFours(128, kEOT);

// Block 2 with its data all EOT bytes, and with what noise did to it.
Bytes FoursBlock() { return Packet(2, kFours); }
Bytes WithFirstByte(Bytes packet, uint8_t first) {
  packet[0] = first;
  return packet;
}
Bytes Tail(const Bytes& bytes, size_t from) { return Bytes(bytes.begin() + long(from), bytes.end()); }

// Data for block 2 whose CRC ends in the byte 4, so that the check byte an
// inserted byte pushes out looks like an EOT.
Bytes DataWithCrcEndingInEot() {
  Bytes data = BlockData(2);
  for (int v = 0; v < 256 * 256; ++v) {
    data[0] = uint8_t(v);
    data[1] = uint8_t(v >> 8);
    if ((testing::ReferenceCrc16(data) & 0xFF) == kEOT) return data;
  }
  ADD_FAILURE() << "no such data";
  return data;
}
Bytes WithInsertedByte(const Bytes& packet) {
  Bytes out = packet;
  out.insert(out.begin() + 60, uint8_t{0x55});
  return out;
}

struct NoiseCase {
  const char* name;
  Bytes damaged;  // the first byte arrives alone, the rest once it has been read
  Bytes block_2;  // the copy the sender sends after the NAK
};

class XYReceiveNoiseTest : public XYReceiveTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(XYReceiveNoiseTest, XModemLetsTheDamagedBlockGoByThenNaks) {
  const NoiseCase& c = GetParam();
  const std::vector<Turn> turns = {{{'C'}, Block(1)},
                                   {{kACK}, {c.damaged[0]}, Tail(c.damaged, 1)},
                                   {{kNAK}, c.block_2},
                                   {{kACK}, {kEOT}},
                                   {{kACK}, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), BlockData(1) + Bytes(c.block_2.begin() + 3, c.block_2.end() - 2));
  EXPECT_EQ(log.WithoutBlocks(),
            (Events{"DoInit", "StartFile:out.bin", kDataError, "FinishFile:out.bin", "FinishTransfer"}));
}

TEST_P(XYReceiveNoiseTest, YModemKeepsTheAnnouncedSize) {
  const NoiseCase& c = GetParam();
  const Bytes block_3 = Block(3);
  const std::vector<Turn> turns = {{{'C'}, Header("y.bin", "384")},
                                   {kAckC, Block(1)},
                                   {{kACK}, {c.damaged[0]}, Tail(c.damaged, 1)},
                                   {{kNAK}, c.block_2},
                                   {{kACK}, block_3},
                                   {{kACK}, {kEOT}},
                                   {kAckC, kEndOfBatch},
                                   {{kACK}, {}}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("y.bin"), BlockData(1) + Bytes(c.block_2.begin() + 3, c.block_2.end() - 2) + BlockData(3));
  EXPECT_EQ(log.WithoutBlocks(),
            (Events{"DoInit", "StartFile:y.bin", kDataError, "FinishFile:y.bin", "FinishTransfer"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, XYReceiveNoiseTest,
                         ::testing::Values(
                             // The header byte hit by noise: the rest of the block follows.
                             NoiseCase{"DamagedHeaderByte", WithFirstByte(FoursBlock(), 0x41), FoursBlock()},
                             // A CAN in its place that is no cancel: the bytes after it belong to the block.
                             NoiseCase{"HeaderByteTurnedCan", WithFirstByte(FoursBlock(), kCAN), FoursBlock()},
                             // An inserted byte: the packet is complete one byte early, and its
                             // last check byte, a 4, is left behind.
                             NoiseCase{"InsertedByte", WithInsertedByte(Packet(2, DataWithCrcEndingInEot())),
                                       Packet(2, DataWithCrcEndingInEot())}),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged packet that arrives in one piece, with the sender's next bytes
// (a check byte pushed out by an inserted byte) coming after the NAK would
// have gone.
TEST_F(XYReceiveTest, ACheckBytePushedOutIsNotAnEot) {
  const Bytes block_2 = Packet(2, DataWithCrcEndingInEot());
  const Bytes inserted = WithInsertedByte(block_2);
  const std::vector<Turn> turns = {{{'C'}, Block(1)},
                                   {{kACK}, Bytes(inserted.begin(), inserted.end() - 1), {inserted.back()}},
                                   {{kNAK}, block_2},
                                   {{kACK}, {kEOT}},
                                   {{kACK}, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), BlockData(1) + DataWithCrcEndingInEot());
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// An EOT ends the file only when nothing follows it.
TEST_F(XYReceiveTest, AnEotFollowedByMoreBytesIsNoEnd) {
  const std::vector<Turn> turns = {{{'C'}, Block(1)},
                                   {{kACK}, {kEOT}, Tail(FoursBlock(), 1)},
                                   {{kNAK}, FoursBlock()},
                                   {{kACK}, {kEOT}},
                                   {{kACK}, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), BlockData(1) + kFours);
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// The last block again (our ACK was lost): its padding is trimmed all the same.
TEST_F(XYReceiveTest, XModemLastBlockTwiceIsTrimmedOnce) {
  const Bytes file = Content(300);
  const std::vector<Bytes> packets = DataPackets(file, 128);
  const std::vector<Turn> turns = {{{'C'}, packets[0]},  {{kACK}, packets[1]}, {{kACK}, packets[2]},
                                   {{kACK}, packets[2]}, {{kACK}, {kEOT}},     {{kACK}, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), file);
  EXPECT_EQ(peer.state().PaddingTrimmed, 84);
}

// Block 0 is YModem's header; in XModem it is no block at all, and certainly
// no end of batch.
TEST_F(XYReceiveTest, XModemBlockZeroIsNoEndOfBatch) {
  Bytes data = BlockData(0);
  data[0] = 0;
  Receive(XModemCRC, {{{'C'}, Packet(0, data)}, {kAbort, {}}});
  EXPECT_EQ(line.writes, (std::vector<Bytes>{{'C'}, kAbort}));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:out.bin", "HasError:Block out of sequence, action terminated.",
                                "AbortTransfer"}));
}

// A YModem file that ends before the size its header announced is no success.
TEST_F(XYReceiveTest, YModemEotBeforeTheAnnouncedSize) {
  const std::vector<Turn> turns = {
      {{'C'}, Header("y.bin", "1024")}, {kAckC, Block(1)}, {{kACK}, Block(2)}, {{kACK}, {kEOT}}, {kAbort, {}}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(log.WithoutBlocks(),
            (Events{"DoInit", "StartFile:y.bin",
                    "HasError:File ended early: 256 of 1024 bytes received, action terminated.", "AbortTransfer"}));
}

// --- Cancels, stops and silence ---------------------------------------------

struct CancelCase {
  const char* name;
  Bytes cans;
  bool cancels;
};

class XYReceiveCancelTest : public XYReceiveTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(XYReceiveCancelTest, OnlyACanFollowedByFiveCansCancels) {
  const CancelCase& c = GetParam();
  if (c.cancels) {
    Receive(XModemCRC, {{{'C'}, Block(1)}, {{kACK}, c.cans}});
    EXPECT_EQ(line.writes, (std::vector<Bytes>{{'C'}, {kACK}}));  // nothing answers a cancel
    EXPECT_EQ(log.WithoutBlocks(), (Events{"DoInit", "StartFile:out.bin", "AbortTransfer"}));
    return;
  }
  // Not a cancel: a damaged header byte and what followed it. Once the line
  // is quiet the receiver asks for the block again.
  const std::vector<Turn> turns = {
      {{'C'}, Block(1)}, {{kACK}, c.cans}, {{kNAK}, Block(2)}, {{kACK}, {kEOT}}, {{kACK}, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), BlockData(1) + BlockData(2));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cancels, XYReceiveCancelTest,
                         ::testing::Values(CancelCase{"SixCans", Bytes(6, kCAN), true},
                                           CancelCase{"EightCansAndBackspaces", Bytes(8, kCAN) + Bytes(8, 8), true},
                                           CancelCase{"FiveCans", Bytes(5, kCAN), false},
                                           CancelCase{"ThreeCansAndBackspaces", {24, 24, 24, 8, 8, 8}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XYReceiveTest, NoReplyToTheStartCharacter) {
  const std::vector<Turn> turns = {{{'C'}, {}}, {{'C'}, {}}, {{'C'}, {}}, {{'C'}, {}},
                                   {{'C'}, {}}, {{'C'}, {}}, {kAbort, {}}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(log.events, (Events{"DoInit"} + kTimedOut));
}

// --- Time-outs and the error limit ---------------------------------------

// A packet that stops short is dropped and asked for again; so is one that
// never comes. Each counts toward the limit of errors in a row.
TEST_F(XYReceiveTest, TruncatedBlockThenSilence) {
  const Bytes block_2 = Block(2);
  const Bytes part(block_2.begin(), block_2.begin() + 50);
  const std::vector<Turn> turns = {{{'C'}, Block(1)}, {{kACK}, part}, {{kNAK}, {}}, {{kNAK}, {}},
                                   {{kNAK}, {}},      {{kNAK}, {}},   {{kNAK}, {}}, {kAbort, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:out.bin", kDataError} + Repeat(kNoResponse, 5) +
                         Events{kTooMany, "AbortTransfer"}));
}

TEST_F(XYReceiveTest, ATruncatedBlockIsAskedForAgain) {
  const Bytes block_2 = Block(2);
  const std::vector<Turn> turns = {{{'C'}, Block(1)},
                                   {{kACK}, Bytes(block_2.begin(), block_2.end() - 1)},
                                   {{kNAK}, block_2},
                                   {{kACK}, {kEOT}},
                                   {{kACK}, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), BlockData(1) + BlockData(2));
  EXPECT_EQ(log.WithoutBlocks(),
            (Events{"DoInit", "StartFile:out.bin", kDataError, "FinishFile:out.bin", "FinishTransfer"}));
}

// Our ACK was lost and the sender waits for it: after the time-out a NAK
// brings the block again, and its repeat is acknowledged.
TEST_F(XYReceiveTest, ASilentSenderIsAskedAgain) {
  const std::vector<Turn> turns = {{{'C'}, Block(1)},  {{kACK}, {}},     {{kNAK}, Block(1)},
                                   {{kACK}, Block(2)}, {{kACK}, {kEOT}}, {{kACK}, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(dir.Read("out.bin"), BlockData(1) + BlockData(2));
  EXPECT_EQ(log.WithoutBlocks(),
            (Events{"DoInit", "StartFile:out.bin", kNoResponse, "FinishFile:out.bin", "FinishTransfer"}));
}

// Between YModem files the sender waits for the request for the next header.
TEST_F(XYReceiveTest, BetweenFilesATimeOutAsksForTheNextHeader) {
  const std::vector<Turn> turns = {{{'C'}, Header("one.txt", "3")},
                                   {kAckC, Packet(1, Padded({1, 2, 3}, 128))},
                                   {{kACK}, {kEOT}},
                                   {kAckC, {}},
                                   {{'C'}, kEndOfBatch},
                                   {{kACK}, {}}};
  Receive(YModem, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(log.WithoutBlocks(),
            (Events{"DoInit", "StartFile:one.txt", "FinishFile:one.txt", kNoResponse, "FinishTransfer"}));
}

// A line that delivers only garbage ends the transfer after the error limit.
TEST_F(XYReceiveTest, GarbageOnlyEndsAtTheErrorLimit) {
  const Bytes garbage = {'x', 0x91, 'q', 0x33};
  const std::vector<Turn> turns = {{{'C'}, garbage},  {{kNAK}, garbage}, {{kNAK}, garbage}, {{kNAK}, garbage},
                                   {{kNAK}, garbage}, {{kNAK}, garbage}, {kAbort, {}}};
  Receive(XModemCRC, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(log.events,
            (Events{"DoInit", "StartFile:out.bin"} + Repeat(kDataError, 5) + Events{kTooMany, "AbortTransfer"}));
}

// YModem-G cannot ask again: a packet that stops short ends the transfer.
TEST_F(XYReceiveTest, YModemGTruncatedBlockEndsTheTransfer) {
  const Bytes block_1 = Block(1);
  const std::vector<Turn> turns = {
      {{'G'}, Header("g.bin") + Bytes(block_1.begin(), block_1.end() - 3)}, {{'G'}, {}}, {kAbort, {}}};
  Receive(YModemG, turns);
  EXPECT_EQ(line.writes, WritesOf(turns));
  EXPECT_EQ(log.events,
            (Events{"DoInit", "StartFile:g.bin", "HasError:Data error, action terminated.", "AbortTransfer"}));
}

TEST_F(XYReceiveTest, XModemFileThatCannotBeCreated) {
  ctrl.XferSetDstFile("missing/out.bin");
  Receive(XModemCRC, {{{'C'}, Block(1)}, {kAbort, {}}});
  EXPECT_EQ(log.events, (Events{"DoInit", "HasError:Can not create file missing/out.bin", "AbortTransfer"}));
}

TEST_F(XYReceiveTest, XferStopInsideAnEventEndsQuietly) {
  log.on_event = [this](const std::string& event) {
    if (event == "StartFile:out.bin") ctrl.put_XferStop(kTrue);
  };
  Receive(XModemCRC, {{{'C'}, Block(1)}, {kAbort, {}}, {kAbort, {}}});
  // Once from XferStop, once more when the engine finds the stop flag.
  EXPECT_EQ(line.writes, (std::vector<Bytes>{{'C'}, kAbort, kAbort}));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:out.bin"}));
}

}  // namespace
}  // namespace talvex
