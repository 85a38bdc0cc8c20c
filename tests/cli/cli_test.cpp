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
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/fakes/peer_process.h"
#include "tests/fakes/pty_pair.h"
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
/// process group of its own. With `line`, stdin and stdout are that device
/// instead, as a terminal program hands its line to a transfer command;
/// `program` runs another program (socat, sh) in the command's place.
class Talvex {
 public:
  explicit Talvex(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  bool stderr_on_terminal = false, const std::string& line = {}, const std::string& program = {}) {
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
    if (line.empty()) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, line.c_str(), O_RDWR | O_NOCTTY, 0);
      posix_spawn_file_actions_adddup2(&actions, 0, 1);
    }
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

    args.insert(args.begin(), program.empty() ? Binary() : program);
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
      {{}, "a command is needed: send, receive, loopback or ports"},
      {{"transmit"}, "transmit"},
      {{"send", "-p", "zmodem2", "a.bin"}, "unknown protocol 'zmodem2'; use one of xmodem, xmodem-crc, xmodem-1k"},
      {{"loopback", "-p", "y-modem"}, "unknown protocol 'y-modem'"},
      {{"send", "a.bin"}, "send needs a protocol: add -p with one of"},
      {{"receive", "-d", "."}, "receive needs a port"},
      {{"send", "-p", "ymodem", "--stop-bits", "1.5", "a.bin"}, "1.5 stop bits go with 5 data bits only, not with 8"},
      {{"receive", "--data-bits", "7", "--stop-bits", "1.5", "--stdio"}, "not with 7"},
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
      // No port given is no reason to wait on COM1.
      {{"send", "-p", "ymodem", "a.bin"}, "send needs a port: give --port with a device ('talvex ports' lists them)"},
      {{"receive", "-p", "zmodem"}, "receive needs a port"},
      {{"receive", "-p", "zmodem", "--stdio", "--port", "/dev/ttyS0"}, "--stdio and --port exclude each other"},
      {{"receive", "-p", "zmodem", "--collision", "keep"}, "use one of backup, rename, overwrite, skip"},
      {{"send", "-p", "ymodem", "--pacing", "slow", "a.bin"}, "use one of event, fixed"},
      {{"send", "-p", "ymodem", "--block-size", "512", "a.bin"}, "use one of 1024, 128"},
      {{"send", "-p", "zmodem", "--zmodem-subpacket", "16384", "a.bin"}, "use one of 8192, 4096, 2048, 1024"},
      {{"receive", "-p", "zmodem", "--zmodem-buffer", "65536"}, "use 0 for a continuous stream or a length"},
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
      // The library's pacing and escapes on the receiving end.
      {"zmodem", {"a.bin"}, {"-d", "in", "--pacing", "fixed", "--escape-controls"}, {"a.bin"}},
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
}

// People write settings files too: the readable values load as the saved
// codes do, and a value that cannot be used names its line, the key, the
// value and what the key takes, before any port is opened.
TEST_F(TalvexCommandTest, SettingsFilesTakeReadableValuesAndNameTheBadLine) {
  dir_.Write("data.bin", RandomBytes(64, 8));
  std::ofstream(dir_ / "readable.conf") << "# written by hand\nPort=/dev/nonexistent\nDataBits=7\nParity=even\n"
                                           "StopBits=2\nFlowControl=xonxoff\nXferProtocol=zmodem\n";
  const std::string saved = dir_ / "saved.conf";
  const Result readable =
      RunTalvex({"send", "--settings", dir_ / "readable.conf", "--save-settings", saved, "-d", dir_.path(), "data.bin"},
                seconds(10));
  EXPECT_EQ(readable.exit_code, 1) << readable.Describe();  // no such port
  EXPECT_NE(readable.err.find("Sending data.bin with zmodem on /dev/nonexistent"), std::string::npos)
      << readable.Describe();
  auto values = ReadSettings(saved);
  EXPECT_EQ(values["DataBits"], "3");
  EXPECT_EQ(values["Parity"], "2");
  EXPECT_EQ(values["StopBit"], "2");
  EXPECT_EQ(values["FlowControl"], "1");
  EXPECT_EQ(values["XferProtocol"], "5");

  struct Case {
    std::string line;
    std::string says;
  };
  const Case cases[] = {
      {"XonChar=300", "bad.conf:3: XonChar=300 cannot be used; XonChar takes a character code from 0 to 255"},
      {"DataBits=12", "bad.conf:3: DataBits=12 cannot be used; DataBits takes 5, 6, 7 or 8"},
      {"XferProtocol=zmodem2", "bad.conf:3: XferProtocol=zmodem2 cannot be used; XferProtocol takes xmodem, "},
      {"StopBits=3", "bad.conf:3: StopBits=3 cannot be used; StopBits takes 1, 1.5 or 2"},
      {"Parity=ood", "bad.conf:3: Parity=ood cannot be used; Parity takes none, odd, even, mark or space"},
      {"StopBits=1.5", "1.5 stop bits go with 5 data bits only, not with 8"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "bad.conf") << "# saved by hand\nBaudRate=9600\n" << c.line << "\n";
    const Result bad = RunTalvex({"send", "-p", "ymodem", "--port", "/dev/nonexistent", "--settings", dir_ / "bad.conf",
                                  "-d", dir_.path(), "data.bin"},
                                 seconds(10));
    EXPECT_EQ(bad.exit_code, 2) << c.line << bad.Describe();
    EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.Describe();
    EXPECT_EQ(bad.err.find("Can not open port"), std::string::npos) << bad.Describe();
  }
}

// Everything a settings file holds counts, the protocol and the port
// included; what it lacks is asked for as a usage error.
TEST_F(TalvexCommandTest, SettingsSupplyTheProtocolAndThePort) {
  dir_.Write("data.bin", RandomBytes(64, 8));
  std::ofstream(dir_ / "full.conf") << "Port=/dev/nonexistent\nXferProtocol=5\nBaudRate=57600\n";
  const Result full = RunTalvex({"send", "--settings", dir_ / "full.conf", "-d", dir_.path(), "data.bin"}, seconds(10));
  EXPECT_EQ(full.exit_code, 1) << full.Describe();
  EXPECT_NE(full.err.find("Sending data.bin with zmodem on /dev/nonexistent at 57600 baud."), std::string::npos)
      << full.Describe();
  EXPECT_NE(full.err.find("Can not open port /dev/nonexistent.\n  no such device\n"), std::string::npos)
      << full.Describe();

  std::ofstream(dir_ / "portless.conf") << "XferProtocol=3\n";
  const Result portless =
      RunTalvex({"send", "--settings", dir_ / "portless.conf", "-d", dir_.path(), "data.bin"}, seconds(10));
  EXPECT_EQ(portless.exit_code, 2) << portless.Describe();
  EXPECT_NE(portless.err.find("send needs a port"), std::string::npos) << portless.Describe();

  // Loopback runs just the protocol the settings name.
  const Result loop = RunTalvex({"loopback", "--settings", dir_ / "portless.conf", dir_ / "data.bin"}, seconds(60));
  EXPECT_EQ(loop.exit_code, 0) << loop.Describe();
  EXPECT_NE(loop.out.find("ymodem "), std::string::npos) << loop.Describe();
  EXPECT_EQ(CountOf(loop.out, "identical"), 2u) << loop.Describe();  // its line and the verdict
  EXPECT_EQ(loop.out.find("xmodem"), std::string::npos) << loop.Describe();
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

// The command's ZModem receiver leaves control characters plain unless
// asked, as rz does, and announces an 8 KiB window unless asked for a
// stream. Its first header says so (buffer length low byte first, then the
// flags).
TEST_F(TalvexCommandTest, TheZModemReceiversFirstHeaderCarriesTheCommandsChoices) {
  struct Case {
    std::vector<std::string> args;
    std::string header;  // after ZDLE 'B': type, buffer length, flags
  };
  const Case cases[] = {
      {{}, "0100200027"},
      {{"--escape-controls"}, "0100200067"},
      {{"--zmodem-buffer", "0"}, "0100000027"},
  };
  for (const auto& c : cases) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::vector<std::string> args = {"receive", "-p", "zmodem", "--port", name, "-d", dir_.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Talvex receiver(args);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    size_t at = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
      at = line.find(std::string{'\x18', 'B'});
      if (at != std::string::npos && line.size() >= at + 2 + c.header.size()) break;
      pollfd fd = {master, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) line.append(buffer, size_t(n));
    }
    close(slave);
    close(master);
    ASSERT_NE(at, std::string::npos) << "no hex header in " << line.size() << " bytes";
    EXPECT_EQ(line.substr(at + 2, c.header.size()), c.header) << c.args.size();
  }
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

  // The kept copies match the kept samples, and the scratch directory is
  // gone. The sample that ends in SUB goes through XModem too, and what
  // XModem does to it is said rather than hidden.
  EXPECT_EQ(CountOf(result.out,
                    "sub-tail.bin: removed 5 trailing 0x1A bytes as XModem padding; YModem and ZModem "
                    "keep exact lengths"),
            3u)
      << result.Describe();
  for (const auto& entry : fs::directory_iterator(dir_ / "kept/xmodem-crc")) {
    std::string sample = Slurp(dir_ / ("kept/samples/" + entry.path().filename().string()));
    if (entry.path().filename() == "sub-tail.bin") sample.resize(sample.size() - 5);
    EXPECT_EQ(Slurp(entry.path()), sample) << entry.path();
  }
  EXPECT_TRUE(fs::exists(dir_ / "kept/xmodem/sub-tail.bin"));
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

// One empty file must not cost the rest of a batch.
TEST_F(LoopbackTest, AnEmptyFileInABatchIsLeftOutWithAWarning) {
  const auto sources = WriteSources();
  dir_.Write("src/empty.bin", {});
  std::vector<std::string> args = {"loopback", "-p", "ymodem", dir_ / "src/empty.bin"};
  args.insert(args.end(), sources.begin(), sources.end());
  const Result result = RunTalvex(args, seconds(60));
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_NE(
      result.err.find("warning: '" + (dir_ / "src/empty.bin") + "' is empty and is not sent; the other files are"),
      std::string::npos)
      << result.Describe();
  EXPECT_NE(result.out.find(" 5 files"), std::string::npos) << result.Describe();

  const Result alone = RunTalvex({"loopback", "-p", "ymodem", dir_ / "src/empty.bin", dir_ / "src/empty.bin"});
  EXPECT_EQ(alone.exit_code, 1) << alone.Describe();
  EXPECT_NE(alone.err.find("every file given is empty"), std::string::npos) << alone.Describe();
}

TEST_F(LoopbackTest, CtrlCStopsTheTransferAndExitsWith130) {
  dir_.Write("large.bin", RandomBytes(200 * 1024, 31));
  // 9600 baud: 960 bytes a second, far longer than the test waits.
  Talvex talvex({"loopback", "-vv", "-p", "ymodem", "--line-baud", "9600", dir_ / "large.bin"},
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

// --- the line: --stdio, the port as it was found, a line that goes away ------------

/// Termios of a device, read through a descriptor of our own.
termios SettingsOf(const std::string& path) {
  termios tio{};
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  return tio;
}

/// Makes a device a slow cooked terminal, as a login line would be.
void MakeCooked(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfsetispeed(&tio, B4800);
  cfsetospeed(&tio, B4800);
  tio.c_lflag |= ICANON | ECHO | ISIG;
  tio.c_iflag |= ICRNL;
  tio.c_oflag |= OPOST;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  close(fd);
}

void ExpectSameSettings(const termios& before, const termios& after) {
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

class LinePeerTest : public TalvexCommandTest {
 protected:
  /// A real peer on one end of a cable: lrzsz takes the line as its stdin
  /// and stdout, and its last bytes wait for a drain like a real port's.
  std::unique_ptr<testing::PeerProcess> StartPeer(const std::string& program, std::vector<std::string> args,
                                                  const std::string& tty, const std::string& cwd) {
    testing::PeerOptions options;
    options.program = program;
    options.args = std::move(args);
    options.tty = tty;
    options.cwd = cwd;
    options.log_path = dir_ / "peer.log";
    options.drain_shim = true;
    options.limit = seconds(60);
    auto peer = std::make_unique<testing::PeerProcess>(options);
    std::string error;
    EXPECT_TRUE(peer->Start(&error)) << error;
    return peer;
  }
};

// A receiver started before the command has asked for the first block
// already: that request is kept through the opening of the port, so the
// transfer starts at once instead of when rx asks again, ten seconds on.
TEST_F(LinePeerTest, AReceiverThatAskedBeforeTheOpenIsAnsweredAtOnce) {
  TALVEX_FIND_PEER(rx, "rx");
  fs::create_directories(dir_ / "theirs");
  const auto content = RandomBytes(4096, 43);
  dir_.Write("early.bin", content);
  platform::NullModemCable cable;
  auto peer = StartPeer(rx, {"-c", "early.bin"}, cable.EndA(), dir_ / "theirs");
  std::this_thread::sleep_for(milliseconds(1500));  // rx has sent its first "C"
  Talvex talvex({"send", "--port", cable.EndB(), "-p", "xmodem-1k", dir_ / "early.bin"});
  const Result& result = talvex.Wait(seconds(60));
  const testing::PeerExit peer_exit = peer->Wait(seconds(20));
  ASSERT_EQ(result.exit_code, 0) << result.Describe() << peer->Log();
  EXPECT_TRUE(peer_exit.Succeeded()) << peer_exit.Describe() << peer->Log();
  EXPECT_EQ(dir_.Read("theirs/early.bin"), content);
  // Without the kept request the command waited 13.5 s here for rx to ask
  // again; with it, about 1 s (7.8 s once, beside other tests on a loaded
  // machine, so it runs alone).
  EXPECT_LT(result.seconds, 10.0) << result.Describe();
}

// A terminal program hands talvex its line as stdin and stdout: the
// transfer works both ways against lrzsz, nothing but the protocol reaches
// stdout, and the line's settings are the caller's again afterwards.
TEST_F(LinePeerTest, StdioOnATerminalAgainstLrzsz) {
  TALVEX_FIND_PEER(sb, "sb");
  TALVEX_FIND_PEER(rb, "rb");
  fs::create_directories(dir_ / "ours");
  fs::create_directories(dir_ / "theirs");
  const auto theirs = RandomBytes(20000, 41);
  const auto ours = RandomBytes(15000, 42);
  dir_.Write("theirs/from-peer.bin", theirs);
  dir_.Write("ours/to-peer.bin", ours);

  for (const bool receiving : {true, false}) {
    SCOPED_TRACE(receiving ? "talvex receive --stdio" : "talvex send --stdio");
    platform::NullModemCable cable;
    MakeCooked(cable.EndB());
    const termios before = SettingsOf(cable.EndB());
    std::unique_ptr<testing::PeerProcess> peer;
    std::unique_ptr<Talvex> talvex;
    if (receiving) {
      peer = StartPeer(sb, {"from-peer.bin"}, cable.EndA(), dir_ / "theirs");
      talvex =
          std::make_unique<Talvex>(std::vector<std::string>{"receive", "--stdio", "-p", "ymodem", "-d", dir_ / "ours"},
                                   std::map<std::string, std::string>{}, false, cable.EndB());
    } else {
      talvex = std::make_unique<Talvex>(
          std::vector<std::string>{"send", "--stdio", "-p", "ymodem", dir_ / "ours/to-peer.bin"},
          std::map<std::string, std::string>{}, false, cable.EndB());
      std::this_thread::sleep_for(milliseconds(300));
      peer = StartPeer(rb, {}, cable.EndA(), dir_ / "theirs");
    }
    const Result& result = talvex->Wait(seconds(60));
    const testing::PeerExit peer_exit = peer->Wait(seconds(20));
    EXPECT_EQ(result.exit_code, 0) << result.Describe() << peer->Log();
    EXPECT_TRUE(peer_exit.Succeeded()) << peer_exit.Describe() << peer->Log();
    EXPECT_NE(result.err.find("Transfer finished: 1 file"), std::string::npos) << result.Describe();
    if (receiving) {
      EXPECT_EQ(dir_.Read("ours/from-peer.bin"), theirs);
    } else {
      EXPECT_EQ(dir_.Read("theirs/to-peer.bin"), ours);
    }
    ExpectSameSettings(before, SettingsOf(cable.EndB()));
  }
}

// Pipes and sockets, as socat, ssh and inetd hand them over.
TEST_F(LinePeerTest, StdioThroughSocatPipesAndSockets) {
  TALVEX_FIND_PEER(sb, "sb");
  TALVEX_FIND_PEER(socat, "socat");
  const auto data = RandomBytes(30000, 43);
  dir_.Write("piped.bin", data);
  for (const char* kind : {",pipes", ""}) {
    SCOPED_TRACE(*kind ? "pipes" : "socket pair");
    fs::remove_all(dir_ / "in");
    fs::create_directories(dir_ / "in");
    const std::string peer = "EXEC:" + sb + " -q " + (dir_ / "piped.bin") + kind;
    const std::string ours = "EXEC:" + Binary() + " receive --stdio -p ymodem -d " + (dir_ / "in") + kind;
    Talvex run({"-T", "60", peer, ours}, {}, false, {}, socat);
    const Result& result = run.Wait(seconds(60));
    EXPECT_FALSE(result.timed_out) << result.Describe();
    EXPECT_NE(result.err.find("Transfer finished: 1 file"), std::string::npos) << result.Describe();
    EXPECT_EQ(dir_.Read("in/piped.bin"), data) << result.Describe();
  }
}

TEST_F(TalvexCommandTest, StdioRefusesWhatIsNoLineBeforeSendingAnything) {
  dir_.Write("data.bin", RandomBytes(100, 44));
  struct Case {
    std::string redirect;
    std::string says;
  };
  // Standard input is /dev/null unless a pipe feeds it.
  const Case cases[] = {
      {"< " + (dir_ / "data.bin"), "--stdio: standard input is a file, not a line"},
      {"<&-", "--stdio: standard input is closed"},
      {"", "--stdio: standard input is neither a terminal, a pipe nor a socket"},
      {">&-", "--stdio: standard output is closed"},
      {"> " + (dir_ / "out.txt"), "--stdio: standard output is a file, not a line"},
  };
  for (const auto& c : cases) {
    const std::string feed = c.redirect.rfind(">", 0) == 0 ? "true | " : "";
    const std::string command = feed + Binary() + " send --stdio -p ymodem " + (dir_ / "data.bin") + " " + c.redirect;
    Talvex run({"-c", command}, {}, false, {}, "/bin/sh");
    const Result& result = run.Wait(seconds(10));
    EXPECT_EQ(result.exit_code, 1) << c.redirect << result.Describe();
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.Describe();
    EXPECT_EQ(result.err.find("Sending"), std::string::npos) << result.Describe();
  }
  EXPECT_EQ(fs::file_size(dir_ / "out.txt"), 0u);
}

// Ctrl-C and a run that ends in a refusal both leave the port as found.
TEST_F(TalvexCommandTest, ThePortIsLeftAsItWasFound) {
  testing::PtyPair pty;
  MakeCooked(pty.SlavePath());
  const termios before = SettingsOf(pty.SlavePath());
  Talvex talvex({"receive", "-p", "xmodem-crc", "-b", "115200", "--port", pty.SlavePath(), "-d", dir_.path(), "x.bin"});
  ASSERT_EQ(pty.Receive(1, milliseconds(10000)), std::vector<uint8_t>{'C'}) << talvex.result().Describe();
  const termios during = SettingsOf(pty.SlavePath());
  EXPECT_EQ(cfgetospeed(&during), speed_t(B115200));
  EXPECT_FALSE(during.c_lflag & ICANON);
  ASSERT_EQ(kill(talvex.pid(), SIGINT), 0);
  const Result& result = talvex.Wait(seconds(20));
  EXPECT_EQ(result.exit_code, 130) << result.Describe();
  ExpectSameSettings(before, SettingsOf(pty.SlavePath()));

  const Result refused = RunTalvex(
      {"receive", "-p", "xmodem-crc", "--data-bits", "7", "--port", pty.SlavePath(), "-d", dir_.path(), "x.bin"},
      seconds(10));
  EXPECT_EQ(refused.exit_code, 1) << refused.Describe();
  ExpectSameSettings(before, SettingsOf(pty.SlavePath()));
}

// A stop in the first milliseconds, as timeout(1) sends it: one signal to
// the command and one to its process group, so the second ends the process
// at once. The port is put back all the same, whenever the stop lands.
TEST_F(TalvexCommandTest, AnEarlyDoubleStopLeavesThePortAsFound) {
  testing::PtyPair pty;
  MakeCooked(pty.SlavePath());
  const termios before = SettingsOf(pty.SlavePath());
  for (const int delay_ms : {5, 10, 20, 40, 80, 200}) {
    SCOPED_TRACE("stop after " + std::to_string(delay_ms) + " ms");
    Talvex talvex({"receive", "-p", "ymodem", "-b", "115200", "--port", pty.SlavePath(), "-d", dir_.path()});
    std::this_thread::sleep_for(milliseconds(delay_ms));
    kill(talvex.pid(), SIGINT);
    kill(-talvex.pid(), SIGINT);
    const Result& result = talvex.Wait(seconds(20));
    EXPECT_TRUE(result.exit_code == 130 || result.term_signal == SIGINT) << result.Describe();
    ExpectSameSettings(before, SettingsOf(pty.SlavePath()));
  }
}

// The far end closed mid-transfer: over at once, and the message says why.
TEST_F(TalvexCommandTest, AFarEndThatClosesEndsTheTransferAtOnce) {
  testing::PtyPair pty;
  Talvex talvex({"receive", "-p", "ymodem", "--port", pty.SlavePath(), "-d", dir_.path()});
  ASSERT_EQ(pty.Receive(1, milliseconds(10000)), std::vector<uint8_t>{'C'}) << talvex.result().Describe();
  pty.CloseMaster();
  const auto closed = std::chrono::steady_clock::now();
  const Result& result = talvex.Wait(seconds(40));
  const double seconds_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  EXPECT_LT(seconds_after, 3.0) << result.Describe();
  EXPECT_NE(result.err.find("The line went away (" + pty.SlavePath() + ": "), std::string::npos) << result.Describe();
  EXPECT_EQ(result.err.find("No response (timeout)"), std::string::npos) << result.Describe();
}

// Each failure names the system's reason after the control's own sentence.
TEST_F(TalvexCommandTest, FailuresNameTheReasonTheSystemGave) {
  testing::PtyPair busy;
  const int lock_fd = open(busy.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  testing::PtyPair pty;
  dir_.Write("plain.txt", {1});
  struct Case {
    std::vector<std::string> line;
    std::string says;
  };
  const Case cases[] = {
      {{"--port", "/dev/talvex-no-such-device"}, "Can not open port /dev/talvex-no-such-device.\n  no such device\n"},
      {{"--port", busy.SlavePath()},
       "Can not open port " + busy.SlavePath() + ".\n  device busy (another program has it open)\n"},
      {{"--port", dir_ / "plain.txt"}, ".\n  not a terminal, so not a serial device\n"},
      {{"--port", pty.SlavePath(), "--data-bits", "7"},
       "SetCommState() function failed.\n  the device refused 7 data bits\n"},
      {{"--port", pty.SlavePath(), "--parity", "even"},
       "SetCommState() function failed.\n  the device refused parity even\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"receive", "-p", "zmodem", "-d", dir_.path()};
    args.insert(args.end(), c.line.begin(), c.line.end());
    const Result result = RunTalvex(args, seconds(10));
    EXPECT_EQ(result.exit_code, 1) << result.Describe();
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.Describe();
  }
  close(lock_fd);
}

// --- no abort without a reason --------------------------------------------------------

// sx -k sends 1K blocks to a receiver that asked with "C": xmodem-crc takes
// them, as a receiver that asks for CRC does.
TEST_F(LinePeerTest, XModemCrcTakesTheOneKBlocksOfSxK) {
  TALVEX_FIND_PEER(sx, "sx");
  const auto data = RandomBytes(5000, 61);
  dir_.Write("k.bin", data);
  platform::NullModemCable cable;
  auto peer = StartPeer(sx, {"-k", "k.bin"}, cable.EndA(), dir_.path());
  std::this_thread::sleep_for(milliseconds(200));
  const Result result =
      RunTalvex({"receive", "-p", "xmodem-crc", "--port", cable.EndB(), dir_ / "copy.bin"}, seconds(90));
  peer->Kill();
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_EQ(Slurp(dir_ / "copy.bin"), std::string(data.begin(), data.end()));
}

// Every byte went out but the end of the file was never acknowledged: that
// is what the sender says, not "incomplete, 100 of 100 bytes".
TEST_F(TalvexCommandTest, AnUnacknowledgedEndOfFileIsSaidAsSuch) {
  dir_.Write("one.bin", RandomBytes(100, 62));
  testing::PtyPair pty;
  Talvex sender({"send", "-p", "xmodem-crc", "--port", pty.SlavePath(), dir_ / "one.bin"});
  ASSERT_TRUE(sender.WaitFor([](const Result& r) { return r.err.find("Sending") != std::string::npos; }, seconds(10)));
  std::this_thread::sleep_for(milliseconds(200));
  pty.Send({'C'});
  ASSERT_EQ(pty.Receive(133, milliseconds(5000)).size(), 133u)
      << sender.result().Describe();                                       // SOH, 1, 254, 128 bytes, CRC
  pty.Send({6});                                                           // ACK
  ASSERT_EQ(pty.Receive(1, milliseconds(5000)), std::vector<uint8_t>{4});  // EOT
  // ... and never answers it: the sender asks six times, 5 s apart.
  const Result& result = sender.Wait(seconds(40));
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  EXPECT_NE(result.err.find("one.bin: all 100 bytes went out, but the receiver never acknowledged the end of the file"),
            std::string::npos)
      << result.Describe();
  EXPECT_EQ(result.err.find("incomplete"), std::string::npos) << result.Describe();
}

// --- downloads never destroy what was there -------------------------------------------

class TwoCommandsTest : public TalvexCommandTest {
 protected:
  /// Starts a sender of `files` on one end of `cable`; it waits for the
  /// receiver's start request.
  std::unique_ptr<Talvex> StartSender(const platform::NullModemCable& cable, const char* protocol,
                                      const std::vector<std::string>& files) {
    std::vector<std::string> args = {"send", "-p", protocol, "--port", cable.EndA(), "-b", "115200"};
    args.insert(args.end(), files.begin(), files.end());
    auto sender = std::make_unique<Talvex>(args);
    EXPECT_TRUE(
        sender->WaitFor([](const Result& r) { return r.err.find("Sending") != std::string::npos; }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(200));
    return sender;
  }
  std::vector<std::string> Names(const std::string& sub) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / sub)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(TwoCommandsTest, AnExistingFileIsBackedUpByDefault) {
  fs::create_directories(dir_ / "in");
  fs::create_directories(dir_ / "out");
  const auto fresh = RandomBytes(5000, 51);
  const auto old = RandomBytes(700, 52);
  dir_.Write("out/report.pdf", fresh);
  dir_.Write("in/report.pdf", old);
  platform::NullModemCable cable;
  auto sender = StartSender(cable, "ymodem", {dir_ / "out/report.pdf"});
  const Result received = RunTalvex({"receive", "-p", "ymodem", "--port", cable.EndB(), "-d", dir_ / "in"});
  EXPECT_EQ(sender->Wait(seconds(30)).exit_code, 0);
  EXPECT_EQ(received.exit_code, 0) << received.Describe();
  EXPECT_EQ(dir_.Read("in/report.pdf"), fresh);
  EXPECT_EQ(dir_.Read("in/report.pdf.~1~"), old);
  EXPECT_EQ(Names("in"), (std::vector<std::string>{"report.pdf", "report.pdf.~1~"}));
  EXPECT_NE(received.err.find("the old report.pdf is now report.pdf.~1~"), std::string::npos) << received.Describe();
}

TEST_F(TwoCommandsTest, SkipRefusesAnXModemDownloadBeforeAnythingIsSent) {
  dir_.Write("kept.bin", {1, 2, 3});
  const Result result =
      RunTalvex({"receive", "-p", "xmodem-crc", "--collision", "skip", "--port", "/dev/nonexistent", dir_ / "kept.bin"},
                seconds(10));
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  EXPECT_NE(result.err.find("is already there and --collision skip keeps it"), std::string::npos) << result.Describe();
  EXPECT_EQ(result.err.find("Can not open port"), std::string::npos) << result.Describe();
  EXPECT_EQ(dir_.Read("kept.bin"), (std::vector<uint8_t>{1, 2, 3}));
}

// Ctrl-C in the middle of a receive over a file of the same name: the old
// file is as it was, and no fragment is left anywhere.
TEST_F(TwoCommandsTest, CtrlCMidReceiveLeavesTheOldFileIntact) {
  fs::create_directories(dir_ / "in");
  fs::create_directories(dir_ / "out");
  const auto old = RandomBytes(50000, 53);
  dir_.Write("in/large.bin", old);
  dir_.Write("out/large.bin", RandomBytes(200 * 1024, 54));
  for (const bool keep_partial : {false, true}) {
    SCOPED_TRACE(keep_partial ? "--keep-partial" : "removed");
    platform::NullModemCable cable(9600);  // 960 bytes a second: far longer than the test waits
    auto sender = StartSender(cable, "ymodem", {dir_ / "out/large.bin"});
    std::vector<std::string> args = {"receive", "-vv", "-p", "ymodem", "--port", cable.EndB(), "-d", dir_ / "in"};
    if (keep_partial) args.push_back("--keep-partial");
    Talvex receiver(args);
    ASSERT_TRUE(
        receiver.WaitFor([](const Result& r) { return CountOf(r.err, "event OneBlockDone") >= 3; }, seconds(30)))
        << receiver.result().Describe();
    ASSERT_EQ(kill(receiver.pid(), SIGINT), 0);
    const Result& result = receiver.Wait(seconds(20));
    EXPECT_EQ(result.exit_code, 130) << result.Describe();
    EXPECT_EQ(dir_.Read("in/large.bin"), old);
    if (keep_partial) {
      EXPECT_EQ(Names("in"), (std::vector<std::string>{"large.bin", "large.bin.part"}));
      EXPECT_GT(fs::file_size(dir_ / "in/large.bin.part"), 0u);
      EXPECT_NE(result.err.find("what arrived is kept as large.bin.part"), std::string::npos) << result.Describe();
      fs::remove(dir_ / "in/large.bin.part");
    } else {
      EXPECT_EQ(Names("in"), std::vector<std::string>{"large.bin"});
      EXPECT_NE(result.err.find("the unfinished copy was removed and the file already named large.bin is untouched"),
                std::string::npos)
          << result.Describe();
    }
  }
}

// XModem carries no length: trailing SUB bytes of a file's own are taken for
// padding, and the user is told every time. The receiver cannot tell the
// file's own SUB bytes from the padding, so it names the whole run it
// removed: 3 of the file's and 81 of padding in the last block.
TEST_F(TwoCommandsTest, XModemPaddingRemovedIsSaid) {
  fs::create_directories(dir_ / "out");
  std::vector<uint8_t> bytes = RandomBytes(300, 55);
  bytes.insert(bytes.end(), {26, 26, 26});
  dir_.Write("out/tail.bin", bytes);
  platform::NullModemCable cable;
  auto sender = StartSender(cable, "xmodem-crc", {dir_ / "out/tail.bin"});
  const Result received = RunTalvex({"receive", "-p", "xmodem-crc", "--port", cable.EndB(), dir_ / "copy.bin"});
  EXPECT_EQ(sender->Wait(seconds(30)).exit_code, 0);
  EXPECT_EQ(received.exit_code, 0) << received.Describe();
  EXPECT_EQ(dir_.Read("copy.bin"), std::vector<uint8_t>(bytes.begin(), bytes.end() - 3));
  EXPECT_NE(received.err.find(
                "copy.bin: removed 84 trailing 0x1A bytes as XModem padding; YModem and ZModem keep exact lengths"),
            std::string::npos)
      << received.Describe();
}

// A download the disk cannot take ends with the system's reason, and the
// file that was there before keeps every byte (it used to be left empty).
TEST_F(LinePeerTest, AFailedXModemDownloadLeavesTheOldFileAndSaysWhy) {
  TALVEX_FIND_PEER(sx, "sx");
  dir_.Write("big.bin", RandomBytes(8000, 63));
  const auto old = RandomBytes(500, 64);
  fs::create_directories(dir_ / "in");
  dir_.Write("in/big.bin", old);
  platform::NullModemCable cable;
  auto peer = StartPeer(sx, {"big.bin"}, cable.EndA(), dir_.path());
  std::this_thread::sleep_for(milliseconds(200));
  // A file size limit stands in for a full disk: writes past it fail.
  const std::string command = "trap '' XFSZ; ulimit -f 4; exec " + Binary() +
                              " receive -p xmodem-crc --collision overwrite --port " + cable.EndB() + " " +
                              (dir_ / "in/big.bin");
  Talvex run({"-c", command}, {}, false, {}, "/bin/sh");
  const Result& result = run.Wait(seconds(60));
  peer->Kill();
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  EXPECT_NE(result.err.find("Can not write file big.bin.\n  file too large\n"), std::string::npos) << result.Describe();
  EXPECT_EQ(dir_.Read("in/big.bin"), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "in"), fs::directory_iterator()), 1);
}

// --- what happened, said as it happened -------------------------------------------

/// A Kermit packet with the type-1 check: SOH, LEN, SEQ, TYPE, data, check, CR.
std::vector<uint8_t> KermitPacket(char type, const std::string& data) {
  std::vector<uint8_t> packet;
  packet.reserve(data.size() + 6);
  for (const uint8_t b : {uint8_t(1), uint8_t(32 + 3 + data.size()), uint8_t(' '), uint8_t(type)}) packet.push_back(b);
  for (const char c : data) packet.push_back(uint8_t(c));
  unsigned sum = 0;
  for (size_t i = 1; i < packet.size(); ++i) sum += packet[i];
  packet.push_back(uint8_t(((sum + ((sum & 192) >> 6)) & 63) + 32));
  packet.push_back('\r');
  return packet;
}

// A peer that cancels a waiting transfer is named as the one that did, in
// every protocol; the XModem 1K hint is not given for a cancel.
TEST_F(TalvexCommandTest, APeersCancelIsSaidAsSuch) {
  std::vector<uint8_t> cancel(8, 24);
  cancel.insert(cancel.end(), 8, 8);
  dir_.Write("one.bin", RandomBytes(3000, 70));
  struct Case {
    std::vector<std::string> args;
    std::vector<uint8_t> peer_says;
    std::string says;
  };
  const Case cases[] = {
      {{"receive", "-p", "zmodem", "-d", dir_.path()}, cancel, "the sender cancelled the transfer."},
      {{"receive", "-p", "ymodem", "-d", dir_.path()}, cancel, "the sender cancelled the transfer."},
      {{"receive", "-p", "xmodem-crc", "-d", dir_.path(), "x.bin"}, cancel, "the sender cancelled the transfer."},
      {{"receive", "-p", "kermit", "-d", dir_.path()},
       KermitPacket('E', "Disk full"),
       "the sender cancelled the transfer (it said: \"Disk full\")."},
      {{"send", "-p", "ymodem", dir_ / "one.bin"}, cancel, "the receiver cancelled the transfer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    testing::PtyPair pty;
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--port", pty.SlavePath()});
    Talvex talvex(args);
    // Once it waits for the peer: a receiver has asked, a sender listens.
    ASSERT_TRUE(talvex.WaitFor(
        [](const Result& r) {
          return r.err.find("Sending") != std::string::npos || r.err.find("Receiving") != std::string::npos;
        },
        seconds(10)));
    std::this_thread::sleep_for(milliseconds(300));
    pty.Send(c.peer_says);
    const Result& result = talvex.Wait(seconds(20));
    EXPECT_EQ(result.exit_code, 1) << result.Describe();
    EXPECT_NE(result.err.find("talvex: " + c.says), std::string::npos) << result.Describe();
    EXPECT_EQ(result.err.find("1K blocks"), std::string::npos) << result.Describe();
    EXPECT_LT(result.seconds, 10.0) << result.Describe();
  }
}

// A peer that plainly speaks another protocol ends the transfer at once,
// named, instead of after the time-outs.
TEST_F(LinePeerTest, AnotherProtocolOnTheLineIsNamedAtOnce) {
  TALVEX_FIND_PEER(sz, "sz");
  TALVEX_FIND_PEER(rz, "rz");
  TALVEX_FIND_PEER(gkermit, "gkermit");
  dir_.Write("a.bin", RandomBytes(5000, 71));
  struct Case {
    std::string peer;
    std::vector<std::string> peer_args;
    std::vector<std::string> ours;
    std::string says;
  };
  const Case cases[] = {
      {sz, {"a.bin"}, {"receive", "-p", "kermit"}, "the sender speaks ZModem, not kermit: receive with -p zmodem"},
      {gkermit, {"-s", "a.bin"}, {"receive", "-p", "zmodem"}, "the sender speaks Kermit, not zmodem"},
      {gkermit, {"-s", "a.bin"}, {"receive", "-p", "xmodem-crc", "x.bin"}, "the sender speaks Kermit, not xmodem-crc"},
      {rz, {}, {"send", "-p", "ymodem", "a.bin"}, "the receiver speaks ZModem, not ymodem: send with -p zmodem"},
      {rz, {}, {"send", "-p", "kermit", "a.bin"}, "the receiver speaks ZModem, not kermit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " and " + c.ours[2]);
    fs::create_directories(dir_ / "in");
    platform::NullModemCable cable;
    auto peer = StartPeer(c.peer, c.peer_args, cable.EndA(), dir_.path());
    std::this_thread::sleep_for(milliseconds(300));
    std::vector<std::string> args = c.ours;
    args.insert(args.begin() + 1, {"--port", cable.EndB(), "-d", c.ours[0] == "send" ? dir_.path() : dir_ / "in"});
    const Result result = RunTalvex(args, seconds(40));
    peer->Kill();
    EXPECT_EQ(result.exit_code, 1) << result.Describe();
    EXPECT_NE(result.err.find("talvex: " + c.says), std::string::npos) << result.Describe();
    EXPECT_LT(result.seconds, 12.0) << result.Describe();  // not five time-outs
  }
}

// Skips show as skips, in the file's line and in the summary; a YModem
// batch goes on past a file it refuses.
TEST_F(TwoCommandsTest, SkippedFilesAreReportedAsSkipped) {
  fs::create_directories(dir_ / "out");
  const auto kept = RandomBytes(300, 72);
  const auto fresh = RandomBytes(4000, 73);
  dir_.Write("out/kept.bin", RandomBytes(2000, 74));
  dir_.Write("out/fresh.bin", fresh);
  struct Case {
    const char* protocol;
    const char* sender_says;    // about kept.bin
    const char* receiver_says;  // about kept.bin
  };
  const Case cases[] = {
      {"zmodem", "skipped kept.bin: the receiver declined it",
       "skipped kept.bin: a file of that name is already there"},
      {"kermit", nullptr, "skipped kept.bin: a file of that name is already there"},
      {"ymodem", nullptr, "skipped kept.bin: a file of that name is already there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    fs::remove_all(dir_ / "in");
    fs::create_directories(dir_ / "in");
    dir_.Write("in/kept.bin", kept);
    platform::NullModemCable cable;
    auto sender = StartSender(cable, c.protocol, {dir_ / "out/kept.bin", dir_ / "out/fresh.bin"});
    const Result received = RunTalvex(
        {"receive", "-p", c.protocol, "--collision", "skip", "--port", cable.EndB(), "-d", dir_ / "in"}, seconds(60));
    const Result& sent = sender->Wait(seconds(30));
    EXPECT_EQ(received.exit_code, 0) << received.Describe();
    EXPECT_EQ(sent.exit_code, 0) << sent.Describe();
    EXPECT_EQ(dir_.Read("in/kept.bin"), kept);
    EXPECT_EQ(dir_.Read("in/fresh.bin"), fresh);
    EXPECT_EQ(Names("in"), (std::vector<std::string>{"fresh.bin", "kept.bin"}));
    EXPECT_NE(received.err.find(c.receiver_says), std::string::npos) << received.Describe();
    EXPECT_EQ(received.err.find("received kept.bin"), std::string::npos) << received.Describe();
    EXPECT_NE(received.out.find("Transfer finished: 2 files, 1 skipped, 4000 bytes"), std::string::npos)
        << received.Describe();
    if (c.sender_says != nullptr) {
      EXPECT_NE(sent.err.find(c.sender_says), std::string::npos) << sent.Describe();
      EXPECT_EQ(sent.err.find("sent kept.bin"), std::string::npos) << sent.Describe();
      EXPECT_NE(sent.out.find("1 skipped"), std::string::npos) << sent.Describe();
    }
  }
}

// Messages name what is on disk: the file the XModem data went to, a
// stale .part removed once the file came whole, a directory that is a file.
TEST_F(TwoCommandsTest, MessagesNameWhatIsOnDisk) {
  fs::create_directories(dir_ / "out");
  fs::create_directories(dir_ / "in");
  std::vector<uint8_t> bytes = RandomBytes(300, 75);
  dir_.Write("out/x.bin", bytes);
  dir_.Write("in/x.bin", {1});
  dir_.Write("in/x.bin.part", {2, 3});  // left by an earlier attempt
  platform::NullModemCable cable;
  auto sender = StartSender(cable, "xmodem-crc", {dir_ / "out/x.bin"});
  const Result received =
      RunTalvex({"receive", "-p", "xmodem-crc", "--collision", "rename", "--port", cable.EndB(), dir_ / "in/x.bin"});
  EXPECT_EQ(sender->Wait(seconds(30)).exit_code, 0);
  EXPECT_EQ(received.exit_code, 0) << received.Describe();
  EXPECT_NE(received.err.find("talvex: x.bin.1: removed 84 trailing 0x1A bytes"), std::string::npos)
      << received.Describe();
  EXPECT_NE(received.err.find("removed x.bin.part, left by an earlier attempt that did not finish"), std::string::npos)
      << received.Describe();
  EXPECT_EQ(Names("in"), (std::vector<std::string>{"x.bin", "x.bin.1"}));

  const Result not_a_dir =
      RunTalvex({"receive", "-p", "zmodem", "--port", "/dev/nonexistent", "-d", dir_ / "in/x.bin"}, seconds(10));
  EXPECT_EQ(not_a_dir.exit_code, 1) << not_a_dir.Describe();
  EXPECT_NE(not_a_dir.err.find("is a file, not a directory"), std::string::npos) << not_a_dir.Describe();
}

// A download the disk cannot take, kept with --keep-partial: the count
// given is what the .part file holds, not the block that failed to land.
TEST_F(LinePeerTest, AKeptPartialFileIsCountedByWhatItHolds) {
  TALVEX_FIND_PEER(sx, "sx");
  dir_.Write("big.bin", RandomBytes(8000, 76));
  fs::create_directories(dir_ / "in");
  platform::NullModemCable cable;
  auto peer = StartPeer(sx, {"big.bin"}, cable.EndA(), dir_.path());
  std::this_thread::sleep_for(milliseconds(200));
  const std::string command = "trap '' XFSZ; ulimit -f 4; exec " + Binary() +
                              " receive -p xmodem-crc --keep-partial --port " + cable.EndB() + " " +
                              (dir_ / "in/big.bin");
  Talvex run({"-c", command}, {}, false, {}, "/bin/sh");
  const Result& result = run.Wait(seconds(60));
  peer->Kill();
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  ASSERT_TRUE(fs::exists(dir_ / "in/big.bin.part")) << result.Describe();
  const auto held = fs::file_size(dir_ / "in/big.bin.part");
  EXPECT_NE(result.err.find("big.bin: incomplete, " + std::to_string(held) +
                            " bytes; what arrived is kept as "
                            "big.bin.part"),
            std::string::npos)
      << held << result.Describe();
}

// -v is a trace a person reads: a line per file and, with each notice, the
// bytes that went each way; the raw event log only with -vv.
TEST_F(LoopbackTest, VerboseIsAProtocolTraceAndDoubleVerboseTheEventLog) {
  dir_.Write("t.bin", RandomBytes(20000, 77));
  testing::PtyPair pty;
  Talvex talvex({"receive", "-v", "-p", "xmodem-crc", "--port", pty.SlavePath(), dir_ / "copy.bin"});
  ASSERT_EQ(pty.Receive(1, milliseconds(10000)), std::vector<uint8_t>{'C'});
  pty.Send({1, 1, 254, 9, 9, 9});  // a damaged block: NAK comes back
  // The stop comes once the notice and its trace are out: the stop's own
  // message would otherwise land between them.
  ASSERT_TRUE(talvex.WaitFor(
      [](const Result& r) { return r.err.find("received SOH SOH FE HT HT HT\n") != std::string::npos; }, seconds(10)))
      << talvex.result().Describe();
  kill(talvex.pid(), SIGTERM);
  const Result& traced = talvex.Wait(seconds(20));
  EXPECT_NE(traced.err.find("file copy.bin"), std::string::npos) << traced.Describe();
  EXPECT_NE(traced.err.find("Data error, try again...\n  sent \"C\"; received SOH SOH FE HT HT HT\n"),
            std::string::npos)
      << traced.Describe();
  EXPECT_NE(traced.err.find("Stopping on SIGTERM: the abort goes to the peer. A second signal quits at once."),
            std::string::npos)
      << traced.Describe();
  EXPECT_EQ(traced.err.find("Press Ctrl-C"), std::string::npos) << traced.Describe();
  EXPECT_EQ(traced.err.find("event "), std::string::npos) << traced.Describe();

  const Result logged = RunTalvex({"loopback", "-vv", "-p", "ymodem", dir_ / "t.bin"}, seconds(60));
  EXPECT_EQ(logged.exit_code, 0) << logged.Describe();
  EXPECT_NE(logged.err.find("event OneBlockDone"), std::string::npos) << logged.Describe();
  const Result plain = RunTalvex({"loopback", "-v", "-p", "ymodem", dir_ / "t.bin"}, seconds(60));
  EXPECT_EQ(plain.err.find("event OneBlockDone"), std::string::npos) << plain.Describe();
}

// --- finding the sender's protocol ------------------------------------------------------

// Without -p the receiver finds what the sender speaks, against every real
// sender and ours, and the copy is byte-identical: the sender's first frame
// is not lost to the search.
TEST_F(LinePeerTest, ReceiveFindsTheSendersProtocol) {
  struct Case {
    std::string peer;  // program, or "talvex" for ours
    std::vector<std::string> args;
    std::string found;
    bool exact;  // the protocol keeps the exact length
  };
  const Case cases[] = {
      {"sz", {"src.bin"}, "ZModem", true},
      {"sb", {"src.bin"}, "YModem", true},
      {"sx", {"src.bin"}, "XModem", false},
      {"sx", {"-k", "src.bin"}, "XModem-1K", false},
      // C-Kermit: no init file, binary, the cable's end as its line.
      {"kermit",
       {"-Y", "-B", "-q", "-i", "-l", "@LINE", "-b", "115200", "-C", "set carrier-watch off", "-P", "-s", "src.bin"},
       "Kermit",
       true},
      {"gkermit", {"-i", "-s", "src.bin"}, "Kermit", true},
      // Our checksum sender answers a "C" with 1K blocks.
      {"talvex", {"-p", "xmodem", "src.bin"}, "XModem-1K", false},
      {"talvex", {"-p", "xmodem-crc", "src.bin"}, "XModem", false},
      {"talvex", {"-p", "xmodem-1k", "src.bin"}, "XModem-1K", false},
      {"talvex", {"-p", "ymodem", "src.bin"}, "YModem", true},
      {"talvex", {"-p", "ymodem-g", "src.bin"}, "YModem", true},
      {"talvex", {"-p", "zmodem", "src.bin"}, "ZModem", true},
      {"talvex", {"-p", "kermit", "src.bin"}, "Kermit", true},
  };
  auto data = RandomBytes(6000, 78);
  dir_.Write("src.bin", data);
  for (const auto& c : cases) {
    std::string shown = c.peer;
    for (const auto& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    fs::remove_all(dir_ / "in");
    fs::create_directories(dir_ / "in");
    platform::NullModemCable cable;
    std::unique_ptr<testing::PeerProcess> peer;
    std::unique_ptr<Talvex> ours;
    if (c.peer == "talvex") {
      std::vector<std::string> args = {"send", "--port", cable.EndA(), "-d", dir_.path()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ours = std::make_unique<Talvex>(args);
    } else {
      const std::string program = testing::FindPeer(c.peer);
      if (program.empty()) {
        if (testing::PeersRequired()) ADD_FAILURE() << c.peer << " is not installed";
        continue;
      }
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("@LINE"), cable.EndA());
      peer = StartPeer(program, args, cable.EndA(), dir_.path());
    }
    // The receiver starts a little after the sender, as people do.
    std::this_thread::sleep_for(milliseconds(300));
    const Result result = RunTalvex({"receive", "--port", cable.EndB(), "-d", dir_ / "in", "src.bin"}, seconds(60));
    if (peer) peer->Wait(seconds(20));
    if (ours) {
      EXPECT_EQ(ours->Wait(seconds(20)).exit_code, 0) << ours->result().Describe();
    }
    EXPECT_EQ(result.exit_code, 0) << result.Describe() << (peer ? peer->Log() : "");
    EXPECT_NE(result.err.find("The sender speaks " + c.found + ";"), std::string::npos) << result.Describe();
    const std::string stored = fs::exists(dir_ / "in/src.bin") ? "in/src.bin" : "in/SRC.BIN";
    auto copy = dir_.Read(stored);
    if (!c.exact) copy.resize(std::min(copy.size(), data.size()));
    EXPECT_EQ(copy, data) << stored;
  }
}

// The same through standard input and output, as a terminal program runs it.
TEST_F(LinePeerTest, StdioReceiveFindsTheSendersProtocol) {
  TALVEX_FIND_PEER(socat, "socat");
  TALVEX_FIND_PEER(sz, "sz");
  TALVEX_FIND_PEER(gkermit, "gkermit");
  const auto data = RandomBytes(9000, 79);
  dir_.Write("piped.bin", data);
  for (const auto& [sender, found] : {std::pair{sz + " -q", "ZModem"}, std::pair{gkermit + " -q -s", "Kermit"}}) {
    SCOPED_TRACE(sender);
    fs::remove_all(dir_ / "in");
    fs::create_directories(dir_ / "in");
    const std::string peer = "EXEC:" + std::string(sender) + " " + (dir_ / "piped.bin") + ",pipes";
    const std::string ours = "EXEC:" + Binary() + " receive --stdio -d " + (dir_ / "in") + ",pipes";
    Talvex run({"-T", "60", peer, ours}, {}, false, {}, socat);
    const Result& result = run.Wait(seconds(60));
    EXPECT_NE(result.err.find(std::string("The sender speaks ") + found), std::string::npos) << result.Describe();
    const std::string stored = fs::exists(dir_ / "in/piped.bin") ? "in/piped.bin" : "in/PIPED.BIN";
    EXPECT_EQ(dir_.Read(stored), data) << result.Describe();
  }
}

// --- the terminal-program recipes of the README and the manual page ---------------------

/// A tmux server of its own, in which a terminal program runs as a user
/// would run it; gone with the object.
class Tmux {
 public:
  Tmux(std::string program, std::string command)
      : program_(std::move(program)), socket_("talvex-test-" + std::to_string(getpid())) {
    Run({"new-session", "-d", "-x", "120", "-y", "30", command + "; sleep 30"});
  }
  ~Tmux() { Run({"kill-server"}); }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  std::string Screen() { return Run({"capture-pane", "-p", "-J", "-S", "-200", "-t", "0"}).out; }

 private:
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_});
    Talvex run(args, {}, false, {}, program_);
    return run.Wait(seconds(10));
  }
  std::string program_;
  std::string socket_;
};

/// Waits until `path` holds `expected`.
bool Arrives(const fs::path& path, const std::vector<uint8_t>& expected, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (fs::file_size(path, error) == expected.size() && !error) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes == expected) return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// picocom runs talvex on its line for Ctrl-A Ctrl-S and Ctrl-A Ctrl-R, with
// lrzsz on the far end: the recipe as the README gives it.
TEST_F(LinePeerTest, ThePicocomRecipeWorksBothWays) {
  TALVEX_FIND_PEER(tmux, "tmux");
  TALVEX_FIND_PEER(picocom, "picocom");
  TALVEX_FIND_PEER(rz, "rz");
  TALVEX_FIND_PEER(sz, "sz");
  fs::create_directories(dir_ / "theirs");
  fs::create_directories(dir_ / "in");
  const auto up = RandomBytes(30000, 80);
  const auto down = RandomBytes(25000, 81);
  dir_.Write("up.bin", up);
  dir_.Write("theirs/down.bin", down);
  platform::NullModemCable cable;
  Tmux session(tmux, picocom + " -b 115200 --send-cmd '" + Binary() + " send --stdio -p zmodem' --receive-cmd '" +
                         Binary() + " receive --stdio -d " + (dir_ / "in") + "' " + cable.EndB());
  std::this_thread::sleep_for(milliseconds(1500));

  auto receiver = StartPeer(rz, {}, cable.EndA(), dir_ / "theirs");
  session.Keys({"C-a", "C-s"});
  std::this_thread::sleep_for(milliseconds(500));
  session.Keys({dir_ / "up.bin", "Enter"});
  EXPECT_TRUE(Arrives(dir_ / "theirs/up.bin", up, seconds(30))) << session.Screen() << receiver->Log();
  receiver->Wait(seconds(10));
  // On a busy machine the keys once showed as "^A^R" on the screen and
  // picocom ran nothing: they are typed only once picocom has said the send
  // command's exit status and had a moment to take its terminal back.
  for (int i = 0; i < 100 && session.Screen().find("*** exit status") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::this_thread::sleep_for(milliseconds(500));

  auto sender = StartPeer(sz, {"down.bin"}, cable.EndA(), dir_ / "theirs");
  session.Keys({"C-a", "C-r"});
  std::this_thread::sleep_for(milliseconds(500));
  session.Keys({"Enter"});
  EXPECT_TRUE(Arrives(dir_ / "in/down.bin", down, seconds(30))) << session.Screen() << sender->Log();
  sender->Wait(seconds(10));
  // sz spoke before Ctrl-A Ctrl-R, and picocom showed its ZRQINIT: talvex
  // asks with "C", and sz goes on in YModem. Either way it is said.
  EXPECT_NE(session.Screen().find("The sender speaks "), std::string::npos) << session.Screen();
}

// tio shares its line over a socket, but what comes in on the socket has
// each LF turned into CR on its way to the line. Downloads carry nothing
// but our replies that way, and Kermit puts no bare control character on
// the line: those two routes are clean, and the README gives only them.
TEST_F(LinePeerTest, TheTioRecipesWork) {
  TALVEX_FIND_PEER(tmux, "tmux");
  TALVEX_FIND_PEER(tio, "tio");
  TALVEX_FIND_PEER(socat, "socat");
  TALVEX_FIND_PEER(sz, "sz");
  TALVEX_FIND_PEER(gkermit, "gkermit");
  fs::create_directories(dir_ / "theirs");
  fs::create_directories(dir_ / "in");
  // Every byte value, LF among them, in both files.
  std::vector<uint8_t> up = RandomBytes(20000, 82);
  std::vector<uint8_t> down = RandomBytes(20000, 83);
  for (int b = 0; b < 256; ++b) up[size_t(b)] = down[size_t(b)] = uint8_t(b);
  dir_.Write("up.bin", up);
  dir_.Write("theirs/down.bin", down);
  platform::NullModemCable cable;
  const std::string socket = dir_ / "tio.sock";
  Tmux session(tmux, tio + " --socket unix:" + socket + " " + cable.EndB());
  for (int i = 0; i < 50 && !fs::exists(socket); ++i) std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(fs::exists(socket)) << session.Screen();

  auto sender = StartPeer(sz, {"down.bin"}, cable.EndA(), dir_ / "theirs");
  Talvex receive({"UNIX-CONNECT:" + socket, "EXEC:" + Binary() + " receive --stdio -d " + (dir_ / "in")}, {}, false, {},
                 socat);
  const Result& received = receive.Wait(seconds(60));
  EXPECT_EQ(dir_.Read("in/down.bin"), down) << received.Describe() << sender->Log();
  sender->Wait(seconds(10));

  auto receiver = StartPeer(gkermit, {"-q", "-P", "-r"}, cable.EndA(), dir_ / "theirs");
  std::this_thread::sleep_for(milliseconds(300));
  Talvex send({"UNIX-CONNECT:" + socket, "EXEC:" + Binary() + " send --stdio -p kermit " + (dir_ / "up.bin")}, {},
              false, {}, socat);
  const Result& sent = send.Wait(seconds(60));
  receiver->Wait(seconds(10));
  EXPECT_EQ(dir_.Read("theirs/up.bin"), up) << sent.Describe() << receiver->Log();
}

// --- talvex ports ----------------------------------------------------------------------

TEST_F(TalvexCommandTest, PortsListsTheSerialDevicesOfAFakeSysfs) {
  const std::string sys = dir_ / "sys";
  const std::string dev = dir_ / "dev";
  const auto put = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text << "\n";
  };
  const auto link = [](const std::string& target, const std::string& path) {
    fs::create_directories(target);
    fs::create_directories(fs::path(path).parent_path());
    fs::create_directory_symlink(target, path);
  };
  // A USB adapter: the tty's device is an interface below the USB device
  // that carries the ids.
  const std::string usb = sys + "/devices/pci0000:00/usb1/1-1";
  put(usb + "/idVendor", "0403");
  put(usb + "/idProduct", "6001");
  put(usb + "/manufacturer", "FTDI");
  put(usb + "/product", "FT232R USB UART");
  put(usb + "/serial", "A50285BI");
  link(sys + "/bus/usb-serial/drivers/ftdi_sio", usb + "/1-1:1.0/driver");
  link(usb + "/1-1:1.0", sys + "/class/tty/ttyUSB0/device");
  const std::string acm = sys + "/devices/pci0000:00/usb1/1-2";
  put(acm + "/idVendor", "2341");
  put(acm + "/idProduct", "0043");
  link(sys + "/bus/usb/drivers/cdc_acm", acm + "/1-2:1.0/driver");
  link(acm + "/1-2:1.0", sys + "/class/tty/ttyACM0/device");
  // A UART behind the serial core's port device, whose driver a user does
  // not know; and a placeholder without a UART.
  const std::string uart = sys + "/devices/pnp0/00:00";
  link(sys + "/bus/pnp/drivers/serial", uart + "/driver");
  link(sys + "/bus/serial-base/drivers/port", uart + "/00:00:0/00:00:0.0/driver");
  link(uart + "/00:00:0/00:00:0.0", sys + "/class/tty/ttyS0/device");
  put(sys + "/class/tty/ttyS0/type", "4");
  link(sys + "/devices/platform/serial8250", sys + "/class/tty/ttyS1/device");
  put(sys + "/class/tty/ttyS1/type", "0");
  fs::create_directories(sys + "/class/tty/tty0");  // a console: no device behind it
  fs::create_directories(dev + "/serial/by-id");
  fs::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

  const Result listed = RunTalvex({"ports"}, seconds(10), {{"TALVEX_SYSFS_ROOT", sys}, {"TALVEX_DEV_ROOT", dev}});
  EXPECT_EQ(listed.exit_code, 0) << listed.Describe();
  const std::string expected = dev + "/ttyACM0  cdc_acm  USB 2341:0043\n" + dev + "/ttyS0  serial\n" + dev +
                               "/ttyUSB0  ftdi_sio  USB 0403:6001 FTDI FT232R USB UART, serial A50285BI\n    " + dev +
                               "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n";
  EXPECT_EQ(listed.out, expected) << listed.Describe();

  const Result none =
      RunTalvex({"ports"}, seconds(10), {{"TALVEX_SYSFS_ROOT", dir_ / "nothing"}, {"TALVEX_DEV_ROOT", dev}});
  EXPECT_EQ(none.exit_code, 0) << none.Describe();
  EXPECT_EQ(none.out,
            "No serial devices found (no /dev/ttyUSB*, no /dev/ttyACM*, no /dev/ttyS* with a UART behind it).\n");
}

}  // namespace
}  // namespace talvex
