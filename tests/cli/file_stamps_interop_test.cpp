// Files keep their modification time (and, into our receiver, their
// permission bits) between the command and lrzsz, both ways, over a real
// pty line: the command's defaults, as a user runs it with --stdio. With
// --no-file-stamps neither travels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

// The utimensat call below sets the source's access and modification times to this value, and a
// run with stamps expects the copy's st_mtime to equal it exactly.
constexpr time_t kSourceTime = 981173106;  // 2001-02-03 04:05:06 UTC
// The copy is expected to hold 0754 with the umask's bits cleared; for example, a umask of 027
// gives 0750, and the setuid bit 04000 is dropped either way.
constexpr mode_t kSourceMode = 04754;      // the setuid bit must not travel into a stored file

struct StampCase {
  const char* name;
  const char* peer;
  std::vector<std::string> peer_args;  // the file name is added for a sending peer
  // True runs the command as sender from source_dir with the peer receiving into copy_dir; false
  // swaps the roles and the directories.
  bool we_send;
  const char* protocol;
  bool stamps = true;  // false: the command runs with --no-file-stamps
};

// gtest calls this to print a failing parameter, so failures show the case name instead of the
// struct's raw bytes.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class FileStampsInterop : public ::testing::TestWithParam<StampCase> {};

TEST_P(FileStampsInterop, TheCopyKeepsTheSendersTime) {
  const StampCase& c = GetParam();
  TALVEX_FIND_PEER(peer_path, c.peer);
  const char* binary = std::getenv("TALVEX_BINARY");
  ASSERT_TRUE(binary != nullptr && *binary != '\0') << "TALVEX_BINARY is not set";

  TempDir source_dir;
  TempDir copy_dir;
  TempDir logs;
  const std::string name = "stamped.bin";
  std::vector<uint8_t> content(3000);
  // The product wraps mod 256, so the 3000 bytes cover every value from 0 to 255.
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31);
  source_dir.Write(name, content);
  const std::string source = source_dir / name;
  ASSERT_EQ(::chmod(source.c_str(), kSourceMode), 0);
  // The first entry is the access time and the second the modification time; both take the same
  // value.
  const struct timespec times[2] = {{kSourceTime, 0}, {kSourceTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  platform::NullModemCable cable;
  PeerOptions ours;
  ours.program = binary;
  ours.tty = cable.EndA();
  ours.log_path = logs / "ours.log";
  ours.limit = seconds(60);
  PeerOptions theirs;
  theirs.program = peer_path;
  theirs.args = c.peer_args;
  theirs.tty = cable.EndB();
  theirs.log_path = logs / "peer.log";
  theirs.drain_shim = true;
  theirs.limit = seconds(60);
  if (c.we_send) {
    ours.cwd = source_dir.path();
    ours.args = {"send", "--stdio", "-q", "-p", c.protocol, name};
    theirs.cwd = copy_dir.path();
  } else {
    ours.cwd = copy_dir.path();
    ours.args = {"receive", "--stdio", "-q", "-p", c.protocol};
    theirs.cwd = source_dir.path();
    theirs.args.push_back(name);
  }
  // The flag goes right after the subcommand, giving for example "send --no-file-stamps --stdio -q
  // ...".
  if (!c.stamps) ours.args.insert(ours.args.begin() + 1, "--no-file-stamps");
  PeerProcess our_side(ours);
  PeerProcess their_side(theirs);
  // The receiver first, as a user starts the two ends.
  PeerProcess& receiver = c.we_send ? their_side : our_side;
  PeerProcess& sender = c.we_send ? our_side : their_side;
  std::string error;
  ASSERT_TRUE(receiver.Start(&error)) << error;
  // The pause lets the receiver be ready on its end of the cable before the sender's first bytes
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(sender.Start(&error)) << error;
  const PeerExit sent = sender.Wait(seconds(50));
  // The receiver gets only 10 more seconds because it should finish right after the sender does.
  const PeerExit received = receiver.Wait(seconds(10));
  // The logs are read only after both waits, so the trace holds each side's full output.
  const std::string trace = "\nours: " + our_side.Log() + "\npeer: " + their_side.Log();
  ASSERT_TRUE(sent.Succeeded() && received.Succeeded())
      << "sender " << sent.Describe() << ", receiver " << received.Describe() << trace;

  ASSERT_EQ(copy_dir.Read(name), content) << trace;
  struct stat copy {};
  ASSERT_EQ(::stat((copy_dir / name).c_str(), &copy), 0);
  // umask has no read-only form, so it is set to 0 and put back on the next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (c.stamps) {
    EXPECT_EQ(copy.st_mtime, kSourceTime) << trace;
    // Permission bits are checked only when the command is the receiver.
    if (!c.we_send) {
      EXPECT_EQ(copy.st_mode & 07777, mode_t(0754 & ~mask)) << std::oct << copy.st_mode << trace;
    }
  } else {
    // Without stamps the copy keeps the time it was written at, which cannot be the 2001 source
    // time.
    EXPECT_NE(copy.st_mtime, kSourceTime) << trace;
    if (!c.we_send) {
      EXPECT_NE(copy.st_mode & 07777, mode_t(0754 & ~mask)) << std::oct << copy.st_mode << trace;
    }
  }
}

// The lambda names each instance after its case; the last two cases pass false to run the command
// with --no-file-stamps.
INSTANTIATE_TEST_SUITE_P(Lrzsz, FileStampsInterop,
                         ::testing::Values(StampCase{"SzToUs", "sz", {"-q"}, false, "zmodem"},
                                           StampCase{"SbToUs", "sb", {"-q"}, false, "ymodem"},
                                           StampCase{"UsToRz", "rz", {"-q"}, true, "zmodem"},
                                           StampCase{"UsToRb", "rb", {"-q"}, true, "ymodem"},
                                           StampCase{"SzToUsWithout", "sz", {"-q"}, false, "zmodem", false},
                                           StampCase{"UsToRbWithout", "rb", {"-q"}, true, "ymodem", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvex::testing
