// The talvex command, run as a user runs it: the built binary in a process
// of its own, its output captured, its exit status checked. Every child runs
// in its own process group and is killed with the group when it outlives its
// limit, so a hanging command fails its test instead of the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/temp_dir.h"

extern char** environ;

namespace talvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

std::string Binary() {
  const char* path = std::getenv("TALVEX_BINARY");
  return path != nullptr ? path : "";
}

struct Result {
  int exit_code = -1;  // -1 unless the command exited
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0;

  std::string Describe() const {
    return "exit " + std::to_string(exit_code) + (term_signal ? " signal " + std::to_string(term_signal) : "") +
           (timed_out ? " (timed out)" : "") + "\n--- stdout:\n" + out + "--- stderr:\n" + err;
  }
};

/// One run of the command: started at once, with stdout and stderr on
/// pipes (stderr on a terminal when asked) and stdin on /dev/null, in a
/// process group of its own.
class Talvex {
 public:
  explicit Talvex(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  bool stderr_on_terminal = false) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (stderr_on_terminal) {
      // The master is read like the pipe; the slave becomes the child's stderr.
      if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) return;
      fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
      fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    args.insert(args.begin(), Binary());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    start_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }

  ~Talvex() {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  Talvex(const Talvex&) = delete;
  Talvex& operator=(const Talvex&) = delete;

  pid_t pid() const { return pid_; }
  const Result& result() const { return result_; }

  /// Reads output for up to `limit`; true when `ready(result)` came true.
  bool WaitFor(const std::function<bool(const Result&)>& ready, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready(result_)) {
      if (std::chrono::steady_clock::now() >= deadline || !Pump(milliseconds(50))) return ready(result_);
    }
    return true;
  }

  /// Waits for the command to end; after `limit` kills its whole group.
  const Result& Wait(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Pump(milliseconds(50))) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result_.timed_out = true;
        kill(-pid_, SIGKILL);
      }
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
    }
    result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return result_;
  }

 private:
  /// Reads what is there; false once both pipes are closed.
  bool Pump(milliseconds wait) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int open_count = (out_fd_ >= 0) + (err_fd_ >= 0);
    if (open_count == 0) return false;
    if (poll(fds, 2, int(wait.count())) <= 0) return true;
    for (auto [fd, text] : {std::pair{&out_fd_, &result_.out}, std::pair{&err_fd_, &result_.err}}) {
      if (*fd < 0) continue;
      const auto& entry = fd == &out_fd_ ? fds[0] : fds[1];
      if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, size_t(n));
      } else {
        close(*fd);
        *fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  Result result_;
  std::chrono::steady_clock::time_point start_;
};

Result RunTalvex(std::vector<std::string> args, milliseconds limit = seconds(60),
                 std::map<std::string, std::string> env = {}) {
  Talvex talvex(std::move(args), std::move(env));
  return talvex.Wait(limit);
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

/// Random bytes whose last byte is not SUB, so every protocol can bring
/// them back identical.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = uint8_t(random());
  if (!bytes.empty() && bytes.back() == 26) bytes.back() = 27;
  return bytes;
}

std::map<std::string, std::string> ReadSettings(const std::string& path, std::vector<std::string>* keys = nullptr) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
    if (keys != nullptr) keys->push_back(line.substr(0, eq));
  }
  return values;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TalvexCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Binary().empty()) << "TALVEX_BINARY is not set"; }
  TempDir dir_;
};

// --- The command line --------------------------------------------------------

TEST_F(TalvexCommandTest, UsageErrorsExitWithTwoAndNameTheFix) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "a command is needed: send, receive or loopback"},
      {{"transmit"}, "transmit"},
      {{"send", "-p", "zmodem2", "a.bin"}, "unknown protocol 'zmodem2'; use one of xmodem, xmodem-crc, xmodem-1k"},
      {{"loopback", "-p", "y-modem"}, "unknown protocol 'y-modem'"},
      {{"send", "a.bin"}, "send needs a protocol: add -p with one of"},
      {{"receive", "-d", "."}, "receive needs a protocol: add -p with one of"},
      {{"receive", "-p", "xmodem-crc"}, "xmodem-crc carries no file name: give NAME"},
      {{"receive", "-p", "xmodem", ""}, "xmodem carries no file name: give NAME"},
      {{"send", "-p", "ymodem"}, "send needs at least one FILE"},
      {{"send", "-p", "ymodem", "-b", "fast", "a.bin"}, "--baud: 'fast' is not a whole number"},
      {{"send", "-p", "ymodem", "-b", "0", "a.bin"}, "--baud: '0' is not a whole number above 0"},
      {{"send", "-p", "ymodem", "--data-bits", "9", "a.bin"}, "use one of 5, 6, 7, 8"},
      {{"send", "-p", "ymodem", "--parity", "ood", "a.bin"}, "use one of none, odd, even, mark, space"},
      {{"send", "-p", "ymodem", "--stop-bits", "3", "a.bin"}, "use one of 1, 1.5, 2"},
      {{"send", "-p", "ymodem", "--flow", "rts", "a.bin"}, "use one of none, xonxoff, hardware"},
      {{"loopback", "--line-baud", "slow"}, "--line-baud: 'slow'"},
      {{"loopback", "--port", "/dev/ttyS0"}, "--port"},
      {{"send", "-q", "-v", "-p", "ymodem", "a.bin"}, "--quiet excludes --verbose"},
  };
  for (const auto& c : cases) {
    const Result result = RunTalvex(c.args, seconds(10));
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    EXPECT_EQ(result.exit_code, 2) << shown << result.Describe();
    EXPECT_NE(result.err.find(c.says), std::string::npos) << shown << result.Describe();
    EXPECT_NE(result.err.find("--help"), std::string::npos) << shown << result.Describe();
    EXPECT_TRUE(result.out.empty()) << shown << result.Describe();
  }
}

TEST_F(TalvexCommandTest, HelpAndVersionExitWithZero) {
  const Result help = RunTalvex({"--help"}, seconds(10));
  EXPECT_EQ(help.exit_code, 0) << help.Describe();
  for (const char* word : {"send", "receive", "loopback", "130"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word << help.Describe();
  }
  const Result send_help = RunTalvex({"send", "--help"}, seconds(10));
  EXPECT_EQ(send_help.exit_code, 0) << send_help.Describe();
  for (const char* word : {"--protocol", "--port", "--baud", "--data-bits", "--parity", "--stop-bits", "--flow",
                           "--dir", "--settings", "--save-settings", "--quiet", "--verbose", "report.pdf"}) {
    EXPECT_NE(send_help.out.find(word), std::string::npos) << word << send_help.Describe();
  }
  const Result loopback_help = RunTalvex({"loopback", "--help"}, seconds(10));
  EXPECT_EQ(loopback_help.exit_code, 0) << loopback_help.Describe();
  EXPECT_NE(loopback_help.out.find("--line-baud"), std::string::npos);
  EXPECT_NE(loopback_help.out.find("--keep"), std::string::npos);

  const Result version = RunTalvex({"--version"}, seconds(10));
  EXPECT_EQ(version.exit_code, 0) << version.Describe();
  EXPECT_EQ(version.out.rfind("talvex ", 0), 0u) << version.Describe();
}

// --- send: from the names typed to one transfer ------------------------------

TEST_F(TalvexCommandTest, SendRefusesBeforeOpeningThePort) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  dir_.Write("a/one.bin", RandomBytes(100, 1));
  dir_.Write("a/two.bin", RandomBytes(100, 2));
  dir_.Write("b/three.bin", RandomBytes(100, 3));
  dir_.Write("a/Two.BIN", RandomBytes(100, 4));
  dir_.Write("a/my file.bin", RandomBytes(100, 5));
  dir_.Write("a/empty.bin", {});
  const std::string long_name = "a/" + std::string(125, 'n');
  dir_.Write(long_name, RandomBytes(100, 6));
  // The control joins directory and name with a backslash and takes every
  // backslash for a separator: this would open a/back/slash.bin.
  dir_.Write("a/back\\slash.bin", RandomBytes(100, 9));
  // Sizes travel as 32-bit numbers (a sparse file: no disk space used).
  dir_.Write("a/huge.bin", {});
  fs::resize_file(dir_ / "a/huge.bin", uintmax_t(1) << 31);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{"-p", "ymodem", dir_ / "a/one.bin", dir_ / "b/three.bin"}, 2, "are in different directories"},
      {{"-p", "xmodem-1k", dir_ / "a/one.bin", dir_ / "a/two.bin"}, 2, "xmodem-1k carries one file per transfer"},
      {{"-p", "zmodem", "-d", dir_ / "a", "two.bin", "Two.BIN"}, 2, "would both arrive as 'two.bin' with zmodem"},
      {{"-p", "ymodem", "-d", dir_ / "a", "one.bin", "one.bin"}, 2, "'one.bin' is named twice"},
      {{"-p", "ymodem", dir_ / long_name}, 2, "too long for a YModem header"},
      {{"-p", "ymodem", "-d", dir_ / "a", "missing.bin"},
       1,
       "'missing.bin' (" + dir_.path() + "/a/missing.bin): no such file"},
      {{"-p", "ymodem", dir_ / "a/empty.bin"}, 1, "is empty; empty files are not sent"},
      {{"-p", "ymodem", dir_ / "a"}, 1, "is a directory"},
      {{"-p", "zmodem", dir_ / "a/back\\slash.bin"}, 1, "holds a backslash"},
      {{"-p", "zmodem", dir_ / "a/huge.bin"}, 1, "files of 2 GiB or more cannot be sent"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"send", "--port", "/dev/nonexistent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = RunTalvex(args, seconds(10));
    EXPECT_EQ(result.exit_code, c.exit_code) << c.says << "\n" << result.Describe();
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.Describe();
    EXPECT_EQ(result.err.find("Can not open port"), std::string::npos) << "port opened for: " << c.says;
  }

  // A name with a space is sent, with a warning: a peer may cut it there.
  const Result spaced =
      RunTalvex({"send", "--port", "/dev/nonexistent", "-p", "ymodem", dir_ / "a/my file.bin"}, seconds(10));
  EXPECT_EQ(spaced.exit_code, 1) << spaced.Describe();
  EXPECT_NE(spaced.err.find("warning: 'my file.bin' holds a space"), std::string::npos) << spaced.Describe();
  EXPECT_NE(spaced.err.find("Can not open port /dev/nonexistent."), std::string::npos) << spaced.Describe();
}

TEST_F(TalvexCommandTest, AMissingPortShowsTheControlsSentence) {
  dir_.Write("data.bin", RandomBytes(64, 7));
  for (const char* command : {"send", "receive"}) {
    std::vector<std::string> args = {command, "-p", "ymodem", "--port", "/dev/nonexistent", "-d", dir_.path()};
    if (std::string(command) == "send") args.push_back("data.bin");
    const Result result = RunTalvex(args, seconds(10));
    EXPECT_EQ(result.exit_code, 1) << result.Describe();
    EXPECT_NE(result.err.find("Can not open port /dev/nonexistent.\n"), std::string::npos) << result.Describe();
    EXPECT_NE(result.err.find("Transfer not started"), std::string::npos) << result.Describe();
  }
}

// Two commands on the two ends of a virtual cable: what a user does with
// two machines. The peer gets the base name of a file sent by path, and an
// XModem download lands where NAME points.
TEST_F(TalvexCommandTest, SendAndReceiveBetweenTwoCommands) {
  struct Case {
    const char* protocol;
    std::vector<std::string> sources;       // under dir_/some/where
    std::vector<std::string> receive_args;  // after the port
    std::vector<std::string> expected;      // under dir_/in, same order as sources
  };
  const Case cases[] = {
      {"ymodem", {"report.pdf", "Notes.TXT"}, {"-d", "in"}, {"report.pdf", "Notes.TXT"}},
      {"xmodem-crc", {"image.bin"}, {"in/copy.bin"}, {"copy.bin"}},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    fs::remove_all(dir_ / "some");
    fs::remove_all(dir_ / "in");
    fs::create_directories(dir_ / "some/where");
    fs::create_directories(dir_ / "in");
    std::vector<std::string> send_args = {"send", "-p", c.protocol, "--port", "", "-b", "115200"};
    std::vector<std::vector<uint8_t>> contents;
    for (const auto& name : c.sources) {
      contents.push_back(RandomBytes(3000 + seed, seed));
      ++seed;
      dir_.Write("some/where/" + name, contents.back());
      send_args.push_back(dir_ / ("some/where/" + name));
    }
    platform::NullModemCable cable;
    send_args[4] = cable.EndA();
    std::vector<std::string> receive_args = {"receive", "-p", c.protocol, "--port", cable.EndB()};
    for (const auto& arg : c.receive_args) receive_args.push_back(arg.rfind("in", 0) == 0 ? dir_ / arg : arg);

    // The sender waits for the receiver's start request, so it goes first:
    // its end is then open when the request arrives.
    Talvex sender(send_args);
    ASSERT_TRUE(
        sender.WaitFor([](const Result& r) { return r.err.find("Sending") != std::string::npos; }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(200));
    Talvex receiver(receive_args);
    const Result& received = receiver.Wait(seconds(60));
    const Result& sent = sender.Wait(seconds(60));
    EXPECT_EQ(sent.exit_code, 0) << sent.Describe();
    EXPECT_EQ(received.exit_code, 0) << received.Describe();
    EXPECT_NE(sent.out.find("Transfer finished: " + std::to_string(c.sources.size()) + " file"), std::string::npos)
        << sent.Describe();
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(dir_.Read("in/" + c.expected[i]), contents[i]) << c.expected[i];
    }
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir_ / "in"), fs::directory_iterator())), c.expected.size());
  }
}

// --- saved settings ------------------------------------------------------------

TEST_F(TalvexCommandTest, SettingsSaveLoadAndSaveAgainAlike) {
  dir_.Write("data.bin", RandomBytes(64, 8));
  const std::string first = dir_ / "first.conf";
  const Result saved = RunTalvex({"send",        "-p", "ymodem-g",  "--port",   "/dev/nonexistent", "-b", "19200",
                                  "--data-bits", "7",  "--parity",  "even",     "--stop-bits",      "2",  "--flow",
                                  "xonxoff",     "-d", dir_.path(), "data.bin", "--save-settings",  first},
                                 seconds(10));
  EXPECT_EQ(saved.exit_code, 1) << saved.Describe();  // no such port, but the settings were written first

  std::vector<std::string> keys;
  auto values = ReadSettings(first, &keys);
  const std::vector<std::string> expected_keys = {"BaudRate",    "DataBits", "FlowControl", "InputQ",   "OutputQ",
                                                  "Parity",      "Port",     "StopBit",     "XferMode", "XferProtocol",
                                                  "XferWorkDir", "XonChar",  "XoffChar"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(values["BaudRate"], "19200");
  EXPECT_EQ(values["DataBits"], "3");
  EXPECT_EQ(values["Parity"], "2");
  EXPECT_EQ(values["StopBit"], "2");
  EXPECT_EQ(values["FlowControl"], "1");
  EXPECT_EQ(values["Port"], "/dev/nonexistent");
  EXPECT_EQ(values["XferProtocol"], "4");
  EXPECT_EQ(values["XferMode"], "0");
  EXPECT_EQ(values["XferWorkDir"], dir_.path());

  // Loaded settings stand in for the options: the same port and rate with
  // none given, and the same file saved again.
  const std::string second = dir_ / "second.conf";
  const Result loaded =
      RunTalvex({"send", "-p", "ymodem-g", "--settings", first, "--save-settings", second, "data.bin"}, seconds(10));
  EXPECT_EQ(loaded.exit_code, 1) << loaded.Describe();
  EXPECT_NE(loaded.err.find("on /dev/nonexistent at 19200 baud"), std::string::npos) << loaded.Describe();
  EXPECT_NE(loaded.err.find("Can not open port /dev/nonexistent."), std::string::npos) << loaded.Describe();
  EXPECT_EQ(Slurp(second), Slurp(first));

  // An option given with --settings wins over the saved value.
  const std::string third = dir_ / "third.conf";
  RunTalvex({"send", "-p", "ymodem-g", "--settings", first, "-b", "57600", "--save-settings", third, "data.bin"},
            seconds(10));
  EXPECT_EQ(ReadSettings(third)["BaudRate"], "57600");
  EXPECT_EQ(ReadSettings(third)["Parity"], "2");

  // A settings file the control cannot take is refused, naming the file.
  std::ofstream(dir_ / "bad.conf") << "XonChar=300\n";
  const Result bad =
      RunTalvex({"send", "-p", "ymodem", "--settings", dir_ / "bad.conf", "-d", dir_.path(), "data.bin"}, seconds(10));
  EXPECT_EQ(bad.exit_code, 1) << bad.Describe();
  EXPECT_NE(bad.err.find("bad.conf"), std::string::npos) << bad.Describe();
}

// --- receive with nobody on the line ---------------------------------------------

TEST_F(TalvexCommandTest, ReceiveWithNoPeerTimesOut) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // The XModem receiver asks six times, five seconds apart, then gives up.
  const Result result =
      RunTalvex({"receive", "-p", "xmodem-crc", "--port", name, "-d", dir_.path(), "image.bin"}, seconds(60));
  close(slave);
  close(master);
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  EXPECT_EQ(CountOf(result.err, "No response (timeout), try again...\n"), 5u) << result.Describe();
  EXPECT_EQ(CountOf(result.err, "Too many errors, action terminated.\n"), 1u) << result.Describe();
  EXPECT_NE(result.err.find("Transfer aborted."), std::string::npos) << result.Describe();
  EXPECT_GT(result.seconds, 25.0);
}

// --- loopback ----------------------------------------------------------------------

class LoopbackTest : public TalvexCommandTest {
 protected:
  /// Files of awkward sizes around the block sizes, none ending in SUB.
  std::vector<std::string> WriteSources() {
    std::vector<std::string> paths;
    fs::create_directories(dir_ / "src");
    uint32_t seed = 11;
    for (size_t size : {1, 129, 1024, 1500, 9000}) {
      const std::string name = "src/f" + std::to_string(size) + ".bin";
      dir_.Write(name, RandomBytes(size, seed++));
      paths.push_back(dir_ / name);
    }
    return paths;
  }
};

// Every protocol, given files: the copies kept with --keep are checked here
// as well, so a summary that says "identical" is held to it.
class LoopbackProtocolTest : public LoopbackTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoopbackProtocolTest, BringsBackIdenticalCopies) {
  const std::string protocol = GetParam();
  const auto sources = WriteSources();
  std::vector<std::string> args = {"loopback", "-p", protocol, "--keep", dir_ / "kept"};
  args.insert(args.end(), sources.begin(), sources.end());
  const Result result = RunTalvex(args, seconds(120));
  if (result.out.find("not available in this build") != std::string::npos) {
    EXPECT_EQ(result.exit_code, 1) << result.Describe();
    GTEST_SKIP() << protocol << " is not built yet";
  }
  ASSERT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_NE(result.out.find(protocol + " "), std::string::npos) << result.Describe();
  EXPECT_NE(result.out.find(" 5 files"), std::string::npos) << result.Describe();
  EXPECT_NE(result.out.find("  identical"), std::string::npos) << result.Describe();
  for (const auto& source : sources) {
    const std::string name = fs::path(source).filename().string();
    EXPECT_EQ(Slurp(dir_ / ("kept/" + protocol + "/" + name)), Slurp(source)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryProtocol, LoopbackProtocolTest,
                         ::testing::Values("xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem",
                                           "kermit"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST_F(LoopbackTest, SampleSetWithEveryBuiltProtocol) {
  const Result result = RunTalvex({"loopback", "--keep", dir_ / "kept"}, seconds(180), {{"TMPDIR", dir_.path()}});
  ASSERT_EQ(result.exit_code, 0) << result.Describe();
  size_t identical = 0;
  for (const char* protocol : {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit"}) {
    const auto at = result.out.find(std::string(protocol) + " ");
    ASSERT_NE(at, std::string::npos) << protocol << result.Describe();
    const std::string line = result.out.substr(at, result.out.find('\n', at) - at);
    const bool ok = line.find("  identical") != std::string::npos;
    EXPECT_TRUE(ok || line.find("not available in this build") != std::string::npos) << line;
    identical += ok;
  }
  EXPECT_GE(identical, 5u) << result.Describe();  // the XModem and YModem family at least
  EXPECT_NE(result.out.find("Loopback passed"), std::string::npos) << result.Describe();

  // The kept copies match the kept samples, and the scratch directory is gone.
  for (const auto& entry : fs::directory_iterator(dir_ / "kept/xmodem-crc")) {
    EXPECT_EQ(Slurp(entry.path()), Slurp(dir_ / ("kept/samples/" + entry.path().filename().string())));
  }
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("talvex-loopback-", 0), std::string::npos) << entry.path();
  }
}

// On a terminal the file's progress is one line redrawn in place; in a log
// (every other test's stderr is a pipe) there is no such redraw.
TEST_F(LoopbackTest, ProgressIsRedrawnOnATerminalOnly) {
  dir_.Write("p.bin", RandomBytes(30000, 5));
  const std::vector<std::string> args = {"loopback", "-p", "xmodem-1k", "--line-baud", "115200", dir_ / "p.bin"};
  Talvex on_terminal(args, {}, true);
  const Result& shown = on_terminal.Wait(seconds(60));
  ASSERT_EQ(shown.exit_code, 0) << shown.Describe();
  EXPECT_GE(CountOf(shown.err, "\rxmodem-1k  p.bin  ["), 3u) << shown.Describe();
  EXPECT_NE(shown.err.find("of 29.3 KiB"), std::string::npos) << shown.Describe();
  EXPECT_NE(shown.err.find(" left"), std::string::npos) << shown.Describe();

  const Result logged = RunTalvex(args, seconds(60));
  ASSERT_EQ(logged.exit_code, 0) << logged.Describe();
  EXPECT_EQ(logged.err.find('\r'), std::string::npos) << logged.Describe();
}

// XModem cannot tell a file's own trailing SUB bytes from its padding; the
// demo must say so rather than call the shortened copy identical.
TEST_F(LoopbackTest, ACopyThatCameBackShorterIsNotIdentical) {
  std::vector<uint8_t> bytes = RandomBytes(200, 21);
  bytes.insert(bytes.end(), {26, 26, 26});
  dir_.Write("ends-in-sub.bin", bytes);
  const Result result = RunTalvex({"loopback", "-p", "xmodem-crc", dir_ / "ends-in-sub.bin"}, seconds(60));
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  EXPECT_NE(result.out.find("NOT identical"), std::string::npos) << result.Describe();
  EXPECT_NE(result.out.find("the copy has 200 of 203 bytes"), std::string::npos) << result.Describe();
  EXPECT_NE(result.err.find("Loopback failed: xmodem-crc."), std::string::npos) << result.Describe();
}

TEST_F(LoopbackTest, CtrlCStopsTheTransferAndExitsWith130) {
  dir_.Write("large.bin", RandomBytes(200 * 1024, 31));
  // 9600 baud: 960 bytes a second, far longer than the test waits.
  Talvex talvex({"loopback", "-v", "-p", "ymodem", "--line-baud", "9600", dir_ / "large.bin"},
                {{"TMPDIR", dir_.path()}});
  // Well into the transfer: blocks have gone through.
  ASSERT_TRUE(
      talvex.WaitFor([](const Result& r) { return CountOf(r.err, "receiver: event OneBlockDone") >= 3; }, seconds(20)))
      << talvex.result().Describe();
  ASSERT_EQ(kill(talvex.pid(), SIGINT), 0);
  const Result& result = talvex.Wait(seconds(20));
  EXPECT_EQ(result.exit_code, 130) << result.Describe();
  EXPECT_LT(result.seconds, 15.0) << result.Describe();
  EXPECT_NE(result.err.find("Stopping"), std::string::npos) << result.Describe();
  EXPECT_NE(result.out.find("stopped"), std::string::npos) << result.Describe();
  // Nothing of it is left: no process in its group, no scratch directory.
  EXPECT_EQ(kill(-talvex.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("talvex-loopback-", 0), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace talvex
