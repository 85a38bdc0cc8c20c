// The ZModem frame layer against a scripted line on a virtual clock: the
// exact bytes it puts on the line, and what its readers make of good and bad
// frames, whole or split at every offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/message_loop.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/zmodem/zmodem_wire.h"
#include "zmodem/zmodem.h"

namespace talvex::zmodem {
namespace {

using testing::Bytes;
using testing::operator+;
using testing::Wire;

TEST(ZModemSend, HexHeadersAreLowerCaseWithXonExceptAfterZackAndZfin) {
  Wire w;
  w.z.TxHeaderType = kZRQINIT;
  w.z.PutLongIntoHeader(0);
  w.z.SendHexHeader();
  // CRC-16 of five zero bytes is 0.
  EXPECT_EQ(w.TakeSent(), testing::Str("**\x18"
                                       "B00000000000000\r\x8a\x11"));

  w.z.TxHeaderType = kZACK;
  w.z.PutLongIntoHeader(0x0a0bfc);
  w.z.SendHexHeader();
  const Bytes ack = w.TakeSent();
  ASSERT_EQ(ack.size(), 20u);
  const uint16_t crc = testing::Crc16({kZACK, 0xfc, 0x0b, 0x0a, 0});
  EXPECT_EQ(ack, testing::Str("**\x18"
                              "B03fc0b0a00" +
                              testing::Hex(crc >> 8) + testing::Hex(crc & 0xff) + "\r\x8a"));

  w.z.TxHeaderType = kZFIN;
  w.z.PutLongIntoHeader(0);
  w.z.SendHexHeader();
  EXPECT_EQ(w.TakeSent().size(), 20u);
}

TEST(ZModemSend, Crc32BinaryHeaderCarriesItsCrcLowByteFirst) {
  Wire w;
  w.z.TxHeaderType = kZDATA;
  w.z.PutLongIntoHeader(0x123456);
  w.z.SendBinaryHeader32();
  EXPECT_EQ(w.TakeSent(), testing::BinHeader32(kZDATA, 0x123456));
}

TEST(ZModemSend, BinaryHeaderEscapesControlBytesWhenAsked) {
  Wire w;
  w.z.EscapeCtl = true;
  w.z.TxHeaderType = kZDATA;
  w.z.PutLongIntoHeader(0);
  w.z.SendBinaryHeader();
  const uint16_t crc = testing::Crc16({kZDATA, 0, 0, 0, 0});
  Bytes expected = {'*', kZDLE, 'A', kZDLE, 0x4a, kZDLE, 0x40, kZDLE, 0x40, kZDLE, 0x40, kZDLE, 0x40};
  for (const uint8_t b : {uint8_t(crc >> 8), uint8_t(crc & 0xff)}) {
    if ((b & 0x60) == 0) {
      expected.push_back(kZDLE);
      expected.push_back(b ^ 0x40);
    } else {
      expected.push_back(b);
    }
  }
  EXPECT_EQ(w.TakeSent(), expected);
}

struct EscapeCase {
  const char* name;
  bool escape_ctl;
  Bytes data;
  Bytes line;
};

class ZModemEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ZModemEscape, DataBlockGoesOutAsExpected) {
  const EscapeCase& c = GetParam();
  Wire w;
  w.z.EscapeCtl = c.escape_ctl;
  w.PutData(c.data);
  w.z.EscapeBlock();
  EXPECT_EQ(w.TakeSent(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZModemEscape,
    ::testing::Values(
        EscapeCase{"FlowAndZdleAlways",
                   false,
                   {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x41},
                   {kZDLE, 0x50, kZDLE, 0x51, kZDLE, 0x53, kZDLE, 0x58, kZDLE, 0xd0, kZDLE, 0xd1, kZDLE, 0xd3, 0x41}},
        EscapeCase{"OtherControlsPlain", false, {0x00, 0x0a, 0x0d, 0x7f, 0xff}, {0x00, 0x0a, 0x0d, 0x7f, 0xff}},
        EscapeCase{
            "CrAfterAt", false, {'@', 0x0d, 0xc0, 0x8d, 'a', 0x0d}, {'@', kZDLE, 0x4d, 0xc0, kZDLE, 0xcd, 'a', 0x0d}},
        // A receiver that asked for ESCCTL drops unescaped control bytes: all
        // of them must be escaped, in data as in headers.
        EscapeCase{"EscCtlEscapesEveryControl",
                   true,
                   {0x00, 0x0a, 0x8a, 0x20, 0x7f},
                   {kZDLE, 0x40, kZDLE, 0x4a, kZDLE, 0xca, 0x20, 0x7f}}),
    [](const auto& info) { return std::string(info.param.name); });

// A subpacket that grows past the transmit buffer when escaped goes out
// whole, in writes that fit it, whether its bytes are escaped one at a time
// (fixed pacing) or a run at a time (event-driven).
TEST(ZModemSend, BlockThatOutgrowsTheBufferEscapedGoesOutWhole) {
  Bytes data = testing::RandomBytes(8192, 7);
  for (size_t i = 0; i < data.size(); i += 2) data[i] = kZDLE;  // every other byte doubles
  for (const auto pacing : {transfer::PacingType::kFixed, transfer::PacingType::kEventDriven}) {
    Wire w;
    w.s.Pacing = pacing;
    w.PutData(data);
    w.z.EscapeBlock();
    EXPECT_GE(w.line.writes.size(), 2u) << int(pacing);  // the 12288 escaped bytes cannot go in one
    EXPECT_EQ(w.TakeSent(), testing::Escaped(data)) << int(pacing);
  }
}

TEST(ZModemSend, SendByteEscapesCrOnlyAfterAt) {
  Wire w;
  w.z.SendByte('@');
  w.z.SendByte(0x0d);
  w.z.SendByte('x');
  w.z.SendByte(0x0d);
  EXPECT_EQ(w.TakeSent(), (Bytes{'@', kZDLE, 0x4d, 'x', 0x0d}));
}

TEST(ZModemSend, AbortIsEightCanThenEightBackspaces) {
  Wire w;
  w.z.SendAbort();
  Bytes expected(8, 24);
  expected.insert(expected.end(), 8, 8);
  EXPECT_EQ(w.TakeSent(), expected);
}

TEST(ZModemHeader, LongValuesRoundTripAndTopBitFails) {
  Wire w;
  w.z.PutLongIntoHeader(0x12345678);
  EXPECT_EQ(w.z.HeaderBytes[0], 0x78);
  EXPECT_EQ(w.z.HeaderBytes[3], 0x12);
  EXPECT_EQ(w.z.GetLongFromHeader(), 0x12345678);
  w.z.HeaderBytes[3] = 0x80;
  EXPECT_THROW(w.z.GetLongFromHeader(), transfer::TransferError);
}

// --- Readers: a table of frames, each fed whole and split at every offset --

struct HeaderCase {
  const char* name;
  Bytes stream;
  int16_t result;  // GetHeader's result
  uint32_t value;  // the header value, when the result is a type
};

std::vector<HeaderCase> HeaderCases() {
  using testing::BinHeader;
  using testing::BinHeader32;
  using testing::HexHeader;
  Bytes bad_crc = HexHeader(kZRPOS, 2048);
  bad_crc[15] = bad_crc[15] == '0' ? '1' : '0';
  Bytes not_hex = HexHeader(kZRPOS, 2048);
  not_hex[8] = 'g';
  Bytes bin_bad = BinHeader(kZDATA, 4096);
  bin_bad[5] ^= 1;
  Bytes bin32_bad = BinHeader32(kZDATA, 4096);
  bin32_bad[6] ^= 1;
  Bytes with_xon = HexHeader(kZACK, 77);
  with_xon.insert(with_xon.begin() + 9, {0x11, 0x93});
  Bytes upper = HexHeader(kZRPOS, 0xabcd);
  for (size_t i = 4; i < 18; ++i) upper[i] = uint8_t(std::toupper(upper[i]));
  Bytes cut = HexHeader(kZRPOS, 5);
  cut.resize(12);
  Bytes one_pad = HexHeader(kZRPOS, 99);
  one_pad.erase(one_pad.begin());
  Bytes bad_escape = BinHeader(kZDATA, 1);
  bad_escape.insert(bad_escape.begin() + 3, {kZDLE, '#'});
  return {
      {"Hex", HexHeader(kZRQINIT, 0), kZRQINIT, 0},
      {"HexUpperCaseDigits", upper, kZRPOS, 0xabcd},
      {"RzPrefix", testing::Str("rz\r") + HexHeader(kZRQINIT, 0), kZRQINIT, 0},
      {"HexBadCrc", bad_crc, kBadRead, 0},
      {"HexNotADigit", not_hex, kBadRead, 0},
      {"HexWithFlowControlInside", with_xon, kZACK, 77},
      {"HexCutOff", cut, kBadRead, 0},
      {"Bin16", BinHeader(kZDATA, 0x01020304), kZDATA, 0x01020304},
      {"Bin16Escaped", BinHeader(kZDATA, 0x00181011, true), kZDATA, 0x00181011},
      {"Bin16BadCrc", bin_bad, kBadRead, 0},
      {"Bin16BadEscape", bad_escape, kBadRead, 0},
      {"Bin32", BinHeader32(kZDATA, 0x7f000a0d), kZDATA, 0x7f000a0d},
      {"Bin32BadCrc", bin32_bad, kBadRead, 0},
      // Any number of ZPADs may stand in front of any header.
      {"Bin16AfterTwoPads", Bytes{'*'} + BinHeader(kZDATA, 0x0a0b), kZDATA, 0x0a0b},
      {"Bin32AfterFourPads", Bytes(3, '*') + BinHeader32(kZDATA, 12), kZDATA, 12},
      {"HexAfterFivePads", Bytes(3, '*') + HexHeader(kZRPOS, 99), kZRPOS, 99},
      {"HexNeedsTwoPads", one_pad, kBadRead, 0},
      {"UnknownTypeIsPassedOn", HexHeader(0x33, 1), 0x33, 1},
      {"Garbage", testing::Str("hello"), kBadRead, 0},
      {"FiveCan", Bytes(5, kZDLE), kZCAN, 0},
  };
}

class ZModemHeaderRead : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ZModemHeaderRead, SameResultAtEverySplit) {
  const HeaderCase& c = GetParam();
  for (size_t split = 0; split <= c.stream.size(); ++split) {
    Wire w;
    w.Feed(c.stream, split);
    // Garbage is consumed one byte a call; a cancel takes five calls.
    int16_t result = kBadRead;
    for (size_t i = 0; i < c.stream.size() && result == kBadRead && !w.Drained(); ++i) result = w.z.GetHeader();
    EXPECT_EQ(result, c.result) << "split at " << split;
    EXPECT_EQ(w.z.RxHeaderType, result);
    if (c.result >= 0 && c.result != kZCAN) {
      w.z.HeaderBytes[3] &= 0x7f;
      EXPECT_EQ(uint32_t(w.z.GetLongFromHeader()), c.value) << "split at " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, ZModemHeaderRead, ::testing::ValuesIn(HeaderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct SubpacketCase {
  const char* name;
  Bytes stream;
  int16_t result;
  Bytes data;  // what DataBuffer holds when the result is a frame end
};

std::vector<SubpacketCase> SubpacketCases() {
  using testing::Subpacket;
  const Bytes some = {'a', 0x18, 0x11, 0x7f, 0xff, 0x0d, 0x00, 0x91};
  Bytes bad_crc = Subpacket(some, kZCRCG);
  bad_crc[2] ^= 0x01;
  Bytes with_xon = Subpacket(some, kZCRCW);
  with_xon.insert(with_xon.begin() + 2, kXON);
  Bytes cut = Subpacket(some, kZCRCE);
  cut.resize(4);
  const Bytes big = testing::RandomBytes(8192, 9);
  Bytes too_big = big;
  too_big.push_back('x');
  return {
      {"Crce", Subpacket(some, kZCRCE), kGotCRCE, some},
      {"Crcg", Subpacket(some, kZCRCG), kGotCRCG, some},
      {"Crcq", Subpacket(some, kZCRCQ), kGotCRCQ, some},
      {"Crcw", Subpacket(some, kZCRCW), kGotCRCW, some},
      {"Empty", Subpacket({}, kZCRCE), kGotCRCE, {}},
      {"RubEscapes", testing::Subpacket({0x7f, 0xff}, kZCRCG, {kZDLE, kZRUB0, kZDLE, kZRUB1}), kGotCRCG, {0x7f, 0xff}},
      {"Largest", Subpacket(big, kZCRCW), kGotCRCW, big},
      {"TooLong", Subpacket(too_big, kZCRCW), kBadRead, {}},
      {"BadCrc", bad_crc, kBadRead, {}},
      {"BadEscape", Bytes{'a', kZDLE, '#', 'b'}, kBadRead, {}},
      {"FlowControlDropped", with_xon, kGotCRCW, some},
      {"FiveZdleCancel", Bytes{'a', kZDLE, kZDLE, kZDLE, kZDLE, kZDLE}, kZCAN, {}},
      {"CutOff", cut, kTimeout, {}},
  };
}

class ZModemSubpacketRead : public ::testing::TestWithParam<SubpacketCase> {};

TEST_P(ZModemSubpacketRead, SameResultAtEverySplit) {
  const SubpacketCase& c = GetParam();
  // The long cases are ground at a coarser step; the frame ends at every byte.
  const size_t step = c.stream.size() > 100 ? 97 : 1;
  for (size_t split = 0; split <= c.stream.size(); split += (split + 20 >= c.stream.size() ? 1 : step)) {
    Wire w;
    w.Feed(c.stream, split);
    EXPECT_EQ(w.z.GetData16(), c.result) << "split at " << split;
    if (c.result >= kGotCRCE && c.result <= kGotCRCW) {
      EXPECT_EQ(w.Received(), c.data) << "split at " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, ZModemSubpacketRead, ::testing::ValuesIn(SubpacketCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What our writer sends, our reader takes back: every frame end, sizes at the
// edges, random data with and without escaping every control byte, and the
// longest subpacket with every byte escaped (twice what TxBuffer holds).
TEST(ZModemSubpacket, WriterAndReaderAgree) {
  for (const bool crc32 : {false, true}) {
    for (const bool escape_ctl : {false, true}) {
      for (const size_t size : {0, 1, 1023, 1024, 8192}) {
        for (const uint8_t end : {kZCRCE, kZCRCG, kZCRCQ, kZCRCW}) {
          for (const Bytes& data : {testing::RandomBytes(size, uint32_t(size + end)), Bytes(size, kZDLE)}) {
            Wire writer;
            writer.z.EscapeCtl = escape_ctl;
            writer.PutData(data);
            writer.z.TxFrameEnd = end;
            crc32 ? writer.z.SendData32() : writer.z.SendData16();
            const Bytes sent = writer.TakeSent();
            if (!escape_ctl) {
              EXPECT_EQ(sent, crc32 ? testing::Subpacket32(data, end) : testing::Subpacket(data, end));
            }
            Wire reader;
            reader.Feed(sent, 0);
            reader.z.RxCrc32 = crc32;
            EXPECT_EQ(reader.z.GetData(), 256 + end) << size << " " << end << " crc32 " << crc32;
            EXPECT_EQ(reader.Received(), data);
          }
        }
      }
    }
  }
}

// The longest subpacket a reader takes fills DataBuffer with its frame end;
// a CRC-32 behind it still checks.
TEST(ZModemSubpacket, LongestSubpacketReadsWithEitherCrc) {
  const Bytes data = testing::RandomBytes(kMaxSubpacket, 9);
  for (const bool crc32 : {false, true}) {
    Wire w;
    w.Feed(crc32 ? testing::Subpacket32(data, kZCRCW) : testing::Subpacket(data, kZCRCW), 0);
    w.z.RxCrc32 = crc32;
    EXPECT_EQ(w.z.GetData(), kGotCRCW) << "crc32 " << crc32;
    EXPECT_EQ(w.Received(), data);
  }
}

// Two subpackets whose first frame end lost its ZDLE on the line. With a
// CRC-16 they read as one subpacket with a good CRC holding three stray
// bytes (the register is back at its start after a CRC), and the reader
// says they may be joined; with a CRC-32 the CRC catches them.
TEST(ZModemSubpacket, LostFrameEndZdleIsCaughtOrFlagged) {
  const Bytes first = testing::RandomBytes(128, 7);
  const Bytes second = testing::RandomBytes(128, 8);
  for (const bool crc32 : {false, true}) {
    const auto packet = [&](const Bytes& data) {
      return crc32 ? testing::Subpacket32(data, kZCRCG) : testing::Subpacket(data, kZCRCG);
    };
    Bytes stream = packet(first);
    const Bytes end_mark = {kZDLE, kZCRCG};
    const auto frame_end = std::search(stream.begin(), stream.end(), end_mark.begin(), end_mark.end());
    ASSERT_NE(frame_end, stream.end());
    stream.erase(frame_end);
    stream = stream + packet(second);
    Wire w;
    w.Feed(stream, 0);
    w.z.RxCrc32 = crc32;
    const int16_t result = w.z.GetData();
    if (crc32) {
      EXPECT_EQ(result, kBadRead);
    } else {
      EXPECT_EQ(result, kGotCRCG);
      EXPECT_EQ(w.s.RxDataLen, 128 + 3 + 128);
      EXPECT_TRUE(w.z.RxMaybeJoined);
    }
    // Each of them whole is no suspect.
    Wire whole;
    whole.Feed(packet(first) + packet(second), 0);
    whole.z.RxCrc32 = crc32;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(whole.z.GetData(), kGotCRCG);
      EXPECT_FALSE(whole.z.RxMaybeJoined);
    }
  }
}

// A queue longer than a 16-bit count (a pipe holds far more) is read like
// any other, not taken for a quiet line.
TEST(ZModemHeader, ReadsWithMoreThan32767BytesWaiting) {
  Wire w;
  const Bytes stream = testing::HexHeader(kZRPOS, 9) + testing::RandomBytes(40000, 3);
  w.Feed(stream, stream.size());
  EXPECT_EQ(w.z.GetHeader(), kZRPOS);
}

// A CRC-32 binary header makes the subpackets after it CRC-32 ones; any
// other header makes them CRC-16 again, and a header that fails to read
// changes nothing.
TEST(ZModemHeader, Crc32HeaderAnnouncesCrc32Subpackets) {
  Wire w;
  w.Feed(testing::BinHeader32(kZDATA, 0) + testing::Str("garbage") + testing::BinHeader(kZDATA, 0), 0);
  EXPECT_EQ(w.z.GetHeader(), kZDATA);
  EXPECT_TRUE(w.z.RxCrc32);
  EXPECT_EQ(w.z.GetHeader(), kBadRead);
  EXPECT_TRUE(w.z.RxCrc32);
  int16_t type = kBadRead;
  for (int i = 0; i < 10 && type == kBadRead; ++i) type = w.z.GetHeader();
  EXPECT_EQ(type, kZDATA);
  EXPECT_FALSE(w.z.RxCrc32);
}

// Event-driven, bytes already taken from the port are read on at once: the
// XON that ends a hex header is passed over without a wait for the line,
// which holds nothing more while the peer waits for our answer.
TEST(ZModemHeader, FlowControlAmongBytesReadCostsNoWait) {
  Wire w;
  w.s.Pacing = transfer::PacingType::kEventDriven;
  w.line.Queue(testing::HexHeader(kZFILE, 0) + testing::Subpacket(testing::Str("a.bin"), kZCRCW));
  const int64_t start = w.clock.NowUs();
  EXPECT_EQ(w.z.GetHeader(), kZFILE);
  EXPECT_EQ(w.z.GetData16(), kGotCRCW);
  EXPECT_LT(w.clock.NowUs() - start, 1000);
}

// Event-driven, on a device that waits for the line, a read's quiet time
// is measured by the clock from when our own bytes should have left, and
// costs one wait (at most a second each) instead of one every 2 ms; a byte
// ends it at once.
TEST(ZModemHeader, QuietTimeOnADeviceThatWaitsIsOneWait) {
  struct Case {
    const char* name;
    int64_t byte_after_ms;  // -1: none comes
    int32_t our_bytes;      // still on the line at 1000 baud, 10 ms each
    int16_t result;
    int64_t elapsed_ms;
  };
  for (const Case& c : {Case{"silence", -1, 0, kTimeout, 202}, Case{"a byte after 50 ms", 50, 0, 'A', 50},
                        Case{"silence after our 100 bytes", -1, 100, kTimeout, 1202}}) {
    Wire w;
    w.s.Pacing = transfer::PacingType::kEventDriven;
    const int64_t start = w.clock.NowUs();
    if (c.our_bytes > 0) {
      w.s.SetLineRate(1000);
      w.s.NoteSent(c.our_bytes);
    }
    std::vector<uint32_t> waits;
    w.line.on_wait = [&](testing::ScriptedLine& line, uint32_t ms) {
      waits.push_back(ms);
      const int64_t byte_at = start + c.byte_after_ms * 1000;
      const int64_t wait_end = w.clock.NowUs() + int64_t{ms} * 1000;
      if (c.byte_after_ms >= 0 && wait_end >= byte_at) {
        w.clock.Advance(std::max<int64_t>(byte_at - w.clock.NowUs(), 0));
        line.Queue('A');
      } else {
        w.clock.Advance(int64_t{ms} * 1000);
      }
    };
    EXPECT_EQ(w.z.TimeOutRead(), c.result) << c.name;
    EXPECT_NEAR(double(w.clock.NowUs() - start) / 1000, double(c.elapsed_ms), 2) << c.name;
    EXPECT_LE(waits.size(), size_t(c.elapsed_ms / 1000 + 2)) << c.name;
  }
}

// A line that pauses inside a subpacket (a loaded machine, a USB adapter)
// has not cut it off; one that stays silent for seconds has.
TEST(ZModemSubpacket, PauseInsideIsWaitedOutSilenceIsNot) {
  const Bytes data = testing::RandomBytes(600, 4);
  const Bytes packet = testing::Subpacket(data, kZCRCG);
  for (const auto& [pause_ms, result] : {std::pair{500, kGotCRCG}, std::pair{3000, kTimeout}}) {
    Wire w;
    w.line.Queue(Bytes(packet.begin(), packet.begin() + 300));
    Bytes rest(packet.begin() + 300, packet.end());
    const int64_t due = w.clock.NowUs() + int64_t{pause_ms} * 1000;
    w.line.on_poll = [&](testing::ScriptedLine& l) {
      if (!rest.empty() && w.clock.NowUs() >= due) {
        l.Queue(rest);
        rest.clear();
      }
    };
    EXPECT_EQ(w.z.GetData16(), result) << pause_ms << " ms";
  }
}

// --- File information --------------------------------------------------------

TEST(ZModemFileInfo, OfferNamesTheFileInLowerCaseWithSlashes) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "Docs");
  dir.Write("Docs/Report.TXT", Bytes(1234, 'x'));
  Wire w;
  w.s.WorkDir = dir.path();
  w.s.FileList[0] = "Docs\\Report.TXT";
  ASSERT_TRUE(w.z.CreateFileInfo(0));
  EXPECT_EQ(Bytes(w.s.DataBuffer.Run(0, w.s.TxDataLen), w.s.DataBuffer.Run(0, w.s.TxDataLen) + w.s.TxDataLen),
            testing::Str(std::string("docs/report.txt\0"
                                     "1234\0",
                                     21)));
  EXPECT_EQ(w.s.InfoFileSize, 1234);
  EXPECT_EQ(w.s.CurrFileName, "Docs\\Report.TXT");
  w.s.FileList[1] = "missing";
  EXPECT_FALSE(w.z.CreateFileInfo(1));
}

struct InfoCase {
  const char* name;
  std::string info;
  std::string stored;  // "" when nothing may be stored
  int32_t size;
};

class ZModemFileInfoParse : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ZModemFileInfoParse, NameStaysInTheWorkDirectory) {
  const InfoCase& c = GetParam();
  Wire w;
  w.PutReceived(testing::Str(c.info), kZCRCW);
  w.z.GetFileInfo();
  EXPECT_EQ(w.s.WorkFileName, c.stored);
  EXPECT_EQ(w.s.InfoFileSize, c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZModemFileInfoParse,
                         ::testing::Values(InfoCase{"Plain",
                                                    std::string("A.TXT\0"
                                                                "5\0",
                                                                8),
                                                    "A.TXT", 5},
                                           InfoCase{"MoreFieldsAfterSpace",
                                                    std::string("a b.txt\0"
                                                                "512 14567 100644 0\0",
                                                                27),
                                                    "a b.txt", 512},
                                           InfoCase{"DriveAndBackslashes",
                                                    std::string("C:\\tmp\\x.bin\0"
                                                                "10\0",
                                                                16),
                                                    "x.bin", 10},
                                           InfoCase{"DriveOnly",
                                                    std::string("c:x.bin\0"
                                                                "1\0",
                                                                10),
                                                    "x.bin", 1},
                                           InfoCase{"DriveAfterDrive",
                                                    std::string("C:c:..\0"
                                                                "1\0",
                                                                9),
                                                    "", 1},
                                           InfoCase{"UpwardPath",
                                                    std::string("../../etc/passwd\0"
                                                                "3\0",
                                                                19),
                                                    "passwd", 3},
                                           InfoCase{"DotDot",
                                                    std::string("..\0"
                                                                "3\0",
                                                                5),
                                                    "", 3},
                                           InfoCase{"EmptyName",
                                                    std::string("\0"
                                                                "3\0",
                                                                3),
                                                    "", 3},
                                           InfoCase{"NoTerminatorAtAll", "name", "namek", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZModemFileInfo, SizeBeyond32BitsFails) {
  Wire w;
  w.PutReceived(testing::Str(std::string("big\0"
                                         "2147483648\0",
                                         15)),
                kZCRCW);
  EXPECT_THROW(w.z.GetFileInfo(), transfer::TransferError);
}

}  // namespace
}  // namespace talvex::zmodem
