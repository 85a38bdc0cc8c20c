// Our ZModem engines against lrzsz's sz and rz over a virtual null-modem
// cable: our control opens one end, the peer program runs on the other with
// the tty as its stdin and stdout. ZModem carries each file's size, so every
// copy must be byte-identical, both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

struct File {
  std::string name;
  std::vector<uint8_t> content;
};

class ZModemInterop : public ::testing::Test {
 protected:
  struct Outcome {
    ControlResult ours;
    PeerExit peer;
    std::string peer_log;
    std::string Trace() const {
      return "\nour events:\n" + ours.Events() + "peer: " + peer.Describe() + "\npeer log:\n" + peer_log;
    }
  };

  /// Our control on end A, `program` `args` on end B in the peer directory.
  Outcome Run(const ControlJob& job, const std::string& program, const std::vector<std::string>& args) {
    PeerOptions options;
    options.program = program;
    options.args = args;
    options.tty = cable_.EndB();
    options.cwd = theirs_.path();
    options.log_path = logs_ / "peer.log";
    options.drain_shim = true;
    options.limit = seconds(70);
    PeerProcess peer(options);
    ControlThread ours(job);
    std::string error;
    if (job.mode == FileUpload) {
      ours.Start();
      EXPECT_TRUE(ours.WaitForDoInit(seconds(10))) << "our sender never started";
      EXPECT_TRUE(peer.Start(&error)) << error;
    } else {
      EXPECT_TRUE(peer.Start(&error)) << error;
      // lrzsz flushes its input while it sets up the line.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ours.Start();
    }
    Outcome o;
    o.ours = ours.Join(seconds(60));
    o.peer = peer.Wait(seconds(10));
    o.peer_log = peer.Log();
    return o;
  }

  Outcome Send(const std::vector<File>& files, const std::string& rz, const std::vector<std::string>& args) {
    ControlJob job{cable_.EndA(), ZModem, FileUpload, ours_.path(), {}, "", 115200};
    for (const auto& f : files) {
      ours_.Write(f.name, f.content);
      job.files.push_back(f.name);
    }
    return Run(job, rz, args);
  }

  Outcome Receive(const std::vector<File>& files, const std::string& sz, std::vector<std::string> args) {
    ControlJob job{cable_.EndA(), ZModem, FileDownload, ours_.path(), {}, "", 115200};
    for (const auto& f : files) {
      theirs_.Write(f.name, f.content);
      args.push_back(f.name);
    }
    return Run(job, sz, args);
  }

  static void ExpectCopies(const TempDir& dir, const std::vector<File>& files, const Outcome& o) {
    EXPECT_TRUE(o.ours.Finished() && o.peer.Succeeded())
        << "our side " << (o.ours.Finished() ? "finished" : "did not finish") << ", the peer "
        << (o.peer.Succeeded() ? "succeeded" : "failed") << o.Trace();
    for (const auto& f : files) {
      const bool exists = std::filesystem::exists(dir / f.name);
      const std::vector<uint8_t> got = dir.Read(f.name);
      EXPECT_TRUE(exists && got == f.content)
          << f.name << ": " << (exists ? FirstDifference(f.content, got) : "missing") << o.Trace();
    }
  }

  platform::NullModemCable cable_;
  TempDir ours_;
  TempDir theirs_;
  TempDir logs_;
};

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
  const Outcome o = Send(files, rz, GetParam().args);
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
  const Outcome o = Receive(files, sz, GetParam().args);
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

}  // namespace
}  // namespace talvex::testing
