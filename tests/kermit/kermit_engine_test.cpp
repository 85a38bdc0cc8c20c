// The Kermit engines against a scripted peer on a virtual clock: the packets
// on the line, the events and their order, retries, time-outs and cancels.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/talvex_ctrl.h"
#include "kermit/kermit.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/file_size_limit.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"

namespace talvex {
namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;

const std::string kDataError = "HasError:Data error, try again...";
const std::string kTimeout = "HasError:No response (timeout), try again...";
const std::string kTooMany = "HasError:Too many errors, action terminated.";

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A packet with a type-1 check, as a peer sends it.
Bytes Packet(char type, int seq, const Bytes& data) {
  Bytes p;
  p.reserve(data.size() + 6);
  p.push_back(1);
  p.push_back(uint8_t(32 + data.size() + 3));
  p.push_back(uint8_t(32 + seq));
  p.push_back(uint8_t(type));
  for (uint8_t b : data) p.push_back(b);
  int sum = 0;
  for (size_t i = 1; i < p.size(); ++i) sum += p[i];
  p.push_back(uint8_t(32 + (((sum & 255) + ((sum & 255) >> 6)) & 63)));
  p.push_back(13);
  return p;
}

struct Parsed {
  char type = '?';
  int seq = -1;
  Bytes data;
  std::string Kind() const { return std::string(1, type) + std::to_string(seq); }
};

// One packet our side wrote (normal or extended form, type-1 check).
Parsed Parse(const Bytes& w) {
  Parsed p;
  const size_t header = w.size() > 1 && w[1] == 32 ? 7 : 4;
  if (w.size() < header + 2 || w[0] != 1) return p;
  p.type = char(w[3]);
  p.seq = w[2] - 32;
  p.data.assign(w.begin() + long(header), w.end() - 2);
  return p;
}

const Bytes kAbortData = B("Cancelled");

class KermitEngineTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock{1000};
  testing::ScriptedLine line{&clock};
  testing::EventLog log;
  testing::TempDir dir;
  TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};

  void SetUp() override {
    ctrl.Advise(&log);
    ctrl.put_Port("/dev/scripted");
    ctrl.put_XferWorkDir(dir.path());
    ctrl.put_XferProtocol(Kermit);
  }
  void TearDown() override { ctrl.Advise(nullptr); }

  // A long packet goes out in several writes: packets are cut at each MARK.
  std::vector<Parsed> Packets() const {
    std::vector<Bytes> packets;
    for (const auto& w : line.writes) {
      for (uint8_t b : w) {
        if (b == 1 || packets.empty()) packets.emplace_back();
        packets.back().push_back(b);
      }
    }
    std::vector<Parsed> out;
    for (const auto& p : packets) out.push_back(Parse(p));
    return out;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& p : Packets()) out.push_back(p.Kind());
    return out;
  }
};

// ---------------------------------------------------------------------------
// Sender.

class KermitSenderTest : public KermitEngineTest {
 protected:
  // Answers each packet our sender writes; nullopt stays silent.
  std::function<std::optional<Bytes>(const Parsed&)> answer = [](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("p% @-#N1~"));
    if (p.type == 'E') return std::nullopt;
    return Packet('Y', p.seq, {});
  };

  void Send(const std::vector<std::pair<std::string, Bytes>>& files) {
    for (const auto& [name, content] : files) {
      dir.Write(name, content);
      ctrl.XferAddFile(name);
    }
    // A long packet goes out in several writes: the peer answers its first.
    line.peer = [this](testing::ScriptedLine& l, const Bytes& w) {
      const Parsed p = Parse(w);
      if (p.type == '?') return;
      if (auto reply = answer(p)) l.Queue(*reply);
    };
    ctrl.put_XferMode(FileUpload);
    ctrl.put_PortOpen(kTrue);
    ctrl.put_XferStart(kTrue);
  }
};

TEST_F(KermitSenderTest, TwoFilesInOrderWithTheirEvents) {
  Send({{"a.bin", Bytes(300, 'q')}, {"B.TXT", B("hi")}});
  // The offer: 13 fields, willing to prefix 8-bit bytes (the line carries
  // them), the CRC check, long packets of 3999 and attribute packets, no
  // windows.
  ASSERT_FALSE(Packets().empty());
  EXPECT_EQ(Packets()[0].data, B("p% @-#Y3~* J)"));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"S0", "F1", "D2", "Z3", "F4", "D5", "Z6", "B7"}));
  EXPECT_EQ(Packets()[1].data, B("a.bin"));
  EXPECT_EQ(Packets()[2].data, B("~~q~~q~~q~2q"));  // 300 = 94 * 3 + 18: repeat counts
  EXPECT_EQ(Packets()[4].data, B("b.txt"));
  const Events expected = {"DoInit",           "StartFile:a.bin",  "StartFile:a.bin",  "OneBlockDone",
                           "FinishFile:a.bin", "FinishFile:a.bin", "StartFile:B.TXT",  "StartFile:B.TXT",
                           "OneBlockDone",     "FinishFile:B.TXT", "FinishFile:B.TXT", "FinishTransfer"};
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 2);
}

TEST_F(KermitSenderTest, SendInitAnsweredWithTheWrongNumberGivesUpAtTheSixth) {
  answer = [](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 1, B("p% @-#N1~"));
    return std::nullopt;
  };
  Send({{"a", B("x")}});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"S0", "S0", "S0", "S0", "S0", "S0", "E0"}));
  EXPECT_EQ(Packets().back().data, kAbortData);
  EXPECT_EQ(log.Count(kDataError), 5);
  EXPECT_EQ(log.Count(kTooMany), 1);
  EXPECT_EQ(log.Count("AbortTransfer"), 1);
}

TEST_F(KermitSenderTest, LostAcknowledgementBringsTheSamePacketAgain) {
  int data_packets = 0;
  answer = [&](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("p% @-#N1~"));
    if (p.type == 'D' && ++data_packets == 1) return std::nullopt;
    return Packet('Y', p.seq, {});
  };
  Send({{"a", B("data")}});
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"S0", "F1", "D2", "D2", "Z3", "B4"}));
  EXPECT_EQ(line.writes[2], line.writes[3]);
  EXPECT_EQ(log.Count(kTimeout), 1);
  EXPECT_EQ(log.Count("OneBlockDone"), 1);
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

TEST_F(KermitSenderTest, NegativeAcknowledgementsNeverEndTheDataPhase) {
  int naks = 0;
  answer = [&](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("p% @-#N1~"));
    if (p.type == 'D' && naks < 10) {
      ++naks;
      return Packet('N', p.seq, {});
    }
    return Packet('Y', p.seq, {});
  };
  Send({{"a", B("data")}});
  EXPECT_EQ(log.Count(kDataError), 10);
  EXPECT_EQ(log.Count(kTooMany), 0);
  EXPECT_EQ(log.Count("OneBlockDone"), 1);
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 4);
}

TEST_F(KermitSenderTest, NegativeAcknowledgementOfTheNextPacketAcknowledgesThisOne) {
  answer = [&](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("p% @-#N1~"));
    if (p.type == 'F') return Packet('N', (p.seq + 1) % 64, {});
    return Packet('Y', p.seq, {});
  };
  Send({{"a", B("data")}});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"S0", "F1", "D2", "Z3", "B4"}));
  EXPECT_EQ(log.Count(kDataError), 0);
}

// A damaged answer brings the packet again at once, not after a time-out.
TEST_F(KermitSenderTest, DamagedAnswerBringsThePacketAgainAtOnce) {
  int data_packets = 0;
  answer = [&](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("p% @-#N1~"));
    Bytes reply = Packet('Y', p.seq, {});
    if (p.type == 'D' && ++data_packets == 1) reply[reply.size() - 2] ^= 1;  // a wrong check
    return reply;
  };
  Send({{"a", B("data")}});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"S0", "F1", "D2", "D2", "Z3", "B4"}));
  EXPECT_EQ(log.Count(kTimeout), 0);
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

// Long packets: they start shorter than agreed and double after a run of
// first-time acknowledgements; a retransmission halves the packets built
// after it.
TEST_F(KermitSenderTest, PacketsShortenAfterARetransmissionAndGrow) {
  bool refused = false;
  answer = [&refused](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("~% @-#N1 \" J)"));  // long packets of 3999, no repeat counts
    if (p.type == 'D' && !refused) {
      refused = true;
      return Packet('N', p.seq, {});
    }
    return Packet('Y', p.seq, {});
  };
  Bytes text(120000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t('a' + i % 26);
  Send({{"a.txt", text}});
  std::vector<size_t> sizes;  // of each data packet, its resends left out
  int last_seq = -1;
  for (const auto& p : Packets()) {
    if (p.type == 'D' && p.seq != last_seq) sizes.push_back(p.data.size());
    if (p.type == 'D') last_seq = p.seq;
  }
  const size_t run = kermit::kCleanRunToGrow;
  ASSERT_GE(sizes.size(), 2 * run + 2);
  EXPECT_LE(sizes[1], sizes[0] / 2 + 1);
  for (size_t i = 2; i <= run; ++i) EXPECT_EQ(sizes[i], sizes[1]) << i;
  for (size_t i = run + 1; i <= 2 * run; ++i) EXPECT_EQ(sizes[i], sizes[0]) << i;
  EXPECT_GT(sizes[2 * run + 1], sizes[0]);
  EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 3900u);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 120000);
}

// A long packet of repeat counts stands for far more bytes than one packet
// of plain data: the progress still adds up to the file.
TEST_F(KermitSenderTest, LongPacketsOfRepeatsCountEveryByte) {
  answer = [](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("~% @-#N1~\" J)"));
    return Packet('Y', p.seq, {});
  };
  Send({{"zeros.bin", Bytes(200000, 'q')}});
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 200000);
}

TEST_F(KermitSenderTest, NoReceiverGivesUpAfterSixTimeOuts) {
  answer = [](const Parsed&) -> std::optional<Bytes> { return std::nullopt; };
  Send({{"a", B("x")}});
  EXPECT_EQ(log.Count(kTimeout), 5);
  EXPECT_EQ(log.Count(kTooMany), 1);
  EXPECT_EQ(Packets().back().type, 'E');
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
}

TEST_F(KermitSenderTest, StopDuringDataSendsTheAbortPacket) {
  log.on_event = [this](const std::string& e) {
    if (e == "OneBlockDone") ctrl.put_XferStop(kTrue);
  };
  Send({{"a", Bytes(2000, 'x')}});
  EXPECT_EQ(Packets().back().type, 'E');
  EXPECT_EQ(Packets().back().data, kAbortData);
  EXPECT_EQ(log.Count("AbortTransfer"), 0);
  EXPECT_EQ(log.Count("FinishTransfer"), 0);
}

TEST_F(KermitSenderTest, ErrorPacketFromTheReceiverEndsAtOnce) {
  answer = [](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("p% @-#N1~"));
    if (p.type == 'D') return Packet('E', p.seq, B("Disk full"));
    return Packet('Y', p.seq, {});
  };
  Send({{"a", Bytes(2000, 'x')}});
  EXPECT_EQ(log.Count("HasError:The receiver ended the transfer: Disk full."), 1);
  EXPECT_EQ(log.Count(kDataError), 0);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"S0", "F1", "D2"})) << "nothing is resent, nothing answers the error";
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(log.Count("FinishTransfer"), 0);
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
}

// A receiver that declines a file says so in the acknowledgement of its
// data: "X" skips this file, "Z" the rest of the batch. Either way the file
// ends with an end-of-file packet that says "discard".
struct SkipCase {
  const char* reply;
  std::vector<std::string> kinds;
};
void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.reply; }

class KermitSenderSkipTest : public KermitSenderTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(KermitSenderSkipTest, ReceiverSkipsInTheDataAcknowledgement) {
  bool declined = false;
  answer = [&](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, B("p% @-#N1~"));
    if (p.type == 'D' && !declined) {
      declined = true;
      return Packet('Y', p.seq, B(GetParam().reply));
    }
    return Packet('Y', p.seq, {});
  };
  Send({{"big", Bytes(5000, 'x')}, {"next", B("n")}});
  EXPECT_EQ(Kinds(), GetParam().kinds);
  ASSERT_GE(Packets().size(), 4u);
  EXPECT_EQ(Packets()[3].data, B("D"));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(log.Count("AbortTransfer"), 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, KermitSenderSkipTest,
                         ::testing::Values(SkipCase{"X", {"S0", "F1", "D2", "Z3", "F4", "D5", "Z6", "B7"}},
                                           SkipCase{"Z", {"S0", "F1", "D2", "Z3", "B4"}}));

// The sender's own failure reaches the receiver in the error packet, so a
// peer waiting for the next packet does not wait out its time-outs.
TEST_F(KermitSenderTest, FileThatCannotBeOpenedIsNamedInTheErrorPacket) {
  log.on_event = [this](const std::string& e) {
    if (e != "DoInit") return;
    std::filesystem::remove(dir / "a");
    std::filesystem::create_directory(dir / "a");
  };
  Send({{"a", B("x")}});
  EXPECT_EQ(log.Count("HasError:Can not open file a"), 1);
  ASSERT_FALSE(Packets().empty());
  EXPECT_EQ(Packets().back().type, 'E');
  EXPECT_EQ(Packets().back().data, B("Can not open file a"));
  EXPECT_EQ(log.events.back(), "AbortTransfer");
}

// A file of 2^31 bytes: its size would go out as a negative number.
TEST_F(KermitSenderTest, FileOf2GBIsRefusedAndTheReceiverHearsWhy) {
  dir.Write("huge", B(""));
  std::filesystem::resize_file(dir / "huge", uintmax_t(1) << 31);
  ctrl.XferAddFile("huge");
  Send({});
  const std::string why = "Can not send file huge, it is 2 GB or larger.";
  EXPECT_EQ(log.Count("HasError:" + why), 1);
  ASSERT_FALSE(Packets().empty());
  EXPECT_EQ(Packets().back().type, 'E');
  EXPECT_EQ(Packets().back().data, B(why));
  EXPECT_EQ(Kinds().size(), 2u);  // the Send-Init and the error, no file header
  EXPECT_EQ(log.events.back(), "AbortTransfer");
}

// ---------------------------------------------------------------------------
// Receiver.

class KermitReceiverTest : public KermitEngineTest {
 protected:
  // replies[n] is queued after our receiver's n-th write.
  std::vector<Bytes> replies;

  void Receive(const Bytes& first) {
    size_t next = 0;
    line.peer = [this, next](testing::ScriptedLine& l, const Bytes&) mutable {
      if (next < replies.size()) l.Queue(replies[next]);
      ++next;
    };
    ctrl.put_XferMode(FileDownload);
    ctrl.put_PortOpen(kTrue);
    line.Queue(first);
    ctrl.put_XferStart(kTrue);
  }
};

TEST_F(KermitReceiverTest, StoresEachFileOnceAndAnswersRepeats) {
  replies = {
      Packet('F', 1, B("data.bin")),
      Packet('A', 2, B("anything")),
      Packet('D', 3, B("hello")),
      Packet('D', 3, B("hello")),  // our acknowledgement was lost
      Packet('D', 4, B("#M~$A")),
      Packet('Z', 5, {}),
      Packet('F', 6, B("Docs/Two.txt")),
      Packet('D', 7, B("&#M")),
      Packet('Z', 8, {}),
      Packet('B', 9, {}),
  };
  Receive(Packet('S', 0, B("p% @-#&1~")));  // a sender that prefixes 8-bit bytes
  EXPECT_EQ(dir.Read("data.bin"), B("hello\rAAAA"));
  EXPECT_EQ(dir.Read("Two.txt"), Bytes{141});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"Y0", "Y1", "Y2", "Y3", "Y3", "Y4", "Y5", "Y6", "Y7", "Y8", "Y9"}));
  // The Send-Init answer repeats the peer's nine fields with the settled
  // prefixes; the first file's answer names the file as stored.
  EXPECT_EQ(Packets()[0].data, B("p% @-#&3~"));
  EXPECT_EQ(Packets()[1].data, B("data.bin"));
  EXPECT_TRUE(Packets()[7].data.empty());
  const Events expected = {"DoInit",       "StartFile:data.bin",  "OneBlockDone",
                           "OneBlockDone", "FinishFile:data.bin", "StartFile:Two.txt",
                           "OneBlockDone", "FinishFile:Two.txt",  "FinishTransfer"};
  EXPECT_EQ(log.events, expected);
}

TEST_F(KermitReceiverTest, NameThatLeavesNothingUsableIsRefused) {
  replies = {Packet('F', 1, B("..")), {}};
  Receive(Packet('S', 0, B("p% @-#N1~")));
  EXPECT_EQ(log.Count("HasError:Can not create file .."), 1);
  EXPECT_EQ(Packets().back().type, 'E');
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(KermitReceiverTest, ErrorPacketFromTheSenderEndsAtOnce) {
  replies = {Packet('F', 1, B("f")), Packet('D', 2, B("abc")), Packet('E', 3, B("Disk full"))};
  Receive(Packet('S', 0, B("p% @-#N1~")));
  EXPECT_EQ(log.Count("HasError:The sender ended the transfer: Disk full."), 1);
  EXPECT_EQ(log.Count(kDataError), 0);
  EXPECT_EQ(log.Count(kTimeout), 0);
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(log.Count("AbortTransfer"), 1);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"Y0", "Y1", "Y2"})) << "an error packet is not answered";
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
}

// A board printing its console log: bytes, but never a packet start. The
// receiver gives up after six time-outs however long the text runs on.
TEST_F(KermitReceiverTest, TextWithoutPacketsDoesNotHoldTheTimeOuts) {
  const int64_t start = clock.NowUs();
  const Bytes text = B("[  12.345678] usb 1-1: new high-speed USB device number 2\r\n");
  line.on_poll = [&](testing::ScriptedLine& l) {
    if (clock.NowUs() - start < 45'000'000 && l.to_control.empty()) l.Queue(text);
  };
  int64_t ended = 0;
  log.on_event = [&](const std::string& e) {
    if (e == "AbortTransfer") ended = clock.NowUs() - start;
  };
  Receive({});
  EXPECT_EQ(log.Count(kTooMany), 1);
  EXPECT_GE(ended, 29'000'000);
  EXPECT_LT(ended, 33'000'000) << "gave up after " << ended / 1000 << " ms";
}

// Under the skip policy the file is refused on the line, in the answer to
// its first data packet, instead of being received and thrown away.
TEST_F(KermitReceiverTest, SkippedFileIsRefusedInTheFirstDataAcknowledgement) {
  dir.Write("f", B("old"));
  ctrl.put_XferCollision(CollisionType::kSkip);
  replies = {Packet('F', 1, B("f")), Packet('D', 2, B("new")), Packet('Z', 3, B("D")),
             // A sender that, once refused, ends the next file without its data.
             Packet('F', 4, B("g")), Packet('Z', 5, {}), Packet('B', 6, {})};
  Receive(Packet('S', 0, B("p% @-#N1~")));
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"Y0", "Y1", "Y2", "Y3", "Y4", "Y5", "Y6"}));
  EXPECT_EQ(Packets()[2].data, B("X"));
  EXPECT_EQ(dir.Read("f"), B("old"));
  EXPECT_EQ(ctrl.get_XferSkippedFiles(), std::vector<std::string>{"f"});
  EXPECT_FALSE(std::filesystem::exists(dir / "g")) << "an empty copy is no copy";
  EXPECT_EQ(log.Count("HasError:The sender sent no data for g after a refused file, so it was not stored."), 1);
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

TEST_F(KermitReceiverTest, FileTheSenderGivesUpIsReportedAndNotKept) {
  replies = {Packet('F', 1, B("f")), Packet('D', 2, B("abc")), Packet('Z', 3, B("D")), Packet('B', 4, {})};
  Receive(Packet('S', 0, B("p% @-#N1~")));
  EXPECT_EQ(log.Count("HasError:The sender gave up f before it was complete."), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

TEST_F(KermitReceiverTest, FileThatCannotBeCreatedIsNamedInTheErrorPacket) {
  std::filesystem::create_directory(dir / "f");
  replies = {Packet('F', 1, B("f")), {}};
  Receive(Packet('S', 0, B("p% @-#N1~")));
  EXPECT_EQ(log.Count("HasError:Can not create file f"), 1);
  ASSERT_FALSE(Packets().empty());
  EXPECT_EQ(Packets().back().type, 'E');
  EXPECT_EQ(Packets().back().data, B("Can not create file f"));
  EXPECT_EQ(log.events.back(), "AbortTransfer");
}

TEST_F(KermitReceiverTest, FailedWriteGivesItsReasonHereAndToTheSender) {
  std::string reason;
  log.on_event = [&](const std::string& e) {
    if (e.rfind("HasError:Can not write", 0) == 0) reason = ctrl.get_ErrorReason();
  };
  replies = {Packet('F', 1, B("big.bin")), Packet('D', 2, B("~~q~~q")), {}};
  {
    const testing::FileSizeLimit full_disk(64);
    Receive(Packet('S', 0, B("p% @-#N1~")));
  }
  EXPECT_EQ(log.Count("HasError:Can not write file big.bin."), 1);
  EXPECT_EQ(reason, "file too large");
  ASSERT_FALSE(Packets().empty());
  EXPECT_EQ(Packets().back().type, 'E');
  EXPECT_EQ(Packets().back().data, B("Can not write file big.bin: file too large"));
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_FALSE(std::filesystem::exists(dir / "big.bin"));
}

// The peer's error packet ends the transfer at once, and the host learns
// that the peer gave up and why.
TEST_F(KermitReceiverTest, ErrorPacketEndsTheTransferAndTellsTheHostWhy) {
  replies = {Packet('F', 1, B("f")), Packet('E', 2, B("disk full"))};
  Receive(Packet('S', 0, B("p% @-#N1~")));
  EXPECT_EQ(log.Count(kDataError), 0);
  EXPECT_EQ(log.Count(kTooMany), 0);
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(ctrl.get_XferPeerCancelled(), kTrue);
  EXPECT_EQ(ctrl.get_XferPeerMessage(), "disk full");
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

TEST_F(KermitReceiverTest, DamagedPacketGetsANegativeAcknowledgement) {
  Bytes damaged = Packet('D', 2, B("abc"));
  damaged[5] ^= 1;
  replies = {Packet('F', 1, B("f")), damaged, Packet('D', 2, B("abc")), Packet('Z', 3, {}), Packet('B', 4, {})};
  Receive(Packet('S', 0, B("p% @-#N1~")));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"Y0", "Y1", "N2", "Y2", "Y3", "Y4"}));
  EXPECT_EQ(dir.Read("f"), B("abc"));
}

// ---------------------------------------------------------------------------
// Sliding windows: a peer that offers a window of 8 (CAPAS 4, WINDO 8), to a
// control that offers 31.

const Bytes kWindowInit = B("~% @-#N1 $(");

class KermitWindowSenderTest : public KermitSenderTest {
 protected:
  void SetUp() override {
    KermitSenderTest::SetUp();
    ctrl.put_XferKermitWindow(31);
  }
  // Twelve or so data packets of plain letters.
  static Bytes Letters() {
    Bytes text(1000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t('a' + i % 26);
    return text;
  }
  int Sent(char type, int seq) const {
    int n = 0;
    for (const auto& p : Packets()) n += p.type == type && p.seq == seq;
    return n;
  }
  int DataPackets() const {
    int n = 0;
    for (const auto& p : Packets()) n += p.type == 'D';
    return n;
  }
};

TEST_F(KermitWindowSenderTest, NegativeAcknowledgementResendsOnlyThatPacket) {
  bool refused = false;
  answer = [&refused](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, kWindowInit);
    if (p.type == 'D' && p.seq == 4 && !refused) {
      refused = true;
      return Packet('N', 4, {});
    }
    return Packet('Y', p.seq, {});
  };
  Send({{"a.txt", Letters()}});
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  ASSERT_FALSE(Packets().empty());
  EXPECT_EQ(Packets()[0].data, B("p% @-#Y3~.?J)"));  // our offer: windows of 31 beside long packets and attributes
  EXPECT_EQ(Sent('D', 4), 2);
  const int distinct = DataPackets() - 1;
  for (int seq = 2; seq < 2 + distinct; ++seq) EXPECT_EQ(Sent('D', seq), seq == 4 ? 2 : 1) << seq;
  EXPECT_EQ(log.Count(kDataError), 0);
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 1000);
}

TEST_F(KermitWindowSenderTest, TimeOutResendsTheOldestOpenPacket) {
  bool lost = false;
  answer = [&lost](const Parsed& p) -> std::optional<Bytes> {
    if (p.type == 'S') return Packet('Y', 0, kWindowInit);
    if (p.type == 'D' && p.seq == 3 && !lost) {
      lost = true;  // the packet, or its acknowledgement, never arrives
      return std::nullopt;
    }
    return Packet('Y', p.seq, {});
  };
  Send({{"a.txt", Letters()}});
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(log.Count(kTimeout), 1);
  const int distinct = DataPackets() - 1;
  for (int seq = 2; seq < 2 + distinct; ++seq) EXPECT_EQ(Sent('D', seq), seq == 3 ? 2 : 1) << seq;
  // The window stopped at packet 3: 2 and the eight from 3 went out before
  // it was sent again.
  int before_resend = 0;
  int seen3 = 0;
  for (const auto& p : Packets()) {
    if (p.type != 'D') continue;
    if (p.seq == 3 && ++seen3 == 2) break;
    ++before_resend;
  }
  EXPECT_EQ(before_resend, 9);
}

// The receiver with a window of 8: each case is the data packets as they
// arrive after S0 and F1, then Z and B; the answers it writes; the file.
struct WindowReceiveCase {
  const char* name;
  std::vector<std::pair<int, std::string>> data;  // sequence number, field
  int end_seq;                                    // of the Z packet; B follows
  std::vector<std::string> answers;               // after Y0 and Y1
  std::string file;
};

void PrintTo(const WindowReceiveCase& c, std::ostream* out) { *out << c.name; }

class KermitWindowReceiverTest : public KermitEngineTest, public ::testing::WithParamInterface<WindowReceiveCase> {};

TEST_P(KermitWindowReceiverTest, WritesInOrderAndAsksOnlyForWhatIsMissing) {
  const WindowReceiveCase& c = GetParam();
  ctrl.put_XferKermitWindow(31);
  ctrl.put_XferMode(FileDownload);
  ctrl.put_PortOpen(kTrue);
  line.Queue(Packet('S', 0, kWindowInit));
  line.Queue(Packet('F', 1, B("w.txt")));
  for (const auto& [seq, field] : c.data) line.Queue(Packet('D', seq, B(field)));
  line.Queue(Packet('Z', c.end_seq, {}));
  line.Queue(Packet('B', (c.end_seq + 1) % 64, {}));
  ctrl.put_XferStart(kTrue);
  std::vector<std::string> expected = {"Y0", "Y1"};
  expected.insert(expected.end(), c.answers.begin(), c.answers.end());
  EXPECT_EQ(Kinds(), expected);
  ASSERT_FALSE(Packets().empty());
  EXPECT_EQ(Packets()[0].data, B("~% @-# 3 $(")) << "the answer agrees to the window of 8";
  EXPECT_EQ(dir.Read("w.txt"), B(c.file));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(log.Count(kDataError), 0);
}

// Packets 2..61 in order, each a letter, for the case that wraps.
std::vector<std::pair<int, std::string>> UpToTheWrap() {
  std::vector<std::pair<int, std::string>> data;
  for (int seq = 2; seq <= 61; ++seq) data.push_back({seq, std::string(1, char('A' + seq % 26))});
  return data;
}

std::vector<std::string> AnswersUpToTheWrap() {
  std::vector<std::string> answers;
  for (int seq = 2; seq <= 61; ++seq) answers.push_back("Y" + std::to_string(seq));
  return answers;
}

std::string FileUpToTheWrap() {
  std::string file;
  for (int seq = 2; seq <= 61; ++seq) file += char('A' + seq % 26);
  return file;
}

std::vector<WindowReceiveCase> WindowReceiveCases() {
  WindowReceiveCase wrap{"window wraps past 63", UpToTheWrap(), 2, AnswersUpToTheWrap(), FileUpToTheWrap()};
  for (const auto& [seq, field] : std::vector<std::pair<int, std::string>>{{62, "w"}, {0, "y"}, {63, "x"}, {1, "z"}}) {
    wrap.data.push_back({seq, field});
  }
  for (const char* a : {"Y62", "Y0", "N63", "Y63", "Y1", "Y2", "Y3"}) wrap.answers.push_back(a);
  wrap.file += "wxyz";
  return {
      {"in order", {{2, "aa"}, {3, "bb"}, {4, "cc"}}, 5, {"Y2", "Y3", "Y4", "Y5", "Y6"}, "aabbcc"},
      {"out of order", {{3, "bb"}, {2, "aa"}, {4, "cc"}}, 5, {"Y3", "N2", "Y2", "Y4", "Y5", "Y6"}, "aabbcc"},
      {"a lost packet is asked for once",
       {{2, "aa"}, {4, "cc"}, {5, "dd"}, {3, "bb"}},
       6,
       {"Y2", "Y4", "N3", "Y5", "Y3", "Y6", "Y7"},
       "aabbccdd"},
      {"two lost packets",
       {{2, "aa"}, {5, "dd"}, {4, "cc"}, {3, "bb"}},
       6,
       {"Y2", "Y5", "N3", "N4", "Y4", "Y3", "Y6", "Y7"},
       "aabbccdd"},
      {"duplicates are answered again, written once",
       {{2, "aa"}, {4, "cc"}, {4, "cc"}, {2, "aa"}, {3, "bb"}, {3, "bb"}},
       5,
       {"Y2", "Y4", "N3", "Y4", "Y2", "Y3", "Y3", "Y5", "Y6"},
       "aabbcc"},
      wrap,
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, KermitWindowReceiverTest, ::testing::ValuesIn(WindowReceiveCases()),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace talvex
