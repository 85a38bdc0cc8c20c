// Our XModem/YModem engines against lrzsz (sx, rx, sb, rb) over a virtual
// null-modem cable: our control opens one end, the peer program runs on the
// other with the tty as its stdin and stdout.
//
// What the copies can be:
// - XModem carries no size. lrzsz's rx keeps the SUB padding of the last
//   block, so a file our sender sends to rx comes back padded with SUB to a
//   whole block; our receiver trims trailing SUB, so files that sx sends us
//   are chosen not to end in SUB and must come back identical.
// - YModem carries the size both ways: byte-identical, even for a file
//   that ends in SUB.
// - rb has no way to ask for YModem-G (it always starts with "C"), so our
//   YModem-G sender facing rb falls back to YModem. sb does stream when the
//   receiver asks with "G", which our YModem-G receiver does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/peer_interop.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

constexpr uint8_t kSUB = 26;

/// Random bytes that do not end in SUB, unless `sub_tail` asks for that many.
std::vector<uint8_t> Content(size_t size, uint32_t seed, size_t sub_tail = 0) {
  std::vector<uint8_t> bytes = RandomBytes(size, seed);
  if (bytes.back() == kSUB) bytes.back() = 'x';
  for (size_t i = size - std::min(size, sub_tail); i < size; ++i) bytes[i] = kSUB;
  return bytes;
}

using File = PeerFile;

class XYModemInterop : public PeerInterop {
 protected:
  // lrzsz's last ACK waits in the drain shim's model of a port's drain; on a
  // loaded machine the cable's relay may need longer than a real port's few
  // milliseconds to take it before the flush. A user's setting stands.
  static void SetUpTestSuite() { setenv("TALVEX_DRAIN_MS", "250", 0); }
};

// Our sender to rx. rx keeps the padding, so each copy is the file followed
// by exactly the SUB bytes our sender padded its last block with.
struct ToRxCase {
  const char* name;
  ProtocolType protocol;
  std::vector<std::string> rx_args;
  size_t size;
  size_t block;                 // data size of the last block our sender sends
  ProtocolType protocol_after;  // our XferProtocol when the transfer has ended
};

void PrintTo(const ToRxCase& c, std::ostream* out) { *out << c.name << ", " << c.size << " bytes"; }

class XYModemToRx : public XYModemInterop, public ::testing::WithParamInterface<ToRxCase> {};

TEST_P(XYModemToRx, CopyIsTheFilePaddedToItsLastBlock) {
  TALVEX_FIND_PEER(rx, "rx");
  const ToRxCase& c = GetParam();
  const auto content = Content(c.size, uint32_t(c.size));
  std::vector<std::string> args = c.rx_args;
  args.push_back("copy.bin");
  Outcome o = Send(c.protocol, {{"data.bin", content}}, rx, args);
  ExpectBothSucceeded(o);
  EXPECT_EQ(o.ours.protocol_after, c.protocol_after);
  // The file's own bytes, then its last block's padding.
  const size_t last_start =
      (c.size - 1) / (c.protocol_after == XModem1K ? 1024 : 128) * (c.protocol_after == XModem1K ? 1024 : 128);
  std::vector<uint8_t> expected = content;
  expected.resize(last_start + c.block, kSUB);
  ExpectCopy(theirs_, "copy.bin", expected, o);
}

// rx started by hand seconds after our sender, which has timed out once
// while it waited: each block goes once, and both ends finish.
TEST_F(XYModemInterop, RxStartedSevenSecondsLateGetsEachBlockOnce) {
  TALVEX_FIND_PEER(rx, "rx");
  const auto content = Content(5000, 5000);
  late_start_ = std::chrono::milliseconds(7000);
  Outcome o = Send(XModem1K, {{"data.bin", content}}, rx, {"-c", "copy.bin"});
  ExpectBothSucceeded(o);
  std::vector<uint8_t> expected = content;
  expected.resize(5120, kSUB);
  ExpectCopy(theirs_, "copy.bin", expected, o);
}

INSTANTIATE_TEST_SUITE_P(Variants, XYModemToRx,
                         ::testing::Values(
                             // Without -c, rx asks for the checksum variant with NAK.
                             ToRxCase{"Checksum", XModemChecksum, {}, 1000, 128, XModemChecksum},
                             ToRxCase{"CRC", XModemCRC, {"-c"}, 1000, 128, XModemCRC},
                             // 1100 bytes: one 1024-byte block, then 76 bytes as a 128-byte block.
                             ToRxCase{"OneK", XModem1K, {"-c"}, 1100, 128, XModem1K},
                             // 1200 bytes: the 176 left over still go as a 1024-byte block.
                             ToRxCase{"OneKLongTail", XModem1K, {"-c"}, 1200, 1024, XModem1K},
                             // rx -c answers our checksum sender with "C": it switches to 1K with CRC.
                             ToRxCase{"ChecksumAskedForCRC", XModemChecksum, {"-c"}, 3000, 1024, XModem1K}),
                         [](const ::testing::TestParamInfo<ToRxCase>& info) { return std::string(info.param.name); });

// Our sender to rb: rb takes the size from the header block, so the copies
// are byte-identical, a file ending in SUB included.
TEST_F(XYModemInterop, YModemBatchToRb) {
  TALVEX_FIND_PEER(rb, "rb");
  const std::vector<File> files = {{"one.bin", Content(3000, 21)}, {"two.bin", Content(700, 22, 9)}};
  Outcome o = Send(YModem, files, rb, {});
  ExpectBothSucceeded(o);
  for (const auto& f : files) ExpectCopy(theirs_, f.name, f.content, o);
}

TEST_F(XYModemInterop, YModemLargeFileToRb) {
  TALVEX_FIND_PEER(rb, "rb");
  const File file{"large.bin", Content(100 * 1024 + 5, 23)};
  Outcome o = Send(YModem, {file}, rb, {}, seconds(180));
  ExpectBothSucceeded(o);
  ExpectCopy(theirs_, file.name, file.content, o);
}

// A host that stops our sender halfway: the abort sequence must end rb at
// once, not leave it waiting out its time-outs. The stop comes once data
// flows, never while rb is still starting up (it flushes its input then).
TEST_F(XYModemInterop, RbRecognisesOurAbortSequence) {
  TALVEX_FIND_PEER(rb, "rb");
  const File file{"stopped.bin", Content(200 * 1024, 25)};
  Outcome o = Send(YModem, {file}, rb, {}, seconds(30), "OneBlockDone");
  EXPECT_TRUE(o.ours.stopped) << o.Trace();
  EXPECT_EQ(o.ours.log.Count("FinishTransfer"), 0) << o.Trace();
  EXPECT_TRUE(o.peer.exited && !o.peer.Succeeded()) << o.Trace();
  // rb's own time-outs would take 10 s and more.
  EXPECT_LT(o.peer_outlived, seconds(5)) << o.Trace();
}

// rb always asks with "C"; our YModem-G sender then speaks plain YModem.
TEST_F(XYModemInterop, YModemGSenderFallsBackToYModemWithRb) {
  TALVEX_FIND_PEER(rb, "rb");
  const File file{"g.bin", Content(5000, 24, 3)};
  Outcome o = Send(YModemG, {file}, rb, {});
  ExpectBothSucceeded(o);
  EXPECT_EQ(o.ours.protocol_after, YModem);
  ExpectCopy(theirs_, file.name, file.content, o);
}

// sx to our XModem receivers. The files do not end in SUB: our receiver
// trims trailing SUB, which sx's padding needs and the file's own bytes
// would lose.
struct FromSxCase {
  const char* name;
  ProtocolType protocol;
  std::vector<std::string> sx_args;
  size_t size;
};

void PrintTo(const FromSxCase& c, std::ostream* out) { *out << c.name << ", " << c.size << " bytes"; }

class XYModemFromSx : public XYModemInterop, public ::testing::WithParamInterface<FromSxCase> {};

TEST_P(XYModemFromSx, CopyIsIdentical) {
  TALVEX_FIND_PEER(sx, "sx");
  const FromSxCase& c = GetParam();
  const File file{"data.bin", Content(c.size, uint32_t(c.size) + 1)};
  Outcome o = Receive(c.protocol, {file}, sx, c.sx_args, "copy.bin");
  ExpectBothSucceeded(o);
  ExpectCopy(ours_, "copy.bin", file.content, o);
}

INSTANTIATE_TEST_SUITE_P(Variants, XYModemFromSx,
                         ::testing::Values(FromSxCase{"Checksum", XModemChecksum, {}, 1000},
                                           FromSxCase{"CRC", XModemCRC, {}, 1000},
                                           // sx -k sends 1024-byte blocks, and 128-byte ones at the end.
                                           FromSxCase{"OneK", XModem1K, {"-k"}, 5000}),
                         [](const ::testing::TestParamInfo<FromSxCase>& info) { return std::string(info.param.name); });

// sb to our YModem and YModem-G receivers: byte-identical copies, names from
// the header blocks, a file ending in SUB included.
class XYModemFromSb : public XYModemInterop, public ::testing::WithParamInterface<ProtocolType> {};

TEST_P(XYModemFromSb, BatchCopiesAreIdentical) {
  TALVEX_FIND_PEER(sb, "sb");
  const std::vector<File> files = {
      {"alpha.bin", Content(2500, 31)}, {"beta.txt", Content(130, 32, 6)}, {"gamma", Content(1, 33)}};
  Outcome o = Receive(GetParam(), files, sb, {});
  ExpectBothSucceeded(o);
  std::set<std::string> names;
  for (const auto& f : files) {
    ExpectCopy(ours_, f.name, f.content, o);
    names.insert(f.name);
  }
  std::set<std::string> listing;
  for (const auto& entry : std::filesystem::directory_iterator(ours_.path())) {
    listing.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listing, names);
  EXPECT_EQ(o.ours.log.WithoutBlocks(),
            (std::vector<std::string>{"DoInit", "StartFile:alpha.bin", "FinishFile:alpha.bin", "StartFile:beta.txt",
                                      "FinishFile:beta.txt", "StartFile:gamma", "FinishFile:gamma", "FinishTransfer"}));
}

INSTANTIATE_TEST_SUITE_P(Variants, XYModemFromSb, ::testing::Values(YModem, YModemG),
                         [](const ::testing::TestParamInfo<ProtocolType>& info) {
                           return std::string(info.param == YModem ? "YModem" : "YModemG");
                         });

}  // namespace
}  // namespace talvex::testing
