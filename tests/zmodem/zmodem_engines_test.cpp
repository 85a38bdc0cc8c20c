// The ZModem sender and receiver against a scripted peer on a virtual clock.
// The peer reads what the engine writes as frames (decoded with the frame
// layer's readers from a separate line) and answers frame by frame, so the
// tests speak in frames: windows, restarts, replies and endings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "control/talvex_ctrl.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/zmodem/zmodem_wire.h"
#include "zmodem/zmodem.h"

namespace talvex::zmodem {
namespace {

using testing::BinHeader;
using testing::Bytes;
using testing::HexHeader;
using testing::Subpacket;
using testing::operator+;
using Events = std::vector<std::string>;

/// One frame the engine wrote: a header ("ZDATA 2048") or a subpacket
/// ("data 1024 i"), with the subpacket's bytes.
struct Frame {
  std::string text;
  Bytes data;
  bool crc32 = false;  // a CRC-32 binary header, or a subpacket with a CRC-32
};

std::string TypeName(int type) {
  static const char* names[] = {"ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE", "ZSKIP",      "ZNAK", "ZABORT", "ZFIN",
                                "ZRPOS",   "ZDATA",  "ZEOF",   "?",    "?",     "ZCHALLENGE", "?",    "ZCAN"};
  return type >= 0 && type <= 16 ? names[type] : "?";
}

/// Reads one frame (a subpacket when `data`, else a header) from
/// stream[at..]; its text and how many bytes it took, or no text.
std::pair<Frame, size_t> ReadFrame(const Bytes& stream, size_t at, bool data, bool crc32) {
  testing::Wire w;
  const Bytes rest(stream.begin() + long(at), stream.end());
  w.Feed(rest, rest.size());
  Frame frame;
  if (data) {
    w.z.RxCrc32 = crc32;
    const int16_t end = w.z.GetData();
    if (end >= kGotCRCE && end <= kGotCRCW) {
      frame = {"data " + std::to_string(w.s.RxDataLen) + " " + char(end - 256), w.Received(), crc32};
    }
  } else {
    int16_t type = kBadRead;
    for (int i = 0; i < 5 && type == kBadRead && !w.Drained(); ++i) type = w.z.GetHeader();
    if (type == kZCAN) {
      frame.text = "cancel";
    } else if (type >= 0) {
      w.z.HeaderBytes[3] &= 0x7f;
      const bool flags = type == kZRINIT || type == kZFILE;
      frame.text = TypeName(type) + " " +
                   (flags ? testing::Hex(w.z.HeaderBytes[0]) + testing::Hex(w.z.HeaderBytes[1]) +
                                testing::Hex(w.z.HeaderBytes[2]) + testing::Hex(w.z.HeaderBytes[3])
                          : std::to_string(w.z.GetLongFromHeader()));
      frame.crc32 = w.z.RxCrc32;
    }
  }
  const size_t unread = w.later.size() + w.line.to_control.size() + size_t(w.z.PortBufLen - w.z.PortBufIndex);
  return {frame, rest.size() - unread};
}

/// The whole frames in `stream`, as a receiver finds them: a subpacket that
/// does not read is tried as a header, garbage between frames is skipped,
/// and a frame cut off at the end is left out.
std::vector<Frame> Decode(const Bytes& stream) {
  std::vector<Frame> frames;
  bool in_data = false;
  bool crc32 = false;  // of the last header
  size_t at = 0;
  while (at < stream.size()) {
    auto [frame, used] = ReadFrame(stream, at, in_data, crc32);
    if (frame.text.empty() && in_data) {
      // A subpacket not written whole yet; tried from each of its bytes as
      // a header it would cost a read to its end for every one.
      if (at + used >= stream.size()) break;
      std::tie(frame, used) = ReadFrame(stream, at, false, false);
    }
    if (!frame.text.empty() && frame.text.rfind("data", 0) != 0) crc32 = frame.crc32;
    if (frame.text.empty()) {
      if (at + used >= stream.size()) break;  // cut off: not written whole yet
      ++at;
      continue;
    }
    at += used;
    in_data = frame.text.rfind("data", 0) == 0
                  ? (frame.text.back() == 'i' || frame.text.back() == 'j')
                  : (frame.text.rfind("ZFILE", 0) == 0 || frame.text.rfind("ZDATA", 0) == 0 ||
                     frame.text.rfind("ZSINIT", 0) == 0);
    frames.push_back(frame);
  }
  return frames;
}

std::vector<std::string> Texts(const std::vector<Frame>& frames) {
  std::vector<std::string> texts;
  for (const auto& f : frames) texts.push_back(f.text);
  return texts;
}

std::vector<std::string> Repeat(const std::string& text, size_t n) { return std::vector<std::string>(n, text); }
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// A file's content whose bytes differ from block to block.
Bytes Content(size_t size) { return testing::RandomBytes(size, uint32_t(size) * 7 + 1); }

class ZEngineTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock{100};
  testing::ScriptedLine line{&clock};
  testing::EventLog log;
  testing::TempDir dir;
  TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};

  /// The peer's answer to the n-th whole frame the engine wrote (bytes to
  /// queue, or none).
  std::function<Bytes(const Frame& frame, size_t n)> answer;
  std::vector<Frame> frames;

  std::vector<int32_t> bytes_at_block;  // XferCurrBytes at each OneBlockDone

  void SetUp() override {
    log.on_event = [this](const std::string& e) {
      if (e == "OneBlockDone") bytes_at_block.push_back(ctrl.get_XferCurrBytes());
    };
    ctrl.Advise(&log);
    ctrl.put_Port("/dev/scripted");
    ctrl.put_XferWorkDir(dir.path());
    ctrl.put_XferProtocol(ProtocolType::ZModem);
  }
  void TearDown() override {
    ctrl.Advise(nullptr);
    line.peer = nullptr;  // the control outlives the answers it would reach
  }

  void Run(ActionType mode) {
    line.peer = [this](testing::ScriptedLine& l, const Bytes&) {
      const std::vector<Frame> now = Decode(l.Sent());
      for (size_t n = frames.size(); n < now.size(); ++n) {
        frames.push_back(now[n]);
        if (answer) l.Queue(answer(now[n], n));
      }
    };
    ctrl.put_XferMode(mode);
    ctrl.put_PortOpen(kTrue);
    ctrl.put_XferStart(kTrue);
    EXPECT_EQ(ctrl.get_Transferring(), kFalse);
  }

  /// Everything after the file offer that carried file data, in order.
  Bytes SentData() const {
    Bytes all;
    bool file_data = false;
    for (const auto& f : frames) {
      if (f.text.rfind("ZDATA", 0) == 0) file_data = true;
      if (f.text.rfind("ZFILE", 0) == 0) file_data = false;
      if (file_data && f.text.rfind("data", 0) == 0) all = all + f.data;
    }
    return all;
  }
};

// --- Sender ------------------------------------------------------------------

class ZSendTest : public ZEngineTest {
 protected:
  /// Sends `files` to a receiver announcing `buffer` bytes that answers
  /// ZRQINIT, the offer, ZEOF and ZFIN; `more` answers anything else first.
  void Send(const std::vector<std::pair<std::string, Bytes>>& files, uint32_t buffer,
            std::function<Bytes(const Frame&, size_t)> more = nullptr) {
    for (const auto& [name, content] : files) {
      dir.Write(name, content);
      ctrl.XferAddFile(name);
    }
    answer = [buffer, more](const Frame& f, size_t n) -> Bytes {
      if (more) {
        Bytes extra = more(f, n);
        if (!extra.empty()) return extra;
      }
      if (f.text.rfind("ZRQINIT", 0) == 0) return HexHeader(kZRINIT, buffer);
      if (f.text.rfind("ZEOF", 0) == 0) return HexHeader(kZRINIT, 0);
      if (f.text.rfind("ZFIN", 0) == 0) return HexHeader(kZFIN, 0);
      return {};
    };
    Run(FileUpload);
  }
};

// Answers each file offer with ZRPOS 0 and each window's ZCRCW with ZACK.
Bytes OfferAndWindowAnswers(const std::vector<Frame>& frames, const Frame& f, size_t n) {
  if (f.text.rfind("data", 0) != 0 || f.text.back() != 'k') return {};
  if (n > 0 && frames[n - 1].text.rfind("ZFILE", 0) == 0) return HexHeader(kZRPOS, 0);
  // The position reached: each data header sets it, each subpacket after
  // one adds its length.
  uint32_t position = 0;
  bool counting = false;
  for (size_t i = 0; i <= n; ++i) {
    if (frames[i].text.rfind("ZFILE", 0) == 0) position = 0, counting = false;
    if (frames[i].text.rfind("ZDATA", 0) == 0) {
      position = uint32_t(std::stoul(frames[i].text.substr(6)));
      counting = true;
    }
    if (counting && frames[i].text.rfind("data", 0) == 0) position += uint32_t(frames[i].data.size());
  }
  return HexHeader(kZACK, position);
}

TEST_F(ZSendTest, StreamsToAReceiverWithoutBufferLimit) {
  const Bytes file = Content(3000);
  Send({{"a.bin", file}}, 0, [this](const Frame& f, size_t n) { return OfferAndWindowAnswers(frames, f, n); });
  EXPECT_EQ(Texts(frames),
            (std::vector<std::string>{"ZRQINIT 0", "ZFILE 00000400", "data 11 k", "ZDATA 0", "data 1024 i",
                                      "data 1024 i", "data 952 h", "ZEOF 3000", "ZFIN 0"}));
  EXPECT_EQ(frames[2].data, testing::Str(std::string("a.bin\0"
                                                     "3000\0",
                                                     11)));
  EXPECT_EQ(SentData(), file);
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:a.bin", "OneBlockDone", "OneBlockDone", "OneBlockDone",
                                "FinishFile:a.bin", "FinishTransfer"}));
  const Bytes sent = line.Sent();
  EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), testing::Str("OO"));
  EXPECT_EQ(bytes_at_block, (std::vector<int32_t>{1024, 2048, 3000}));
}

// A receiver that holds 2048 bytes never gets more between two ZACKs.
TEST_F(ZSendTest, WindowsEndInZcrcwAndWaitForZack) {
  const Bytes file = Content(5000);
  Send({{"a.bin", file}}, 2048, [this](const Frame& f, size_t n) { return OfferAndWindowAnswers(frames, f, n); });
  EXPECT_EQ(Texts(frames),
            (std::vector<std::string>{"ZRQINIT 0", "ZFILE 00000400", "data 11 k", "ZDATA 0", "data 1024 i",
                                      "data 1024 k", "ZDATA 2048", "data 1024 i", "data 1024 k", "ZDATA 4096",
                                      "data 904 h", "ZEOF 5000", "ZFIN 0"}));
  EXPECT_EQ(SentData(), file);
}

// A receiver that offers CRC-32 gets CRC-32 data headers and subpackets;
// the file offer after its hex header keeps its CRC-16.
TEST_F(ZSendTest, Crc32ReceiverGetsCrc32DataFrames) {
  const Bytes file = Content(3000);
  Send({{"a.bin", file}}, 0, [this](const Frame& f, size_t n) -> Bytes {
    if (f.text.rfind("ZRQINIT", 0) == 0) return HexHeader(kZRINIT, uint32_t(kCANFC32) << 24);
    return OfferAndWindowAnswers(frames, f, n);
  });
  EXPECT_EQ(Texts(frames),
            (std::vector<std::string>{"ZRQINIT 0", "ZFILE 00000400", "data 11 k", "ZDATA 0", "data 1024 i",
                                      "data 1024 i", "data 952 h", "ZEOF 3000", "ZFIN 0"}));
  for (const Frame& f : frames) {
    const bool data_frame = f.text.rfind("ZDATA", 0) == 0 || (f.text.rfind("data", 0) == 0 && f.data.size() > 11);
    EXPECT_EQ(f.crc32, data_frame) << f.text;
  }
  EXPECT_EQ(SentData(), file);
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

// A receiver that counts more of the file than was ever sent took something
// for data that was not: its copy is wrong, and the sender says so instead of
// going on from that count.
class ZSendMiscount : public ZSendTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ZSendMiscount, ReceiverCountingMoreThanWasSentEndsTheTransfer) {
  const Bytes file = Content(5000);
  Send({{"a.bin", file}}, 2048, [this](const Frame& f, size_t n) -> Bytes {
    if (f.text == "data 1024 k") return HexHeader(GetParam(), 2048 + 3);
    return OfferAndWindowAnswers(frames, f, n);
  });
  EXPECT_EQ(log.Count("HasError:The receiver counts more data than was sent, action terminated."), 1);
  EXPECT_EQ(log.events.back(), "AbortTransfer");
}

INSTANTIATE_TEST_SUITE_P(Answers, ZSendMiscount, ::testing::Values(kZACK, kZRPOS),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param == kZACK ? "Zack" : "Zrpos");
                         });

// A ZACK that takes longer than one header read (a slow link) is waited for:
// nothing is sent again while the timer still runs.
TEST_F(ZSendTest, LateZackIsWaitedForNotAnsweredWithResends) {
  const Bytes file = Content(5000);
  int64_t due = 0;
  Bytes pending;
  line.on_poll = [&](testing::ScriptedLine& l) {
    if (!pending.empty() && clock.NowUs() >= due) {
      l.Queue(pending);
      pending.clear();
    }
  };
  Send({{"a.bin", file}}, 2048, [&](const Frame& f, size_t n) -> Bytes {
    if (f.text == "data 1024 k") {
      pending = OfferAndWindowAnswers(frames, f, n);
      due = clock.NowUs() + 2'000'000;
      return {};
    }
    return OfferAndWindowAnswers(frames, f, n);
  });
  EXPECT_EQ(Texts(frames),
            (std::vector<std::string>{"ZRQINIT 0", "ZFILE 00000400", "data 11 k", "ZDATA 0", "data 1024 i",
                                      "data 1024 k", "ZDATA 2048", "data 1024 i", "data 1024 k", "ZDATA 4096",
                                      "data 904 h", "ZEOF 5000", "ZFIN 0"}));
  EXPECT_EQ(log.Count("HasError:No response (timeout), try again..."), 0);
}

// A file that shrinks while it is sent ends where its data ends.
TEST_F(ZSendTest, ShrinkingFileEndsWhereItsDataEnds) {
  const Bytes file = Content(5000);
  Send({{"a.bin", file}}, 0, [&](const Frame& f, size_t n) -> Bytes {
    if (f.text == "data 1024 i") std::filesystem::resize_file(dir / "a.bin", 1500);
    return OfferAndWindowAnswers(frames, f, n);
  });
  const std::vector<std::string> texts = Texts(frames);
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.end()),
            (std::vector<std::string>{"data 1024 i", "data 476 h", "ZEOF 1500", "ZFIN 0"}));
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

TEST_F(ZSendTest, ZrposDuringStreamingRestartsThere) {
  const Bytes file = Content(5000);
  bool asked = false;
  Send({{"a.bin", file}}, 0, [&](const Frame& f, size_t n) -> Bytes {
    if (!asked && f.text == "data 1024 i") {
      asked = true;
      return HexHeader(kZRPOS, 1024);
    }
    return OfferAndWindowAnswers(frames, f, n);
  });
  EXPECT_EQ(log.Count("HasError:The receiver side of ZModem is asking resending data."), 1);
  // What waited in the port's queue was dropped, not left for the line.
  EXPECT_EQ(std::count(line.purges.begin(), line.purges.end(), platform::kPurgeTxAbort | platform::kPurgeTxClear), 1);
  // Every byte from the restart on is sent again, from its position.
  std::vector<std::string> texts = Texts(frames);
  const auto restart = std::find(texts.begin(), texts.end(), "ZDATA 1024");
  ASSERT_NE(restart, texts.end()) << ::testing::PrintToString(texts) << ::testing::PrintToString(log.events);
  Bytes after;
  for (auto f = frames.begin() + (restart - texts.begin()) + 1; f != frames.end() && f->text.rfind("data", 0) == 0;
       ++f) {
    after = after + f->data;
  }
  EXPECT_EQ(after, Bytes(file.begin() + 1024, file.end()));
  EXPECT_EQ(log.events.back(), "FinishTransfer");
  EXPECT_EQ(ctrl.get_XferCurrBytes(), 5000);
}

// After a restart the subpackets are halved; they grow again only once a
// window has been acknowledged: subpackets merely sent prove nothing while
// the receiver has not checked them.
TEST_F(ZSendTest, SubpacketsGrowAgainOnlyAfterAnAcknowledgedWindow) {
  const Bytes file = Content(12000);
  bool asked = false;
  Send({{"a.bin", file}}, 8192, [&](const Frame& f, size_t n) -> Bytes {
    if (!asked && f.text == "data 1024 i") {
      asked = true;
      return HexHeader(kZRPOS, 0);
    }
    return OfferAndWindowAnswers(frames, f, n);
  });
  const std::vector<std::string> texts = Texts(frames);
  const auto restart = std::find(texts.begin() + 4, texts.end(), "ZDATA 0");
  ASSERT_NE(restart, texts.end()) << ::testing::PrintToString(texts);
  const std::vector<std::string> expected =
      std::vector<std::string>{"ZDATA 0"} + Repeat("data 512 i", 15) +
      std::vector<std::string>{"data 512 k",  "ZDATA 8192", "data 1024 i", "data 1024 i",
                               "data 1024 i", "data 736 h", "ZEOF 12000",  "ZFIN 0"};
  EXPECT_EQ(std::vector<std::string>(restart, texts.end()), expected);
  EXPECT_EQ(dir.Read("a.bin"), file);
}

// The lengths of the subpackets after each data header, as "ZDATA n" and
// then each length, with a "!" for the ends other than ZCRCG.
std::vector<std::string> DataShape(const std::vector<Frame>& frames) {
  std::vector<std::string> shape;
  for (const Frame& f : frames) {
    if (f.text.rfind("ZDATA", 0) == 0) shape.push_back(f.text);
    if (f.text.rfind("data", 0) == 0 && !shape.empty()) {
      shape.push_back(std::to_string(f.data.size()) + (f.text.back() == 'i' ? "" : std::string("!") + f.text.back()));
    }
  }
  return shape;
}

constexpr uint32_t kOverlapped = uint32_t(kCANFDX | kCANOVIO) << 24;

// Longer subpackets go only to a streaming receiver that overlaps its I/O,
// and only once the host asked for them: they start at 1024 bytes and double
// after each eight sent without a restart.
struct LongSubpacketCase {
  const char* name;
  uint32_t zrinit;  // the receiver's buffer length and flags
  int16_t longest;  // XferZModemSubpacket
  std::vector<std::string> shape;
};

class ZSendLongSubpackets : public ZSendTest, public ::testing::WithParamInterface<LongSubpacketCase> {};

TEST_P(ZSendLongSubpackets, GrowOnlyWhereTheReceiverStreams) {
  const LongSubpacketCase& c = GetParam();
  const Bytes file = Content(70000);
  ctrl.put_XferZModemSubpacket(c.longest);
  Send({{"a.bin", file}}, c.zrinit, [this](const Frame& f, size_t n) { return OfferAndWindowAnswers(frames, f, n); });
  EXPECT_EQ(DataShape(frames), c.shape);
  EXPECT_EQ(SentData(), file);
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

std::vector<LongSubpacketCase> LongSubpacketCases() {
  const std::vector<std::string> grown = std::vector<std::string>{"ZDATA 0"} + Repeat("1024", 8) + Repeat("2048", 9) +
                                         Repeat("4096", 9) + std::vector<std::string>{"6512!h"};
  const std::vector<std::string> short_only =
      std::vector<std::string>{"ZDATA 0"} + Repeat("1024", 68) + std::vector<std::string>{"368!h"};
  return {
      {"Overlapped8K", kOverlapped, 8192, grown},
      {"OverlappedLibraryDefault", kOverlapped, 1024, short_only},
      {"NoOverlappedIo", uint32_t(kCANFDX) << 24, 8192, short_only},
      {"HalfDuplex", uint32_t(kCANOVIO) << 24, 8192, short_only},
  };
}

INSTANTIATE_TEST_SUITE_P(Receivers, ZSendLongSubpackets, ::testing::ValuesIn(LongSubpacketCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZSendTest, LongSubpacketLengthsOtherThanPowersOfTwoFrom1KTo8KAreRefused) {
  for (const int16_t length : {int16_t(0), int16_t(512), int16_t(1000), int16_t(3072), int16_t(16384)}) {
    EXPECT_THROW(ctrl.put_XferZModemSubpacket(length), AutomationError) << length;
  }
  EXPECT_EQ(ctrl.get_XferZModemSubpacket(), 1024);
}

// A restart while the subpackets are long brings them back to 1024 bytes
// at once, not one halving at a time, and halves how long they may grow
// again: a line that damaged one long subpacket would likely damage the
// next one too.
TEST_F(ZSendTest, RestartBringsLongSubpacketsBackTo1K) {
  const Bytes file = Content(130000);
  ctrl.put_XferZModemSubpacket(8192);
  bool asked = false;
  Send({{"a.bin", file}}, kOverlapped, [&](const Frame& f, size_t n) -> Bytes {
    if (!asked && f.text == "data 8192 i") {
      asked = true;
      return HexHeader(kZRPOS, 63488);
    }
    return OfferAndWindowAnswers(frames, f, n);
  });
  const std::vector<std::string> shape = DataShape(frames);
  const auto restart = std::find(shape.begin(), shape.end(), "ZDATA 63488");
  ASSERT_NE(restart, shape.end()) << ::testing::PrintToString(shape);
  ASSERT_GE(shape.end() - restart, 10) << ::testing::PrintToString(shape);
  EXPECT_EQ(std::vector<std::string>(restart, restart + 10),
            std::vector<std::string>{"ZDATA 63488"} + Repeat("1024", 8) + Repeat("2048", 1));
  EXPECT_EQ(std::count(restart, shape.end(), "8192"), 0) << ::testing::PrintToString(shape);
  EXPECT_GT(std::count(restart, shape.end(), "4096"), 0) << ::testing::PrintToString(shape);
  // Every byte from the restart on is sent again, in order.
  Bytes after;
  bool restarted = false;
  for (const Frame& f : frames) {
    restarted = restarted || f.text == "ZDATA 63488";
    if (restarted && f.text.rfind("data", 0) == 0) after = after + f.data;
  }
  EXPECT_EQ(after, Bytes(file.begin() + 63488, file.end()));
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

// A full-duplex receiver with a buffer limit gets the same windows as any
// other, ending in ZCRCW: never a ZCRCQ, which a receiver may take for a
// damaged subpacket and skip.
TEST_F(ZSendTest, FullDuplexReceiverWithABufferGetsZcrcwWindows) {
  const Bytes file = Content(10000);
  Send({{"a.bin", file}}, kOverlapped | 4096,
       [this](const Frame& f, size_t n) { return OfferAndWindowAnswers(frames, f, n); });
  EXPECT_EQ(DataShape(frames),
            (std::vector<std::string>{"ZDATA 0", "1024", "1024", "1024", "1024!k", "ZDATA 4096", "1024", "1024", "1024",
                                      "1024!k", "ZDATA 8192", "1024", "784!h"}));
  EXPECT_EQ(SentData(), file);
}

TEST_F(ZSendTest, ZrposAfterZeofSendsAgainFromThere) {
  const Bytes file = Content(3000);
  bool asked = false;
  Send({{"a.bin", file}}, 0, [&](const Frame& f, size_t n) -> Bytes {
    if (!asked && f.text == "ZEOF 3000") {
      asked = true;
      return HexHeader(kZRPOS, 2048);
    }
    return OfferAndWindowAnswers(frames, f, n);
  });
  const std::vector<std::string> texts = Texts(frames);
  // After a restart the subpackets are halved until the line proves good.
  const std::vector<std::string> tail(texts.end() - 6, texts.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"ZEOF 3000", "ZDATA 2048", "data 512 i", "data 440 h", "ZEOF 3000", "ZFIN 0"}));
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

// A receiver whose ZRPOS was lost ignores the ZEOF and waits for data; a
// timer period later the sender sends from the last position asked for, and
// the receiver says where it really is.
TEST_F(ZSendTest, UnansweredZeofSendsDataAgainFromTheLastRequest) {
  const Bytes file = Content(3000);
  int data_headers_at_0 = 0;
  Send({{"a.bin", file}}, 0, [&](const Frame& f, size_t n) -> Bytes {
    if (f.text == "ZDATA 0" && ++data_headers_at_0 == 2) return HexHeader(kZRPOS, 2048);
    if (f.text == "ZEOF 3000" && data_headers_at_0 == 1) return testing::Str("x");  // no answer
    return OfferAndWindowAnswers(frames, f, n);
  });
  const std::vector<std::string> texts = Texts(frames);
  const auto eof = std::find(texts.begin(), texts.end(), "ZEOF 3000");
  ASSERT_NE(eof, texts.end());
  EXPECT_EQ(*(eof + 1), "ZDATA 0");
  EXPECT_NE(std::find(eof, texts.end(), "ZDATA 2048"), texts.end()) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts.back(), "ZFIN 0");
  EXPECT_EQ(log.Count("HasError:No response (timeout), try again..."), 1);
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

TEST_F(ZSendTest, ZskipMovesOnToTheNextFile) {
  Send({{"a.bin", Content(3000)}, {"b.bin", Content(100)}}, 0, [this](const Frame& f, size_t n) -> Bytes {
    if (f.data.size() > 0 && f.text.back() == 'k' &&
        testing::Str("a.bin") == Bytes(f.data.begin(), f.data.begin() + 5)) {
      return HexHeader(kZSKIP, 0);
    }
    return OfferAndWindowAnswers(frames, f, n);
  });
  EXPECT_EQ(log.WithoutBlocks(), (Events{"DoInit", "StartFile:a.bin", "FinishFile:a.bin", "StartFile:b.bin",
                                         "FinishFile:b.bin", "FinishTransfer"}));
  EXPECT_EQ(SentData(), Content(100));
}

TEST_F(ZSendTest, ReceiverCancelEndsTheTransfer) {
  Send({{"a.bin", Content(20000)}}, 0, [this](const Frame& f, size_t n) -> Bytes {
    if (f.text == "data 1024 i") return Bytes(8, kZDLE) + Bytes(8, 8);
    return OfferAndWindowAnswers(frames, f, n);
  });
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(log.Count("FinishTransfer"), 0);
}

// A receiver that never answers ZFIN has taken every file whole already.
TEST_F(ZSendTest, SilentReceiverAfterZfinStillFinishes) {
  Send({{"a.bin", Content(10)}}, 0, [this](const Frame& f, size_t n) -> Bytes {
    if (f.text == "ZFIN 0") return testing::Str("x");
    return OfferAndWindowAnswers(frames, f, n);
  });
  EXPECT_EQ(Texts(frames).back(), "ZFIN 0");
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
  EXPECT_EQ(log.Count("AbortTransfer"), 0);
}

TEST_F(ZSendTest, UnopenableFileIsReportedAndCancels) {
  ctrl.XferAddFile("a.bin");
  dir.Write("a.bin", Content(10));
  // The file is there for the start-up check and gone when it is opened.
  answer = [&](const Frame& f, size_t) {
    std::filesystem::remove(dir / "a.bin");
    return f.text == "ZRQINIT 0" ? HexHeader(kZRINIT, 0) : Bytes{};
  };
  Run(FileUpload);
  EXPECT_EQ(log.events, (Events{"DoInit", "HasError:Can not open file a.bin", "AbortTransfer"}));
}

// 2^32 + 10 bytes: the handle's 32-bit size says 10, so without the check
// the offer would announce 10 bytes and a receiver store them as the file.
TEST_F(ZSendTest, FileOf2GBOrMoreIsRefusedLoudly) {
  dir.Write("huge.bin", Content(0));
  std::filesystem::resize_file(dir / "huge.bin", (uintmax_t(1) << 32) + 10);
  ctrl.XferAddFile("huge.bin");
  answer = [](const Frame& f, size_t) { return f.text == "ZRQINIT 0" ? HexHeader(kZRINIT, 0) : Bytes{}; };
  Run(FileUpload);
  EXPECT_EQ(log.events,
            (Events{"DoInit", "HasError:Can not send file huge.bin, it is 2 GB or larger.", "AbortTransfer"}));
  for (const Frame& f : frames) EXPECT_NE(f.text.rfind("ZFILE", 0), 0u) << "offered: " << f.text;
}

// --- Receiver ----------------------------------------------------------------

class ZReceiveTest : public ZEngineTest {
 protected:
  /// The sender's side of a transfer of `files`: each frame of ours answered
  /// from `script`, by the frame's text.
  void Receive(std::function<Bytes(const Frame&, size_t)> script) {
    answer = std::move(script);
    Run(FileDownload);
  }
};

Bytes Offer(const std::string& info) { return BinHeader(kZFILE, 0) + Subpacket(testing::Str(info), kZCRCW); }

// The first ZRINIT as the host set it up: the buffer length in its first
// two bytes, low byte first, and ESCCTL (0x40) among the flags.
struct FirstZrinitCase {
  const char* name;
  int16_t escape_controls;
  int32_t receive_buffer;
  const char* zrinit;
};

class ZReceiveFirstZrinit : public ZReceiveTest, public ::testing::WithParamInterface<FirstZrinitCase> {};

TEST_P(ZReceiveFirstZrinit, AnnouncesTheHostsBufferAndEscapes) {
  const FirstZrinitCase& c = GetParam();
  ctrl.put_XferEscapeControls(c.escape_controls);
  ctrl.put_XferZModemReceiveBuffer(c.receive_buffer);
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == c.zrinit) return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(Texts(frames), (std::vector<std::string>{c.zrinit, "ZFIN 0"}));
  EXPECT_EQ(log.Count("FinishTransfer"), 1);
}

INSTANTIATE_TEST_SUITE_P(Choices, ZReceiveFirstZrinit,
                         ::testing::Values(FirstZrinitCase{"StartValues", kTrue, 8192, "ZRINIT 00200067"},
                                           FirstZrinitCase{"NoEscapes", kFalse, 8192, "ZRINIT 00200027"},
                                           FirstZrinitCase{"Stream", kFalse, 0, "ZRINIT 00000027"},
                                           FirstZrinitCase{"LongestBuffer", kTrue, 65535, "ZRINIT ffff0067"},
                                           FirstZrinitCase{"OddBuffer", kTrue, 1000, "ZRINIT e8030067"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZReceiveTest, ReceiveBuffersBeyondTwoBytesAreRefused) {
  for (int32_t length : {-1, 65536, 1 << 20}) {
    EXPECT_THROW(ctrl.put_XferZModemReceiveBuffer(length), AutomationError) << length;
  }
  EXPECT_EQ(ctrl.get_XferZModemReceiveBuffer(), 8192);
}

TEST_F(ZReceiveTest, StoresAFileAndAnswersEachHeader) {
  const Bytes five = testing::Str("hello");
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("A.TXT\0"
                      "5\0",
                      8));
    if (f.text == "ZRPOS 0") return BinHeader(kZDATA, 0) + Subpacket(five, kZCRCE) + HexHeader(kZEOF, 5);
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(Texts(frames), (std::vector<std::string>{"ZRINIT 00200067", "ZRPOS 0", "ZRINIT 00000000", "ZFIN 0"}));
  EXPECT_EQ(log.events, (Events{"DoInit", "StartFile:A.TXT", "OneBlockDone", "FinishFile:A.TXT", "FinishTransfer"}));
  EXPECT_EQ(dir.Read("A.TXT"), five);
}

// A damaged subpacket is asked for again from the last good byte; data at
// any other position is refused the same way; the file has no hole.
TEST_F(ZReceiveTest, DamagedSubpacketIsAskedForAgainNeverSkipped) {
  const Bytes file = Content(3072);
  const auto part = [&](int i) { return Bytes(file.begin() + i * 1024, file.begin() + (i + 1) * 1024); };
  Bytes damaged = Subpacket(part(1), kZCRCG);
  damaged[100] ^= 0x01;
  int rpos_1024 = 0;
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("a.bin\0"
                      "3072\0",
                      11));
    if (f.text == "ZRPOS 0") {
      return BinHeader(kZDATA, 0) + Subpacket(part(0), kZCRCG) + damaged + Subpacket(part(2), kZCRCE) +
             HexHeader(kZEOF, 3072);
    }
    // The first ZRPOS 1024 meets the stale ZEOF already on its way, which
    // gets another; the answer to that one starts at the wrong position.
    if (f.text == "ZRPOS 1024" && ++rpos_1024 == 1) return {};
    if (f.text == "ZRPOS 1024" && rpos_1024 == 2) return BinHeader(kZDATA, 2048) + Subpacket(part(2), kZCRCE);
    if (f.text == "ZRPOS 1024") {
      return BinHeader(kZDATA, 1024) + Subpacket(part(1), kZCRCG) + Subpacket(part(2), kZCRCE) + HexHeader(kZEOF, 3072);
    }
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(rpos_1024, 3);
  EXPECT_EQ(bytes_at_block, (std::vector<int32_t>{1024, 2048, 3072}));
  EXPECT_EQ(dir.Read("a.bin"), file);
  EXPECT_EQ(log.events.back(), "FinishTransfer");
  EXPECT_EQ(log.Count("OneBlockDone"), 3);
}

// While the receiver skips data after its ZRPOS, the end of a window (ZCRCW)
// followed by a quiet line means the sender waits for a ZACK: it never had
// the ZRPOS, or the receiver missed its new data header. The receiver says
// ZRPOS again at once instead of after the whole time-out; a sender that
// starts over right after the window end gets no second ZRPOS.
struct SkippedWindowCase {
  const char* name;
  bool first_rpos_lost;  // else the sender's restart follows the window end at once
  int rpos_1024;         // ZRPOS 1024 the receiver sends
};

class ZReceiveSkippedWindow : public ZReceiveTest, public ::testing::WithParamInterface<SkippedWindowCase> {};

TEST_P(ZReceiveSkippedWindow, QuietLineAfterItsEndGetsTheZrposAgain) {
  const SkippedWindowCase& c = GetParam();
  const Bytes file = Content(3072);
  const auto part = [&](int i) { return Bytes(file.begin() + i * 1024, file.begin() + (i + 1) * 1024); };
  Bytes damaged = Subpacket(part(1), kZCRCG);
  damaged[100] ^= 0x01;
  const Bytes restart =
      BinHeader(kZDATA, 1024) + Subpacket(part(1), kZCRCG) + Subpacket(part(2), kZCRCE) + HexHeader(kZEOF, 3072);
  std::vector<int64_t> rpos_1024_at;
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("w.bin\0"
                      "3072\0",
                      11));
    if (f.text == "ZRPOS 0") {
      Bytes window = BinHeader(kZDATA, 0) + Subpacket(part(0), kZCRCG) + damaged + Subpacket(part(2), kZCRCW);
      return c.first_rpos_lost ? window : window + restart;
    }
    if (f.text == "ZRPOS 1024") {
      rpos_1024_at.push_back(clock.NowUs());
      return c.first_rpos_lost && rpos_1024_at.size() == 2 ? restart : Bytes{};
    }
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(int(rpos_1024_at.size()), c.rpos_1024);
  if (rpos_1024_at.size() == 2) {
    EXPECT_LT(rpos_1024_at[1] - rpos_1024_at[0], 2'000'000);
  }
  EXPECT_EQ(log.Count("HasError:No response (timeout), try again..."), 0);
  EXPECT_EQ(dir.Read("w.bin"), file);
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZReceiveSkippedWindow,
                         ::testing::Values(SkippedWindowCase{"SenderWaits", true, 2},
                                           SkippedWindowCase{"SenderStartsOver", false, 1}),
                         [](const ::testing::TestParamInfo<SkippedWindowCase>& info) {
                           return std::string(info.param.name);
                         });

// A CRC-16 sender's frame end that lost its ZDLE joins two subpackets into
// one with a good CRC and three stray bytes. The receiver asks again from
// where the joined one began, never from its inflated count, and the copy
// is exact.
TEST_F(ZReceiveTest, JoinedSubpacketsAreAskedForAgainFromTheirStart) {
  const Bytes file = Content(3072);
  const auto part = [&](int i) { return Bytes(file.begin() + i * 1024, file.begin() + (i + 1) * 1024); };
  Bytes joined = Subpacket(part(0), kZCRCG);
  const Bytes end_mark = {kZDLE, kZCRCG};
  joined.erase(std::search(joined.begin(), joined.end(), end_mark.begin(), end_mark.end()));
  joined = joined + Subpacket(part(1), kZCRCW);
  int rpos_0 = 0;
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("j.bin\0"
                      "3072\0",
                      11));
    if (f.text == "ZRPOS 0" && ++rpos_0 == 1) return BinHeader(kZDATA, 0) + joined;
    if (f.text == "ZRPOS 0") {
      return BinHeader(kZDATA, 0) + Subpacket(part(0), kZCRCG) + Subpacket(part(1), kZCRCW);
    }
    if (f.text == "ZACK 2048") return BinHeader(kZDATA, 2048) + Subpacket(part(2), kZCRCE) + HexHeader(kZEOF, 3072);
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(Texts(frames), (std::vector<std::string>{"ZRINIT 00200067", "ZRPOS 0", "ZRPOS 0", "ZACK 2048",
                                                     "ZRINIT 00000000", "ZFIN 0"}));
  EXPECT_EQ(dir.Read("j.bin"), file);
  EXPECT_EQ(bytes_at_block, (std::vector<int32_t>{1024, 2048, 3072}));
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

// A subpacket in doubt that is sound after all (data that reads like a
// joined pair, a file that grew past its announced size) comes again the
// same at the same position, and is taken then.
struct DoubtCase {
  const char* name;
  Bytes data;
  int32_t announced;
};

class ZReceiveDoubt : public ZReceiveTest, public ::testing::WithParamInterface<DoubtCase> {};

TEST_P(ZReceiveDoubt, SoundSubpacketIsTakenWhenItComesAgain) {
  const DoubtCase& c = GetParam();
  const std::string info = "d.bin" + std::string(1, '\0') + std::to_string(c.announced) + std::string(1, '\0');
  const std::string ack = "ZACK " + std::to_string(c.data.size());
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067") return Offer(info);
    if (f.text == "ZRPOS 0") return BinHeader(kZDATA, 0) + Subpacket(c.data, kZCRCW);
    if (f.text == ack) return HexHeader(kZEOF, uint32_t(c.data.size()));
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(Texts(frames),
            (std::vector<std::string>{"ZRINIT 00200067", "ZRPOS 0", "ZRPOS 0", ack, "ZRINIT 00000000", "ZFIN 0"}));
  EXPECT_EQ(dir.Read("d.bin"), c.data);
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

std::vector<DoubtCase> DoubtCases() {
  // Data, a frame-end code and the CRC-16 of both: a joined pair's look.
  Bytes looks_joined = Content(100);
  looks_joined.push_back(kZCRCQ);
  const uint16_t crc = testing::Crc16(looks_joined);
  looks_joined = looks_joined + Bytes{uint8_t(crc >> 8), uint8_t(crc)} + Content(50);
  return {{"LooksJoined", looks_joined, 153}, {"PastAnnouncedSize", Content(1024), 1000}};
}

INSTANTIATE_TEST_SUITE_P(Cases, ZReceiveDoubt, ::testing::ValuesIn(DoubtCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A ZEOF that counts less than was received means something was taken for
// data that was not: the transfer ends loudly and the copy is not kept.
TEST_F(ZReceiveTest, ZeofBelowTheCountReceivedEndsLoudly) {
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("e.bin\0"
                      "2048\0",
                      11));
    if (f.text == "ZRPOS 0") return BinHeader(kZDATA, 0) + Subpacket(Content(1024), kZCRCE) + HexHeader(kZEOF, 1021);
    return {};
  });
  EXPECT_EQ(log.Count("HasError:The sender ended e.bin at 1021 bytes, but 1024 were received; the copy is not kept, "
                      "action terminated."),
            1)
      << ::testing::PrintToString(log.events);
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_FALSE(std::filesystem::exists(dir / "e.bin"));
}

// A sender that takes up the CRC-32 offer: its data header and subpackets
// carry CRC-32s, and the file is stored as with CRC-16.
TEST_F(ZReceiveTest, Crc32SubpacketsAfterACrc32Header) {
  const Bytes file = Content(2500);
  const Bytes first(file.begin(), file.begin() + 1024);
  const Bytes rest(file.begin() + 1024, file.end());
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("c.bin\0"
                      "2500\0",
                      11));
    if (f.text == "ZRPOS 0") {
      return testing::BinHeader32(kZDATA, 0) + testing::Subpacket32(first, kZCRCG) +
             testing::Subpacket32(rest, kZCRCE) + HexHeader(kZEOF, 2500);
    }
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(Texts(frames), (std::vector<std::string>{"ZRINIT 00200067", "ZRPOS 0", "ZRINIT 00000000", "ZFIN 0"}));
  EXPECT_EQ(dir.Read("c.bin"), file);
  EXPECT_EQ(log.events.back(), "FinishTransfer");
}

// ZCRCQ and ZCRCW carry data like any other end, and ask for a ZACK.
TEST_F(ZReceiveTest, AcknowledgedSubpacketsAreWrittenAndAcked) {
  const Bytes file = Content(2048);
  const Bytes first(file.begin(), file.begin() + 1024);
  const Bytes second(file.begin() + 1024, file.end());
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("q.bin\0"
                      "2048\0",
                      11));
    if (f.text == "ZRPOS 0") return BinHeader(kZDATA, 0) + Subpacket(first, kZCRCQ);
    if (f.text == "ZACK 1024") return Subpacket(second, kZCRCW);
    if (f.text == "ZACK 2048") return HexHeader(kZEOF, 2048);
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  EXPECT_EQ(Texts(frames), (std::vector<std::string>{"ZRINIT 00200067", "ZRPOS 0", "ZACK 1024", "ZACK 2048",
                                                     "ZRINIT 00000000", "ZFIN 0"}));
  EXPECT_EQ(dir.Read("q.bin"), file);
}

struct NameCase {
  const char* name;
  std::string announced;
  std::string stored;  // "" when the transfer must be refused
};

class ZReceiveName : public ZReceiveTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ZReceiveName, NothingIsCreatedOutsideTheWorkDirectory) {
  const NameCase& c = GetParam();
  std::filesystem::create_directory(dir / "work");
  ctrl.put_XferWorkDir(dir / "work");
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(c.announced + std::string("\0"
                                             "2\0",
                                             3));
    if (f.text == "ZRPOS 0") return BinHeader(kZDATA, 0) + Subpacket(testing::Str("ok"), kZCRCE) + HexHeader(kZEOF, 2);
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("OO");
    return {};
  });
  std::vector<std::string> created;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) created.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  }
  if (c.stored.empty()) {
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(log.events, (Events{"DoInit", "HasError:Can not create file " + c.announced, "AbortTransfer"}));
  } else {
    EXPECT_EQ(created, std::vector<std::string>{"work/" + c.stored});
    EXPECT_EQ(log.events.back(), "FinishTransfer");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ZReceiveName,
                         ::testing::Values(NameCase{"Upward", "../../x.txt", "x.txt"},
                                           NameCase{"Absolute", "/etc/x.txt", "x.txt"},
                                           NameCase{"WindowsPath", "C:\\tmp\\x.txt", "x.txt"},
                                           NameCase{"DotDot", "..", ""}, NameCase{"Dot", "sub/.", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZReceiveTest, MissingOoAfterZfinStillFinishes) {
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("a\0"
                      "1\0",
                      4));
    if (f.text == "ZRPOS 0") return BinHeader(kZDATA, 0) + Subpacket(testing::Str("z"), kZCRCE) + HexHeader(kZEOF, 1);
    if (f.text == "ZRINIT 00000000") return HexHeader(kZFIN, 0);
    if (f.text == "ZFIN 0") return testing::Str("O");
    return {};
  });
  EXPECT_EQ(log.events.back(), "FinishTransfer");
  EXPECT_EQ(dir.Read("a"), testing::Str("z"));
}

TEST_F(ZReceiveTest, DamagedOfferIsAskedForAgainThenGivenUp) {
  Bytes offer =
      Offer(std::string("a\0"
                        "1\0",
                        4));
  offer[offer.size() - 3] ^= 1;
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067" || f.text == "ZNAK 0") return offer;
    return {};
  });
  EXPECT_EQ(log.events, (Events{"DoInit"} + Repeat("HasError:Data error, try again...", 5) +
                         Events{"HasError:Too many errors, action terminated.", "AbortTransfer"}));
}

TEST_F(ZReceiveTest, SenderCancelInDataDropsTheFile) {
  Receive([&](const Frame& f, size_t) -> Bytes {
    if (f.text == "ZRINIT 00200067")
      return Offer(
          std::string("a.bin\0"
                      "9000\0",
                      11));
    if (f.text == "ZRPOS 0") return BinHeader(kZDATA, 0) + Subpacket(Content(1024), kZCRCG) + Bytes(8, kZDLE);
    return {};
  });
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(log.Count("FinishFile:a.bin"), 0);
}

TEST_F(ZReceiveTest, SilentSenderTimesOutAfterSixExpiries) {
  Receive([](const Frame&, size_t) { return Bytes{}; });
  EXPECT_EQ(log.events.back(), "AbortTransfer");
  EXPECT_EQ(log.Count("HasError:No response (timeout), try again..."), 5);
  // Each expiry says ZRINIT again: a sender that missed it still hears it.
  EXPECT_EQ(Texts(frames), Repeat("ZRINIT 00200067", 6) + std::vector<std::string>{"cancel"});
}

}  // namespace
}  // namespace talvex::zmodem
