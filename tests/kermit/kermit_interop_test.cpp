// Our Kermit engines against C-Kermit (kermit) and G-Kermit (gkermit) over a
// virtual null-modem cable: our control opens one end, the peer runs on the
// other, both directions, on a clean line and on a noisy one.
//
// Both peers propose block check 3 and long packets; C-Kermit also offers
// sliding windows of 30. Our answer agrees to long packets and declines
// windows, so every exchange stays one packet at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/peer_interop.h"
#include "tests/kermit/kermit_files.h"

namespace talvex::testing {
namespace {

enum class Peer { kCKermit, kGKermit };

struct InteropCase {
  const char* name;
  Peer peer;
  uint32_t noise_per_million;
};

void PrintTo(const InteropCase& c, std::ostream* out) { *out << c.name; }

class KermitInterop : public PeerInterop, public ::testing::WithParamInterface<InteropCase> {
 protected:
  KermitInterop() { peer_grace_ = seconds(20); }

  void SetUp() override { cable_.SetNoise(17, GetParam().noise_per_million); }

  std::string Program() const { return GetParam().peer == Peer::kCKermit ? "kermit" : "gkermit"; }

  /// The peer's command line: receive, or send (the names follow).
  std::vector<std::string> Args(bool peer_sends) const {
    std::vector<std::string> args;
    if (GetParam().peer == Peer::kCKermit) {
      // No init file, binary mode, the cable's end as its line.
      args = {"-Y", "-B", "-q", "-i", "-l", cable_.EndB(), "-b", "115200", "-C", "set carrier-watch off"};
      if (!peer_sends) args.push_back("-w");
    } else {
      args = {"-q", "-i", "-w"};
    }
    if (peer_sends) {
      // Names as they are, not in the upper-case common form.
      args.push_back("-P");
      args.push_back("-s");
    } else {
      args.push_back("-r");
    }
    return args;
  }

  static std::vector<PeerFile> Batch() {
    std::vector<PeerFile> files;
    for (auto& f : KermitBatch()) files.push_back({f.name, f.content});
    return files;
  }
};

TEST_P(KermitInterop, WeSendABatch) {
  TALVEX_FIND_PEER(program, Program());
  const std::vector<PeerFile> files = Batch();
  const Outcome o = Send(Kermit, files, program, Args(false), seconds(240));
  ExpectCopies(theirs_, files, o);
}

TEST_P(KermitInterop, WeReceiveABatch) {
  TALVEX_FIND_PEER(program, Program());
  const std::vector<PeerFile> files = Batch();
  const Outcome o = Receive(Kermit, files, program, Args(true), "", seconds(240));
  ExpectCopies(ours_, files, o);
}

INSTANTIATE_TEST_SUITE_P(Peers, KermitInterop,
                         ::testing::Values(InteropCase{"CKermitClean", Peer::kCKermit, 0},
                                           InteropCase{"GKermitClean", Peer::kGKermit, 0},
                                           InteropCase{"CKermitNoisy", Peer::kCKermit, 300},
                                           InteropCase{"GKermitNoisy", Peer::kGKermit, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvex::testing
