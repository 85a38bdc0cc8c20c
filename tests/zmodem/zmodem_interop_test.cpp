// Our ZModem engines against lrzsz's sz and rz over a virtual null-modem
// cable: our control opens one end, the peer program runs on the other with
// the tty as its stdin and stdout. ZModem carries each file's size, so every
// copy must be byte-identical, both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakes/peer_interop.h"

namespace talvex::testing {
namespace {


using File = PeerFile;
using ZModemInterop = PeerInterop;

// Sizes around our 1024-byte subpackets, a file that is mostly control
// characters (what escaping is about), and a batch.
std::vector<File> Batch() {
  std::vector<uint8_t> controls(5000);
  for (size_t i = 0; i < controls.size(); ++i) controls[i] = uint8_t((i * 7) % 32 + (i % 3 == 0 ? 0x80 : 0));
  return {{"one.bin", RandomBytes(1, 1)},
          {"two.bin", RandomBytes(1024, 2)},
          {"three.bin", RandomBytes(1025, 3)},
          {"controls.bin", controls},
          {"big.bin", RandomBytes(70000, 5)}};
}

struct PeerCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class ZModemToRz : public ZModemInterop, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ZModemToRz, BatchCopiesAreIdentical) {
  TALVEX_FIND_PEER(rz, "rz");
  const std::vector<File> files = Batch();
  const Outcome o = Send(ZModem, files, rz, GetParam().args);
  ExpectCopies(theirs_, files, o);
  EXPECT_EQ(o.ours.log.Count("HasError:The receiver side of ZModem is asking resending data."), 0) << o.Trace();
}

// rz -e asks the sender to escape every control character and drops those
// that arrive unescaped.
INSTANTIATE_TEST_SUITE_P(Options, ZModemToRz,
                         ::testing::Values(PeerCase{"Plain", {}}, PeerCase{"EscapeControls", {"-e"}}),
                         [](const auto& info) { return std::string(info.param.name); });

class ZModemFromSz : public ZModemInterop, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ZModemFromSz, BatchCopiesAreIdentical) {
  TALVEX_FIND_PEER(sz, "sz");
  const std::vector<File> files = Batch();
  const Outcome o = Receive(ZModem, files, sz, GetParam().args);
  ExpectCopies(ours_, files, o);
  std::vector<std::string> expected = {"DoInit"};
  for (const auto& f : files) {
    expected.push_back("StartFile:" + f.name);
    expected.push_back("FinishFile:" + f.name);
  }
  expected.push_back("FinishTransfer");
  EXPECT_EQ(o.ours.log.WithoutBlocks(), expected) << o.Trace();
}

// sz -e escapes every control character; sz -8 sends 8 KiB subpackets.
INSTANTIATE_TEST_SUITE_P(Options, ZModemFromSz,
                         ::testing::Values(PeerCase{"Plain", {}}, PeerCase{"EscapeControls", {"-e"}},
                                           PeerCase{"EightK", {"-8"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Seeded noise on the line: damage is repaired by restarts on both sides,
// and the copies are still identical.
TEST_F(ZModemInterop, NoisyLineToRz) {
  TALVEX_FIND_PEER(rz, "rz");
  cable_.SetNoise(11, 300);
  const std::vector<File> files = {{"noisy.bin", RandomBytes(60000, 11)}};
  const Outcome o = Send(ZModem, files, rz, {});
  ExpectCopies(theirs_, files, o);
}

TEST_F(ZModemInterop, NoisyLineFromSz) {
  TALVEX_FIND_PEER(sz, "sz");
  cable_.SetNoise(12, 300);
  const std::vector<File> files = {{"noisy.bin", RandomBytes(60000, 12)}};
  const Outcome o = Receive(ZModem, files, sz, {});
  ExpectCopies(ours_, files, o);
}

}  // namespace
}  // namespace talvex::testing
