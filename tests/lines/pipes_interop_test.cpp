// The talvex command on a line made of pipes or of a socket pair, as socat,
// ssh and inetd hand one over: every protocol, both ways, against the real
// peers that speak over pipes and against itself. A pipe holds far more
// than a 16-bit count of waiting bytes, so the large files here keep more
// than 32767 bytes queued while a side reads; a line whose far end is gone
// must end every transfer at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string Binary() {
  const char* path = std::getenv("TALVEX_BINARY");
  return path != nullptr ? path : "";
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Shell {
  int status = -1;
  bool timed_out = false;
  double seconds = 0;
};

/// Runs `command` with /bin/sh in a process group of its own, stdin and
/// stdout on /dev/null; after `limit` the whole group is killed, and so it
/// is as soon as `done` says that what the command was run for has happened.
Shell RunShell(const std::string& command, seconds limit, const std::function<bool()>& done = {}) {
  Shell result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", ("exec </dev/null >/dev/null; " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return result;
  setpgid(pid, pid);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (done && done()) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A command that ends by itself may leave the rest of its group still
  // ending: socat stops at once when a write to a side that has just ended
  // fails, while the other side's shell has yet to write its exit status.
  const auto grace = std::chrono::steady_clock::now() + seconds(15);
  while (done && !result.timed_out && !done() && std::chrono::steady_clock::now() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);  // whatever of the group outlived the shell
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// --- A transfer over pipes or a socket pair ---------------------------------

/// One end of a transfer: talvex, or a peer program, as a command line
/// run from its own directory. "{}" stands for the file's name.
struct End {
  std::string send;     // sends the file {}
  std::string receive;  // receives, storing the file as {} where it must be named
};

struct Row {
  const char* protocol;
  End peer = {};  // the real peer; empty for talvex against itself
  // G-Kermit on a socket pair sometimes has not ended 15 s after its
  // partner closed the line, with its transfer complete and the copy
  // identical (seen with it on either end, on a busy machine): it is run
  // over pipes only.
  bool pipes_only = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.protocol << (row.peer.send.empty() ? "" : " peer"); }

End Ours(const std::string& protocol) {
  const std::string talvex = Binary() + " ";
  return {talvex + "send --stdio -q -p " + protocol + " {}",
          talvex + "receive --stdio -q -p " + protocol + " -d ." + (protocol.rfind("xmodem", 0) == 0 ? " {}" : "")};
}

std::string Named(std::string command, const std::string& name) {
  const auto at = command.find("{}");
  if (at != std::string::npos) command.replace(at, 2, name);
  return command;
}

struct Outcome {
  Shell run;
  int sender_rc = -1;
  int receiver_rc = -1;
  std::vector<uint8_t> copy;
  std::string log;
};

/// Runs `sender` and `receiver` joined by socat over pipes (`pipes`) or a
/// socket pair, each in a directory of its own, and collects how each
/// ended and the copy.
Outcome Transfer(const testing::TempDir& dir, const std::string& sender, const std::string& receiver, bool pipes,
                 const std::vector<uint8_t>& content) {
  const fs::path root = dir.path();
  for (const char* side : {"send", "receive"}) {
    fs::remove_all(root / side);
    fs::create_directories(root / side);
    fs::remove(root / (std::string(side) + ".rc"));  // the cell before's
  }
  dir.Write("send/data.bin", content);
  // Each side in a script of its own: socat's addresses take no quoting,
  // and the script keeps the side's exit status and messages.
  const auto script = [&](const char* side, const std::string& command) {
    const fs::path path = root / (std::string(side) + ".sh");
    const std::string base = (root / side).string();
    // socat stops its children with SIGTERM when it stops on a write error
    // (a side that ended first and left the other's last reply unread):
    // the shell ignores it so that the side's exit status is still
    // written, and gives the command its default back.
    std::ofstream(path) << "cd " << base << " || exit 1\n"
                        << "trap '' TERM HUP\n"
                        << "(trap - TERM HUP; exec " << command << " 2>" << base << ".log)\n"
                        << "echo $? >" << base << ".rc\n";
    return "EXEC:/bin/sh " + path.string() + (pipes ? ",pipes" : "");
  };
  const std::string socat = testing::FindPeer("socat");
  Outcome o;
  const auto ended = [&](const char* side) {
    const std::string text = Slurp(root / (std::string(side) + ".rc"));
    return !text.empty() && text.back() == '\n';
  };
  const auto rc = [&](const char* side) {
    const std::string text = Slurp(root / (std::string(side) + ".rc"));
    return text.empty() ? -1 : std::atoi(text.c_str());
  };
  // -t 15: a side whose partner has ended and closed the line still has
  // time to finish (a peer restores its terminal, writes its exit status),
  // on a machine that other tests keep busy. Over pipes socat itself often
  // lingers those 15 s after both sides have ended, so the run is over as
  // soon as both have written their exit status.
  o.run = RunShell(socat + " -T 60 -t 15 '" + script("send", Named(sender, "data.bin")) + "' '" +
                       script("receive", Named(receiver, "data.bin")) + "'",
                   seconds(240), [&] { return ended("send") && ended("receive"); });
  o.sender_rc = rc("send");
  o.receiver_rc = rc("receive");
  const std::string copy = Slurp(root / "receive" / "data.bin");
  o.copy.assign(copy.begin(), copy.end());
  o.log = "sender exit " + std::to_string(o.sender_rc) + ":\n" + Slurp(root / "send.log") + "receiver exit " +
          std::to_string(o.receiver_rc) + ":\n" + Slurp(root / "receive.log") +
          (o.run.timed_out ? "(killed after the limit)\n" : "");
  return o;
}

/// XModem carries no size: a receiver that keeps the last block's padding
/// has the file and SUB bytes after it.
bool SameOrPadded(const std::vector<uint8_t>& copy, const std::vector<uint8_t>& content, bool xmodem) {
  if (!xmodem) return copy == content;
  return copy.size() >= content.size() && copy.size() - content.size() < 1024 &&
         std::equal(content.begin(), content.end(), copy.begin()) &&
         std::all_of(copy.begin() + std::ptrdiff_t(content.size()), copy.end(), [](uint8_t b) { return b == 26; });
}

class PipesMatrix : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Binary().empty()) << "TALVEX_BINARY is not set";
    TALVEX_FIND_PEER(socat, "socat");
    const Row& row = GetParam();
    if (!row.peer.send.empty()) {
      const std::string program = row.peer.send.substr(0, row.peer.send.find(' '));
      TALVEX_FIND_PEER(found, program);
    }
  }
  testing::TempDir dir_;
};

// Each size both ways over pipes and over a socket pair. An empty file is
// only received: the command refuses to send one, since no protocol here
// can announce it to every receiver.
TEST_P(PipesMatrix, EverySizeBothWaysIdentical) {
  const Row& row = GetParam();
  const bool peer = !row.peer.send.empty();
  const End ours = Ours(row.protocol);
  const End theirs = peer ? row.peer : ours;
  const bool xmodem = std::string(row.protocol).rfind("xmodem", 0) == 0;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{200} * 1024, size_t{3} * 1024 * 1024}) {
    std::vector<uint8_t> content = testing::RandomBytes(size, uint32_t(size) + 5);
    if (xmodem && !content.empty() && content.back() == 26) content.back() = 27;  // no size: SUB is padding
    for (const bool pipes : {true, false}) {
      for (const bool we_send : {true, false}) {
        if (size == 0 && (we_send || !peer)) continue;
        if (!pipes && row.pipes_only) continue;
        if (!peer && !we_send) continue;  // talvex on both ends: one way is enough
        SCOPED_TRACE(std::string(row.protocol) + " " + std::to_string(size) + " bytes over " +
                     (pipes ? "pipes" : "a socket pair") + (we_send ? ", talvex sends" : ", talvex receives"));
        const Outcome o = we_send ? Transfer(dir_, ours.send, theirs.receive, pipes, content)
                                  : Transfer(dir_, theirs.send, ours.receive, pipes, content);
        EXPECT_FALSE(o.run.timed_out) << o.log;
        EXPECT_EQ(o.sender_rc, 0) << o.log;
        EXPECT_EQ(o.receiver_rc, 0) << o.log;
        // XModem from us to a peer keeps our padding; the other way round
        // the command takes it off again.
        EXPECT_TRUE(SameOrPadded(o.copy, content, xmodem && we_send && peer))
            << "copy of " << o.copy.size() << " bytes: " << testing::FirstDifference(content, o.copy) << "\n"
            << o.log;
        if (HasFailure()) return;  // one failing cell says enough; the rest would take minutes
      }
    }
  }
}

// The peers that speak over pipes: lrzsz and G-Kermit.
INSTANTIATE_TEST_SUITE_P(RealPeers, PipesMatrix,
                         ::testing::Values(Row{"zmodem", {"sz -q {}", "rz -q"}}, Row{"ymodem", {"sb -q {}", "rb -q"}},
                                           Row{"xmodem-1k", {"sx -q -k {}", "rx -q -c {}"}},
                                           Row{"kermit", {"gkermit -q -i -P -s {}", "gkermit -q -i -w -r"}, true}),
                         [](const auto& info) {
                           std::string name = info.param.protocol;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Ourselves, PipesMatrix,
                         ::testing::Values(Row{"xmodem"}, Row{"xmodem-crc"}, Row{"xmodem-1k"}, Row{"ymodem"},
                                           Row{"ymodem-g"}, Row{"zmodem"}, Row{"kermit"}),
                         [](const auto& info) {
                           std::string name = info.param.protocol;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// --- A line whose far end is gone -----------------------------------------

// Standard input already at its end (`true | talvex ...`): every protocol
// ends at once, both ways, saying why, instead of waiting out its time-outs.
TEST(PipesLineGone, EveryProtocolEndsAtOnce) {
  ASSERT_FALSE(Binary().empty()) << "TALVEX_BINARY is not set";
  testing::TempDir dir;
  dir.Write("data.bin", testing::RandomBytes(5000, 8));
  for (const char* protocol : {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit"}) {
    for (const bool sending : {true, false}) {
      SCOPED_TRACE(std::string(protocol) + (sending ? " send" : " receive"));
      const std::string command =
          sending ? "send --stdio -p " + std::string(protocol) + " " + (dir / "data.bin")
                  : "receive --stdio -p " + std::string(protocol) + " -d " + dir.path() +
                        (std::string(protocol).rfind("xmodem", 0) == 0 ? " in.bin" : "");
      const std::string log = dir / "talvex.log";
      const std::string rc = dir / "talvex.rc";
      fs::remove(rc);
      // The output stays open (cat): only the input has ended.
      const Shell run =
          RunShell("true | (" + Binary() + " " + command + " 2>" + log + "; echo $? >" + rc + ") | cat", seconds(60));
      const std::string said = Slurp(log);
      EXPECT_EQ(Slurp(rc), "1\n") << said;
      EXPECT_LT(run.seconds, 5.0) << said;
      EXPECT_NE(said.find("The line went away"), std::string::npos) << said;
      EXPECT_EQ(said.find("No response (timeout)"), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace talvex
