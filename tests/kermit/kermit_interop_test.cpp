// Our Kermit engines against C-Kermit (kermit) and G-Kermit (gkermit) over a
// virtual null-modem cable: our control opens one end, the peer runs on the
// other, both directions, on a clean line and on a noisy one.
//
// Both peers propose block check 3 and long packets; C-Kermit also offers
// sliding windows of 30. Our answer agrees to long packets and declines
// windows, so every exchange stays one packet at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"
#include "tests/kermit/kermit_files.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

enum class Peer { kCKermit, kGKermit };

struct InteropCase {
  const char* name;
  Peer peer;
  uint32_t noise_per_million;
};

void PrintTo(const InteropCase& c, std::ostream* out) { *out << c.name; }

class KermitInterop : public ::testing::TestWithParam<InteropCase> {
 protected:
  struct Outcome {
    ControlResult ours;
    PeerExit peer;
    std::string peer_log;
    std::string Trace() const {
      return "\nour events:\n" + ours.Events() + "peer: " + peer.Describe() + "\npeer log:\n" + peer_log;
    }
  };

  /// The peer's command line: receive, or send `names`.
  std::vector<std::string> Args(bool peer_sends, const std::vector<std::string>& names) const {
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
      args.insert(args.end(), names.begin(), names.end());
    } else {
      args.push_back("-r");
    }
    return args;
  }

  Outcome Run(const ControlJob& job, const std::vector<std::string>& args) {
    const bool ckermit = GetParam().peer == Peer::kCKermit;
    const std::string program = FindPeer(ckermit ? "kermit" : "gkermit");
    PeerOptions options;
    options.program = program;
    options.args = args;
    options.tty = cable_.EndB();
    options.cwd = theirs_.path();
    options.log_path = logs_ / "peer.log";
    options.drain_shim = true;
    options.limit = seconds(250);
    PeerProcess peer(options);
    ControlThread ours(job);
    std::string error;
    if (job.mode == FileUpload) {
      ours.Start();
      EXPECT_TRUE(ours.WaitForDoInit(seconds(10))) << "our sender never started";
      EXPECT_TRUE(peer.Start(&error)) << error;
    } else {
      EXPECT_TRUE(peer.Start(&error)) << error;
      // The peer sets its line up before it sends; its first Send-Init may
      // still be lost to our port opening, and then comes again.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ours.Start();
    }
    Outcome outcome;
    outcome.ours = ours.Join(seconds(240));
    outcome.peer = peer.Wait(seconds(20));
    outcome.peer_log = peer.Log();
    return outcome;
  }

  void ExpectCopies(const TempDir& dir, const std::vector<KermitFile>& files, const Outcome& o) {
    EXPECT_TRUE(o.ours.Finished() && o.peer.Succeeded())
        << "our side " << (o.ours.Finished() ? "finished" : "did not finish") << ", the peer "
        << (o.peer.Succeeded() ? "succeeded" : "failed") << o.Trace();
    for (const auto& f : files) {
      const bool exists = std::filesystem::exists(dir / f.name);
      EXPECT_TRUE(exists && dir.Read(f.name) == f.content)
          << f.name << ": " << (exists ? FirstDifference(f.content, dir.Read(f.name)) : "missing") << o.Trace();
    }
  }

  void SetUp() override { cable_.SetNoise(17, GetParam().noise_per_million); }

  platform::NullModemCable cable_;
  TempDir ours_;
  TempDir theirs_;
  TempDir logs_;
};

TEST_P(KermitInterop, WeSendABatch) {
  TALVEX_FIND_PEER(program, GetParam().peer == Peer::kCKermit ? "kermit" : "gkermit");
  const std::vector<KermitFile> files = KermitBatch();
  ControlJob job{cable_.EndA(), Kermit, FileUpload, ours_.path(), {}, "", 115200};
  for (const auto& f : files) {
    ours_.Write(f.name, f.content);
    job.files.push_back(f.name);
  }
  const Outcome o = Run(job, Args(false, {}));
  ExpectCopies(theirs_, files, o);
}

TEST_P(KermitInterop, WeReceiveABatch) {
  TALVEX_FIND_PEER(program, GetParam().peer == Peer::kCKermit ? "kermit" : "gkermit");
  const std::vector<KermitFile> files = KermitBatch();
  std::vector<std::string> names;
  for (const auto& f : files) {
    theirs_.Write(f.name, f.content);
    names.push_back(f.name);
  }
  ControlJob job{cable_.EndA(), Kermit, FileDownload, ours_.path(), {}, "", 115200};
  const Outcome o = Run(job, Args(true, names));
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
