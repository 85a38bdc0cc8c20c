// Our ZModem engines against lrzsz's sz and rz over a virtual null-modem
// cable: our control opens one end, the peer program runs on the other with
// the tty as its stdin and stdout. ZModem carries each file's size, so every
// copy must be byte-identical, both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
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

// One transfer at a time between our control and sz or rz on a paced line,
// where the bytes the line carries show what a run cost.
class ZModemPaced : public ::testing::Test {
  using seconds = std::chrono::seconds;

 protected:
  static constexpr size_t kSize = 64 * 1024;

  struct Run {
    ControlResult ours;
    PeerExit peer;
    std::string peer_log;
    uint64_t from_sender = 0;  // bytes the sender's end put on the line
    std::string Trace() const {
      return "\nour events:\n" + ours.Events() + "peer: " + peer.Describe() + "\npeer log:\n" + peer_log;
    }
  };

  /// One transfer between our control (end A) and `program` (end B), on a
  /// fresh cable; `setup` turns on our additions, `stop_at` stops our side
  /// once that many bytes of the file have passed.
  Run Transfer(ActionType mode, const std::string& program, const std::vector<std::string>& args,
               const std::function<void(TalvexCtrl&)>& setup, int32_t stop_at = 0) {
    platform::NullModemCable cable(baud_);
    if (noise_seed_ != 0) cable.SetNoise(noise_seed_, noise_per_million_);
    ControlJob job{cable.EndA(), ZModem, mode, ours_.path(), {}, "", baud_};
    if (mode == FileUpload) job.files.push_back("data.bin");
    PeerOptions options;
    options.program = program;
    options.args = args;
    options.tty = cable.EndB();
    options.cwd = theirs_.path();
    options.log_path = logs_ / "peer.log";
    options.drain_shim = true;
    options.limit = seconds(70);
    PeerProcess peer(options);
    ControlThread ours(job);
    ours.Setup(setup);
    ours.StopAtBytes(stop_at);
    std::string error;
    if (mode == FileUpload) {
      ours.Start();
      EXPECT_TRUE(ours.WaitForDoInit(seconds(10))) << "our sender never started";
      EXPECT_TRUE(peer.Start(&error)) << error;
    } else {
      EXPECT_TRUE(peer.Start(&error)) << error;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ours.Start();
    }
    Run r;
    r.ours = ours.Join(seconds(60));
    r.peer = stop_at > 0 ? peer.Wait(seconds(20)) : peer.Wait(seconds(10));
    r.peer_log = peer.Log();
    r.from_sender = cable.BytesCarried(mode == FileUpload);
    return r;
  }

  // As the command runs a download: event-driven pacing, and only what
  // ZModem always escapes.
  static void KeepPartial(TalvexCtrl& ctrl) {
    ctrl.put_XferPacing(PacingType::kEventDriven);
    ctrl.put_XferEscapeControls(kFalse);
    ctrl.put_XferKeepPartial(kTrue);
  }
  static void Resume(TalvexCtrl& ctrl) {
    KeepPartial(ctrl);
    ctrl.put_XferResume(kTrue);
  }

  static bool Noticed(const ControlResult& r, const std::string& part) {
    for (const auto& e : r.log.events) {
      if (e.rfind("HasError:", 0) == 0 && e.find(part) != std::string::npos) return true;
    }
    return false;
  }

  int32_t baud_ = 115200;
  uint32_t noise_seed_ = 0;  // 0: a clean line
  int noise_per_million_ = 0;
  const std::vector<uint8_t> content_ = RandomBytes(kSize, 41);
  TempDir ours_;
  TempDir theirs_;
  TempDir logs_;
};

// Resume: a second run costs only what the first did not bring.
class ZModemResume : public ZModemPaced {};

// A download from sz stopped at about half leaves data.bin.part; the next
// run with resume checks those bytes by ZCRC, asks for the rest only, and
// ends with the whole file and no .part.
TEST_F(ZModemResume, FromSzGoesOnFromThePartKept) {
  TALVEX_FIND_PEER(sz, "sz");
  theirs_.Write("data.bin", content_);
  const Run first = Transfer(FileDownload, sz, {"data.bin"}, KeepPartial, int32_t(kSize / 2));
  ASSERT_TRUE(std::filesystem::exists(ours_ / "data.bin.part")) << first.Trace();
  const size_t kept = std::filesystem::file_size(ours_ / "data.bin.part");
  ASSERT_GT(kept, kSize / 4);
  ASSERT_LT(kept, kSize);

  const Run second = Transfer(FileDownload, sz, {"data.bin"}, Resume);
  EXPECT_TRUE(second.ours.Finished() && second.peer.Succeeded()) << second.Trace();
  EXPECT_EQ(FirstDifference(content_, ours_.Read("data.bin")), "identical") << second.Trace();
  EXPECT_FALSE(std::filesystem::exists(ours_ / "data.bin.part"));
  EXPECT_FALSE(Noticed(second.ours, "taken as the start")) << "sz answers ZCRC" << second.Trace();
  // The rest of the file, the few bytes ZModem always escapes, and the
  // frames around it: a download stopped at half costs at most 60% of the
  // file the second time.
  EXPECT_LE(second.from_sender, (kSize - kept) * 11 / 10 + 2048) << kept << " bytes were kept" << second.Trace();
  EXPECT_LE(second.from_sender, kSize * 6 / 10) << kept << " bytes were kept" << second.Trace();
  std::printf("[ resume  ] kept %zu of %zu bytes; the second run carried %llu bytes (%.0f%% of the file)\n", kept,
              kSize, static_cast<unsigned long long>(second.from_sender), 100.0 * double(second.from_sender) / kSize);
}

// A kept start that is not the sender's file is caught by the CRC: the file
// comes whole and the user hears why.
TEST_F(ZModemResume, FromSzAKeptStartThatDiffersIsNotTrusted) {
  TALVEX_FIND_PEER(sz, "sz");
  theirs_.Write("data.bin", content_);
  std::vector<uint8_t> wrong(content_.begin(), content_.begin() + kSize / 2);
  wrong[100] ^= 0x55;
  ours_.Write("data.bin.part", wrong);
  const Run r = Transfer(FileDownload, sz, {"data.bin"}, Resume);
  EXPECT_TRUE(r.ours.Finished() && r.peer.Succeeded()) << r.Trace();
  EXPECT_EQ(FirstDifference(content_, ours_.Read("data.bin")), "identical") << r.Trace();
  EXPECT_TRUE(Noticed(r.ours, "are not the start of the file sent")) << r.Trace();
}

// rz -r asks our sender to go on from the length of the file it has.
TEST_F(ZModemResume, ToRzResumingFollowsItsPosition) {
  TALVEX_FIND_PEER(rz, "rz");
  ours_.Write("data.bin", content_);
  theirs_.Write("data.bin", std::vector<uint8_t>(content_.begin(), content_.begin() + kSize / 2));
  const Run r = Transfer(FileUpload, rz, {"-r"}, nullptr);
  EXPECT_TRUE(r.ours.Finished() && r.peer.Succeeded()) << r.Trace();
  EXPECT_EQ(FirstDifference(content_, theirs_.Read("data.bin")), "identical") << r.Trace();
  EXPECT_LE(r.from_sender, kSize / 2 + kSize / 10) << r.Trace();
}

// Our sender to rz with subpackets of up to 8 KiB: the first ones are 1 KiB,
// the rest 8 KiB once a clean stretch has passed, and on a noisy line each
// restart goes back to 1 KiB or less. Either way the copy is identical.
class ZModemLongSubpacketsInterop : public ZModemPaced, public ::testing::WithParamInterface<bool> {};

TEST_P(ZModemLongSubpacketsInterop, CopyIsIdentical) {
  TALVEX_FIND_PEER(rz, "rz");
  constexpr size_t kBig = 300'000;
  const bool noisy = GetParam();
  baud_ = 921600;
  if (noisy) {
    noise_seed_ = 13;
    noise_per_million_ = 100;
  }
  const std::vector<uint8_t> content = RandomBytes(kBig, 43);
  ours_.Write("data.bin", content);
  const Run r = Transfer(FileUpload, rz, {}, [](TalvexCtrl& ctrl) {
    ctrl.put_XferPacing(PacingType::kEventDriven);
    ctrl.put_XferZModemSubpacket(8192);
  });
  EXPECT_TRUE(r.ours.Finished() && r.peer.Succeeded()) << r.Trace();
  EXPECT_EQ(FirstDifference(content, theirs_.Read("data.bin")), "identical") << r.Trace();
  const size_t blocks = r.ours.log.Count("OneBlockDone");
  const size_t restarts = r.ours.log.Count("HasError:The receiver side of ZModem is asking resending data.");
  if (noisy) {
    EXPECT_GT(restarts, 0u) << "the noise never hit" << r.Trace();
  } else {
    // 8 + 9 + 9 subpackets of 1, 2 and 4 KiB, then 8 KiB ones: far fewer
    // than the 293 of 1 KiB the file would take.
    EXPECT_EQ(restarts, 0u) << r.Trace();
    EXPECT_LE(blocks, 26 + (kBig - 63488) / 8192 + 1) << r.Trace();
  }
  std::printf("[ 8 KiB   ] %zu subpackets, %zu restarts, %llu bytes on the line for %zu\n", blocks, restarts,
              static_cast<unsigned long long>(r.from_sender), kBig);
}

INSTANTIATE_TEST_SUITE_P(Lines, ZModemLongSubpacketsInterop, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Noisy" : "Clean"); });

}  // namespace
}  // namespace talvex::testing
