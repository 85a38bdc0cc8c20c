// Our Kermit engines against C-Kermit (kermit) and G-Kermit (gkermit) over a
// virtual null-modem cable: our control opens one end, the peer runs on the
// other, both directions, on a clean line and on a noisy one.
//
// Both peers propose block check 3 and long packets; C-Kermit also offers
// sliding windows of 30. Our answer agrees to long packets, and to windows
// when our control offers them too (not by default).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/peer_interop.h"
#include "tests/kermit/kermit_files.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

enum class Peer { kCKermit, kGKermit };

const char* ProgramOf(Peer peer) { return peer == Peer::kCKermit ? "kermit" : "gkermit"; }

// Our control on one end of the shared fixture's cable, a Kermit peer on
// the other; the peer's command line for either direction.
class KermitPeerTest : public PeerInterop {
 protected:
  explicit KermitPeerTest(int32_t line_baud = 0) : PeerInterop(line_baud) { peer_grace_ = seconds(20); }

  virtual Peer peer() const = 0;

  /// The peer's command line: receive, or send `names`, as they are
  /// (`literal`) or in the upper-case common form a Kermit sender uses by
  /// default. `commands` go to C-Kermit before the transfer.
  std::vector<std::string> Args(bool peer_sends, const std::vector<std::string>& names, bool literal = true,
                                const std::string& commands = "") const {
    std::vector<std::string> args;
    if (peer() == Peer::kCKermit) {
      // No init file, binary mode, the cable's end as its line.
      args = {"-Y", "-B", "-q", "-i", "-l", cable_.EndB(), "-b", "115200", "-C", "set carrier-watch off" + commands};
      if (!peer_sends) args.push_back("-w");
    } else {
      args = {"-q", "-i", "-w"};
    }
    if (peer_sends) {
      if (literal) args.push_back("-P");
      args.push_back("-s");
      args.insert(args.end(), names.begin(), names.end());
    } else {
      args.push_back("-r");
    }
    return args;
  }

  /// Our control does `job` with Kermit; `program` `args` is the peer.
  Outcome Transfer(ControlJob job, const std::string& program, const std::vector<std::string>& args) {
    job.port = cable_.EndA();
    job.protocol = Kermit;
    return Run(job, program, args, kLimit);
  }

  static constexpr seconds kLimit{240};
};

struct InteropCase {
  const char* name;
  Peer peer;
  uint32_t noise_per_million;
};

void PrintTo(const InteropCase& c, std::ostream* out) { *out << c.name; }

class KermitInterop : public KermitPeerTest, public ::testing::WithParamInterface<InteropCase> {
 protected:
  Peer peer() const override { return GetParam().peer; }
  void SetUp() override { cable_.SetNoise(17, GetParam().noise_per_million); }
};

TEST_P(KermitInterop, WeSendABatch) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  const std::vector<KermitFile> files = KermitBatch();
  const Outcome o = Send(Kermit, files, program, Args(false, {}), kLimit);
  ExpectCopies(theirs_, files, o);
}

// Control characters that no path is known to act on go unprefixed; the
// peer must take them as themselves (the batch holds every byte value).
TEST_P(KermitInterop, WeSendABatchPrefixingCautiously) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  const std::vector<KermitFile> files = KermitBatch();
  setup_ = [](TalvexCtrl& ctrl) { ctrl.put_XferKermitPrefixing(KermitPrefixing::kCautious); };
  const Outcome o = Send(Kermit, files, program, Args(false, {}), kLimit);
  ExpectCopies(theirs_, files, o);
}

TEST_P(KermitInterop, WeReceiveABatch) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  const std::vector<KermitFile> files = KermitBatch();
  const Outcome o = Receive(Kermit, files, program, Args(true, {}), "", kLimit);
  ExpectCopies(ours_, files, o);
}

INSTANTIATE_TEST_SUITE_P(Peers, KermitInterop,
                         ::testing::Values(InteropCase{"CKermitClean", Peer::kCKermit, 0},
                                           InteropCase{"GKermitClean", Peer::kGKermit, 0},
                                           InteropCase{"CKermitNoisy", Peer::kCKermit, 300},
                                           InteropCase{"GKermitNoisy", Peer::kGKermit, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sliding windows with C-Kermit, both ways: both ends offer 30 packets (as
// C-Kermit does unless told otherwise), on a clean line and on a noisy one,
// where lost and damaged packets come again out of order.
class KermitWindowInterop : public KermitPeerTest, public ::testing::WithParamInterface<InteropCase> {
 protected:
  Peer peer() const override { return Peer::kCKermit; }
  void SetUp() override {
    cable_.SetNoise(23, GetParam().noise_per_million);
    setup_ = [](TalvexCtrl& ctrl) { ctrl.put_XferKermitWindow(30); };
  }
};

TEST_P(KermitWindowInterop, WeSendABatch) {
  TALVEX_FIND_PEER(program, "kermit");
  const std::vector<KermitFile> files = KermitBatch();
  const Outcome o = Send(Kermit, files, program, Args(false, {}), kLimit);
  ExpectCopies(theirs_, files, o);
}

TEST_P(KermitWindowInterop, WeReceiveABatch) {
  TALVEX_FIND_PEER(program, "kermit");
  const std::vector<KermitFile> files = KermitBatch();
  const Outcome o = Receive(Kermit, files, program, Args(true, {}), "", kLimit);
  ExpectCopies(ours_, files, o);
}

INSTANTIATE_TEST_SUITE_P(Lines, KermitWindowInterop,
                         ::testing::Values(InteropCase{"Clean", Peer::kCKermit, 0},
                                           InteropCase{"Noisy", Peer::kCKermit, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// The faults a user meets with a real peer: names in the common form, a
// file refused under the skip policy, and either side giving up. On a line
// paced to 38400 baud, where a file sent in full takes its time. C-Kermit
// also with our window of 30 (the command's default), where the refusal and
// the error packets meet data packets in flight.
struct FaultsCase {
  const char* name;
  Peer peer;
  int16_t window;
};

class KermitPeerFaults : public KermitPeerTest, public ::testing::WithParamInterface<FaultsCase> {
 protected:
  KermitPeerFaults() : KermitPeerTest(38400) {
    setup_ = [window = GetParam().window](TalvexCtrl& ctrl) { ctrl.put_XferKermitWindow(window); };
  }
  Peer peer() const override { return GetParam().peer; }

  bool HasEventStartingWith(const Outcome& o, const std::string& prefix) const {
    for (const auto& e : o.ours.log.events) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// A Kermit sender announces notes.txt as NOTES.TXT: stored under its own
// name, it meets the file already there and the collision policy keeps the
// old one.
TEST_P(KermitPeerFaults, UpperCaseNameMeetsTheFileItCollidesWith) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  theirs_.Write("notes.txt", {'n', 'e', 'w'});
  ours_.Write("notes.txt", {'o', 'l', 'd'});
  ControlJob job{"", Kermit, FileDownload, ours_.path(), {}, "", 115200, CollisionType::kBackup};
  const Outcome o = Transfer(job, program, Args(true, {"notes.txt"}, false));
  ExpectCopies(ours_, {{"notes.txt", {'n', 'e', 'w'}}, {"notes.txt.~1~", {'o', 'l', 'd'}}}, o);
  EXPECT_FALSE(std::filesystem::exists(ours_ / "NOTES.TXT")) << o.Trace();
}

// A name runs to the end of its packet; its prefix characters are encoded
// as data is.
TEST_P(KermitPeerFaults, NamesAreStoredWhole) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  const std::vector<KermitFile> files = {{"my file.txt", {'x'}}, {"a#b~c&d.txt", {'y'}}};
  for (const auto& f : files) theirs_.Write(f.name, f.content);
  ControlJob job{"", Kermit, FileDownload, ours_.path(), {}, "", 115200};
  const Outcome o = Transfer(job, program, Args(true, {"my file.txt", "a#b~c&d.txt"}));
  ExpectCopies(ours_, files, o);
}

// Under the skip policy the peer is told at its first data packet, so it
// does not send the whole file to have it thrown away.
TEST_P(KermitPeerFaults, SkippedFileIsRefusedOnTheLine) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  const std::vector<uint8_t> big = RandomBytes(300 * 1024, 3);  // 80 s at 38400 baud
  theirs_.Write("big.bin", big);
  theirs_.Write("small.txt", {'s'});
  ours_.Write("big.bin", {'o', 'l', 'd'});
  ControlJob job{"", Kermit, FileDownload, ours_.path(), {}, "", 115200, CollisionType::kSkip};
  const Outcome o = Transfer(job, program, Args(true, {"big.bin", "small.txt"}));
  EXPECT_EQ(o.ours.log.Count("FinishTransfer"), 1) << o.Trace();
  EXPECT_EQ(ours_.Read("big.bin"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_LT(o.ours.wall_seconds, 30) << "the refused file crossed the line" << o.Trace();
  EXPECT_TRUE(o.peer.exited && !o.peer.timed_out) << o.Trace();
  // The next file arrives whole; or, from a sender that goes on skipping
  // after a refusal, without data, and then it is not stored as if empty.
  if (std::filesystem::exists(ours_ / "small.txt")) {
    EXPECT_EQ(ours_.Read("small.txt"), (std::vector<uint8_t>{'s'})) << o.Trace();
  } else {
    EXPECT_TRUE(HasEventStartingWith(o, "HasError:The sender sent no data for small.txt")) << o.Trace();
  }
}

// A receiver that cannot store the file says so in an error packet; without
// it the peer waits for an answer until it is killed.
TEST_P(KermitPeerFaults, OurReceiverFailureReachesThePeer) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  theirs_.Write("a.bin", RandomBytes(4000, 5));
  std::filesystem::create_directory(ours_ / "a.bin");
  ControlJob job{"", Kermit, FileDownload, ours_.path(), {}, "", 115200};
  const Outcome o = Transfer(job, program, Args(true, {"a.bin"}));
  EXPECT_EQ(o.ours.log.Count("HasError:Can not create file a.bin"), 1) << o.Trace();
  EXPECT_TRUE(o.peer.exited && !o.peer.timed_out && o.peer.exit_code != 0) << o.Trace();
}

// A peer that cannot store the file ends the transfer with an error packet;
// our sender ends at once, with the peer's reason, instead of sending the
// packet again until its time-outs run out.
TEST_P(KermitPeerFaults, PeerFailureEndsOurSenderAtOnce) {
  TALVEX_FIND_PEER(program, ProgramOf(GetParam().peer));
  ours_.Write("a.bin", RandomBytes(4000, 5));
  std::filesystem::create_directory(theirs_ / "a.bin");
  ControlJob job{"", Kermit, FileUpload, ours_.path(), {"a.bin"}, "", 115200};
  const Outcome o = Transfer(job, program, Args(false, {}, true, ", set file collision overwrite"));
  EXPECT_TRUE(HasEventStartingWith(o, "HasError:The receiver ended the transfer")) << o.Trace();
  EXPECT_EQ(o.ours.log.Count("AbortTransfer"), 1) << o.Trace();
  EXPECT_LT(o.ours.wall_seconds, 10) << o.Trace();
}

INSTANTIATE_TEST_SUITE_P(Peers, KermitPeerFaults,
                         ::testing::Values(FaultsCase{"kermit", Peer::kCKermit, 1},
                                           FaultsCase{"gkermit", Peer::kGKermit, 1},
                                           FaultsCase{"kermitWindow30", Peer::kCKermit, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// Attribute packets with C-Kermit: the type, the size and the date of each
// file go both ways.
class KermitAttributes : public KermitPeerTest {
 protected:
  Peer peer() const override { return Peer::kCKermit; }
  void SetUp() override {
    setup_ = [](TalvexCtrl& ctrl) { ctrl.put_XferFileStamps(kTrue); };
  }
  static constexpr int64_t kWhen = 1500000000;  // 2017-07-14 02:40:00 UTC
  static void Date(const std::string& path) {
    const timeval times[2] = {{kWhen, 0}, {kWhen, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  static int64_t DateOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
  }
  static std::vector<uint8_t> Text() {
    const std::string text = "first line\nsecond\r line\n\nlast, no end";
    return std::vector<uint8_t>(text.begin(), text.end());
  }
};

// C-Kermit in text mode sends CR LF line ends and says "text": the copy
// has the source's LF line ends (a lone CR stays), and its date.
TEST_F(KermitAttributes, TextFromCKermitArrivesWithLocalLineEndsAndItsDate) {
  TALVEX_FIND_PEER(program, "kermit");
  theirs_.Write("notes.txt", Text());
  Date(theirs_ / "notes.txt");
  std::vector<std::string> args = Args(true, {"notes.txt"});
  std::replace(args.begin(), args.end(), std::string("-B"), std::string("-T"));
  const Outcome o = Transfer({"", Kermit, FileDownload, ours_.path(), {}, "", 115200}, program, args);
  ExpectCopies(ours_, {{"notes.txt", Text()}}, o);
  EXPECT_EQ(DateOf(ours_ / "notes.txt"), kWhen) << o.Trace();
}

// Our sender's date reaches C-Kermit; with text on, so do the line ends.
TEST_F(KermitAttributes, OurDateAndTextReachCKermit) {
  TALVEX_FIND_PEER(program, "kermit");
  const std::vector<uint8_t> binary = RandomBytes(5000, 9);
  ours_.Write("data.bin", binary);
  // No lone CR here: C-Kermit stores text by its own rules for one.
  const std::string text = "one\ntwo\n\nthree";
  const std::vector<uint8_t> notes(text.begin(), text.end());
  ours_.Write("notes.txt", notes);
  Date(ours_ / "data.bin");
  Date(ours_ / "notes.txt");
  const Outcome o =
      Transfer({"", Kermit, FileUpload, ours_.path(), {"data.bin"}, "", 115200}, program, Args(false, {}));
  ExpectCopies(theirs_, {{"data.bin", binary}}, o);
  EXPECT_EQ(DateOf(theirs_ / "data.bin"), kWhen) << o.Trace();
  setup_ = [](TalvexCtrl& ctrl) {
    ctrl.put_XferFileStamps(kTrue);
    ctrl.put_XferKermitText(kTrue);
  };
  const Outcome t =
      Transfer({"", Kermit, FileUpload, ours_.path(), {"notes.txt"}, "", 115200}, program, Args(false, {}));
  ExpectCopies(theirs_, {{"notes.txt", notes}}, t);
  EXPECT_EQ(DateOf(theirs_ / "notes.txt"), kWhen) << t.Trace();
}

// Under the skip policy the refusal goes in the answer to the attribute
// packet: no data crosses, and the old file stays.
TEST_F(KermitAttributes, CollisionSkipRefusesAtTheAttributes) {
  TALVEX_FIND_PEER(program, "kermit");
  theirs_.Write("big.bin", RandomBytes(200 * 1024, 3));
  ours_.Write("big.bin", {'o', 'l', 'd'});
  ControlJob job{"", Kermit, FileDownload, ours_.path(), {}, "", 115200, CollisionType::kSkip};
  const Outcome o = Transfer(job, program, Args(true, {"big.bin"}));
  EXPECT_EQ(o.ours.log.Count("FinishTransfer"), 1) << o.Trace();
  EXPECT_EQ(ours_.Read("big.bin"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(o.ours.log.Count("OneBlockDone"), 0) << "data crossed the line" << o.Trace();
}

}  // namespace
}  // namespace talvex::testing
