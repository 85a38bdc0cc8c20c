// The Kermit packet layer against a scripted line on a virtual clock: the
// exact bytes of built packets, and reading packets whole, in pieces, damaged
// and cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kermit/kermit.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/virtual_clock.h"

namespace talvex::kermit {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

class KermitPacketTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock;
  testing::ScriptedLine line{&clock};
  transfer::SharedState s{platform::Environment{&clock, line.Opener()}};
  transfer::CommCalls comm{s};
  Kermit k{s, comm};

  void SetUp() override {
    s.PortHandle = line.Opener()("/dev/scripted");
    k.LocalPrefs();
  }
  void SetData(const Bytes& data) {
    for (size_t i = 0; i < data.size(); ++i) s.DataBuffer[int(i)] = data[i];
  }
  Bytes Sent(const Bytes& data, uint8_t type, int seq) {
    SetData(data);
    line.writes.clear();
    k.SendPacket(type, int16_t(seq), int16_t(data.size()));
    return line.Sent();
  }
  Bytes ReadData() const {
    const uint8_t* p = s.DataBuffer.Run(k.DataStart, k.PacketDataLen);
    return Bytes(p, p + k.PacketDataLen);
  }
};

// Packets with published bytes: check types 1 and 2, the sender's Send-Init,
// the abort packet.
struct BuiltCase {
  const char* name;
  uint8_t check_type;
  uint8_t type;
  int seq;
  Bytes data;
  Bytes expected;
};

TEST_F(KermitPacketTest, BuildsPublishedPackets) {
  const Bytes init = {112, 37, 32, 64, 45, 35, 38, 49, 126, 32};
  Bytes init_packet = {1, 45, 32, 83};
  init_packet.insert(init_packet.end(), init.begin(), init.end());
  init_packet.insert(init_packet.end(), {61, 13});
  const BuiltCase cases[] = {
      {"Y seq 5 check 1", '1', 'Y', 5, {}, {1, 35, 37, 89, 67, 13}},
      {"Y seq 5 check 2", '2', 'Y', 5, {}, {1, 36, 37, 89, 34, 66, 13}},
      {"ten init fields", '1', 'S', 0, init, init_packet},
      {"seq wraps to 6 bits", '1', 'Y', 69, {}, {1, 35, 37, 89, 67, 13}},
  };
  for (const auto& c : cases) {
    k.CheckType = c.check_type;
    EXPECT_EQ(Sent(c.data, c.type, c.seq), c.expected) << c.name;
  }
}

TEST(KermitCrc, MatchesThePublishedCheckValue) {
  uint16_t crc = 0;
  for (char c : std::string("123456789")) crc = Kermit::CrcStep(crc, uint8_t(c));
  EXPECT_EQ(crc, 0x2189);
}

// A Send-Init and its answer go with the type-1 check whatever was agreed.
TEST_F(KermitPacketTest, SendInitAlwaysCarriesTheTypeOneCheck) {
  k.CheckType = '3';
  const Bytes init = Sent(B("p% @-#&3~"), 'S', 0);
  EXPECT_EQ(init[1], 32 + 9 + 3);
  line.Queue(init);
  ASSERT_TRUE(k.ReadPacket());
  EXPECT_EQ(k.RxType, 'S');
  const Bytes data = Sent(B("x"), 'D', 1);
  EXPECT_EQ(data[1], 32 + 1 + 5);
}

TEST_F(KermitPacketTest, AbortPacketSaysCancelled) {
  k.SeqNo = 0;
  k.SendAbort();
  Bytes expected = {1, 44, 32, 69};
  for (char ch : std::string("Cancelled")) expected.push_back(uint8_t(ch));
  expected.insert(expected.end(), {44, 13});
  EXPECT_EQ(line.Sent(), expected);
}

// A reason of our own goes in the abort packet, encoded as data is and cut
// to a packet the peer takes.
TEST_F(KermitPacketTest, AbortPacketCarriesAReasonThatFitsThePeer) {
  k.Capas = 0;  // the peer declined long packets
  k.MaxLen = 40;
  k.AbortReason = "Can not create file #1: " + std::string(100, 'x');
  k.SendAbort();
  const Bytes sent = line.Sent();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_LE(sent[1] - 32, 40) << "LEN within the peer's MAXL";
  const Bytes data(sent.begin() + 4, sent.end() - 2);
  EXPECT_EQ(data, B("Can not create file ##1: " + std::string(40 - 3 - 25, 'x')));
  EXPECT_TRUE(k.AbortReason.empty());
  line.writes.clear();
  k.SendAbort();
  const Bytes again = line.Sent();
  EXPECT_EQ(Bytes(again.begin() + 4, again.end() - 2), B("Cancelled")) << "a reason goes out once";
}

TEST_F(KermitPacketTest, PaddingGoesOutInAWriteOfItsOwn) {
  k.PadCount = 3;
  k.PadChar = 0;
  SetData({});
  k.SendPacket('Y', 5, 0);
  ASSERT_EQ(line.writes.size(), 2u);
  EXPECT_EQ(line.writes[0], Bytes(3, 0));
  EXPECT_EQ(line.writes[1], Bytes({1, 35, 37, 89, 67, 13}));
}

TEST_F(KermitPacketTest, LongestNormalAndShortestExtendedPacket) {
  Sent(Bytes(90, 'x'), 'D', 1);  // 90 + 3 = 93: normal
  EXPECT_EQ(line.Sent()[1], 125);
  EXPECT_EQ(line.Sent()[4], 'x');
  // 91 + 3 = 94: extended; LENX counts data and check: 92 = (0, 92).
  const Bytes ext = Sent(Bytes(91, 'x'), 'D', 1);
  EXPECT_EQ(ext[1], 32);
  EXPECT_EQ(ext[4], 32);
  EXPECT_EQ(ext[5], 32 + 92);
  const int header = ext[1] + ext[2] + ext[3] + ext[4] + ext[5];
  EXPECT_EQ(ext[6], 32 + (((header & 255) + ((header & 255) >> 6)) & 63));
  EXPECT_EQ(ext[7], 'x');
  EXPECT_EQ(ext.size(), 7u + 91 + 1 + 1);
}

// Every check type and both packet forms survive a trip through the reader,
// whatever pieces the line delivers them in.
TEST_F(KermitPacketTest, ReadsEveryFormSplitAtEveryOffset) {
  for (uint8_t check : {'1', '2', '3'}) {
    for (size_t data_len : {size_t(0), size_t(5), size_t(88), size_t(700)}) {
      k.CheckType = check;
      Bytes data;
      for (size_t i = 0; i < data_len; ++i) data.push_back(uint8_t(33 + (i * 7) % 94));
      Bytes packet = Sent(data, 'D', 42);
      packet.insert(packet.begin(), {'\n', 'x'});  // noise before MARK is skipped
      for (size_t split = 0; split <= packet.size(); ++split) {
        k.PortBufLen = k.PortBufIndex = 0;
        line.to_control.clear();
        line.Queue(Bytes(packet.begin(), packet.begin() + long(split)));
        // The rest arrives on a later poll, as a real line delivers it.
        const Bytes rest(packet.begin() + long(split), packet.end());
        int polls = 0;
        line.on_poll = [&](testing::ScriptedLine& l) {
          if (++polls == 3) l.Queue(rest);
        };
        ASSERT_TRUE(k.ReadPacket()) << "check " << check << " len " << data_len << " split " << split;
        EXPECT_EQ(k.RxType, 'D');
        EXPECT_EQ(k.RxSeq, 42);
        EXPECT_EQ(ReadData(), data);
        line.on_poll = nullptr;
      }
    }
  }
}

// Damage of every kind leaves RxType at "Q"; a later good packet still reads.
struct DamageCase {
  const char* name;
  size_t at;  // index in the packet (from MARK) to change; past the end: cut
  uint8_t value;
  bool damaged;  // reported as a damaged packet rather than nothing
};

TEST_F(KermitPacketTest, DamagedPacketsReadAsNothing) {
  k.CheckType = '1';
  const Bytes good = Sent(B("hello"), 'D', 3);
  const DamageCase cases[] = {
      {"wrong check", 9, 'A', true},
      {"wrong data", 5, 'j', true},
      {"control character as LEN", 1, 5, true},
      {"control character as TYPE", 3, 10, true},
      {"LEN too short for a check", 1, 32 + 2, true},
      {"cut short", 7, 0, false},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    if (std::string(c.name) == "cut short") {
      bad.resize(c.at);
    } else {
      bad[c.at] = c.value;
    }
    k.PortBufLen = k.PortBufIndex = 0;
    line.to_control.clear();
    line.Queue(bad);
    EXPECT_FALSE(k.ReadPacket()) << c.name;
    EXPECT_EQ(k.RxType, kNoPacket) << c.name;
    EXPECT_EQ(k.Damaged, c.damaged) << c.name;
    line.Queue(good);
    EXPECT_TRUE(k.ReadPacket()) << c.name << ": the next packet";
    EXPECT_EQ(ReadData(), B("hello")) << c.name;
  }
}

TEST_F(KermitPacketTest, MarkInsideAPacketStartsANewOne) {
  k.CheckType = '1';
  const Bytes good = Sent(B("abc"), 'D', 9);
  Bytes stream = Bytes(good.begin(), good.begin() + 5);  // cut after one data byte
  stream.insert(stream.end(), good.begin(), good.end());
  line.Queue(stream);
  EXPECT_TRUE(k.ReadPacket());
  EXPECT_EQ(ReadData(), B("abc"));
}

TEST_F(KermitPacketTest, ExtendedHeaderWithWrongCheckOrTooLongIsRefused) {
  const Bytes good = Sent(Bytes(200, 'q'), 'D', 1);
  Bytes bad_header = good;
  bad_header[6] ^= 1;
  line.Queue(bad_header);
  EXPECT_FALSE(k.ReadPacket());
  EXPECT_TRUE(k.Damaged);
  // LENX of 94 * 95 + 94 runs past DataBuffer: refused, not stored.
  Bytes huge = {1, 32, 33, 'D', 32 + 94, 32 + 94};
  const int header = 32 + 33 + 'D' + 126 + 126;
  huge.push_back(uint8_t(32 + (((header & 255) + ((header & 255) >> 6)) & 63)));
  line.Queue(huge);
  EXPECT_FALSE(k.ReadPacket());
  EXPECT_EQ(k.RxType, kNoPacket);
}

// Event-driven, a long packet on a line that runs at its configured rate is
// read in a few wakes and as soon as its last byte is in; on a line much
// faster than its rate (a USB device that ignores it) the reader never
// sleeps for bytes that are not coming that slowly.
TEST_F(KermitPacketTest, LongPacketsAreReadInFewWakesOnlyWhereTheLineKeepsItsRate) {
  const struct {
    const char* name;
    int64_t bytes_per_second;  // how fast the peer's bytes come
    int max_polls;             // for the second packet
    int64_t max_lag_us;        // after its last byte came
  } cases[] = {
      {"at the line's rate", 960, 300, 2'000},
      {"a thousand times faster", 960'000, 1'000, 2'000},
  };
  for (const auto& c : cases) {
    s.Pacing = transfer::PacingType::kEventDriven;
    s.LineBaud = 9600;
    k.CheckType = '3';
    Kermit peer{s, comm};
    peer.LocalPrefs();
    peer.CheckType = '3';
    const Bytes data(900, 'x');
    std::vector<Bytes> packets;
    for (int seq : {1, 2}) {
      SetData(data);
      line.writes.clear();
      peer.SendPacket('D', int16_t(seq), int16_t(data.size()));
      packets.push_back(line.Sent());
    }
    std::vector<int> polls;
    std::vector<int64_t> lags;
    for (const Bytes& packet : packets) {
      k.PortBufLen = k.PortBufIndex = 0;
      line.to_control.clear();
      const int64_t start = clock.NowUs();
      size_t released = 0;
      int count = 0;
      line.on_poll = [&](testing::ScriptedLine& l) {
        ++count;
        const size_t due = size_t((clock.NowUs() - start) * c.bytes_per_second / 1'000'000);
        while (released < std::min(due, packet.size())) l.Queue(packet[released++]);
      };
      ASSERT_TRUE(k.ReadPacket()) << c.name;
      EXPECT_EQ(ReadData(), data) << c.name;
      const int64_t last_byte_us = start + int64_t(packet.size() - 1) * 1'000'000 / c.bytes_per_second;
      polls.push_back(count);
      lags.push_back(clock.NowUs() - last_byte_us);
      line.on_poll = nullptr;
    }
    EXPECT_LE(polls[1], c.max_polls) << c.name << ": the first packet took " << polls[0];
    EXPECT_LE(lags[1], c.max_lag_us) << c.name;
  }
}

TEST_F(KermitPacketTest, IdleLineGivesUpAfterAboutATenthOfASecond) {
  const int64_t before = clock.NowUs();
  EXPECT_FALSE(k.ReadPacket());
  EXPECT_FALSE(k.Damaged);
  const int64_t waited = clock.NowUs() - before;
  EXPECT_GE(waited, 100'000);
  EXPECT_LT(waited, 200'000);
}

}  // namespace
}  // namespace talvex::kermit
