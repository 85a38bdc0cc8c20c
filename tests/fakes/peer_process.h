#pragma once
// A real peer program (lrzsz's sx, rx, sb, rb, sz, rz; kermit) run on the far
// end of a serial line for interop tests and benchmarks.
//
// The peer gets the tty as its stdin and stdout, as those programs expect of a
// line they were started on, and its stderr goes to a log file (or nowhere).
// It runs in a session and process group of its own, so that the whole group
// can be killed: when its wall-clock limit passes (a watchdog thread does it
// even while the test is busy elsewhere), when Wait gives up, and when the
// PeerProcess is destroyed. No peer outlives its test.
//
// The gtest-free part lives in peer_process.cpp so that benchmarks can use it;
// only the TALVEX_FIND_PEER macro below needs gtest.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvex::testing {

struct PeerOptions {
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;  // argv[1..]
  std::string tty;                // device path opened as stdin and stdout
  std::string cwd;                // working directory; empty keeps ours
  std::string log_path;           // stderr goes here; empty sends it to /dev/null
  /// Preloads the drain shim, so that the peer's final tcdrain() waits like
  /// a real port's and its last bytes are not flushed away before our side
  /// has read them. The shim is the one TALVEX_TEST_SHIM names (set but
  /// empty: none), else the build tree's, found from the running binary;
  /// Start fails when the shim is asked for and not there.
  bool drain_shim = false;
  /// The peer's whole group is killed this long after Start.
  std::chrono::milliseconds limit{60000};
};

/// How a peer ended.
struct PeerExit {
  bool exited = false;       // it ended on its own (exit or signal) within the limit
  bool timed_out = false;    // the limit passed and the group was killed
  int exit_code = -1;        // valid when it called exit()
  int term_signal = 0;       // the signal that ended it, 0 if none
  double cpu_seconds = 0.0;  // user + system time of the peer (rusage)

  bool Succeeded() const { return exited && !timed_out && term_signal == 0 && exit_code == 0; }
  std::string Describe() const;
};

class PeerProcess {
 public:
  explicit PeerProcess(PeerOptions options);
  /// Kills the group if it still runs and reaps it.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  /// Forks and executes the peer. False (with `error` set) when it cannot be
  /// started; a program that fails to execute exits with 127.
  bool Start(std::string* error = nullptr);

  /// Waits until the peer ends or `timeout` (capped by the limit) passes;
  /// on a timeout kills the group. Always returns with the peer reaped.
  PeerExit Wait(std::chrono::milliseconds timeout);
  /// Wait until the wall-clock limit given at Start.
  PeerExit Wait();

  /// Kills the whole group at once and reaps it.
  PeerExit Kill();

  /// The peer's stderr log, for a failure message ("" without a log file).
  std::string Log() const;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }

 private:
  /// Reaps the peer if it has exited; true when it has been reaped.
  bool TryReap();
  /// Kills what is left of the group, then reaps the leader (blocking).
  void KillAndReap(bool timed_out);
  void Watch();

  PeerOptions options_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  PeerExit exit_;
  std::chrono::steady_clock::time_point deadline_;

  // The watchdog kills the group at the deadline; it never reaps, so the
  // process id cannot be reused while it may still signal it.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_watch_ = false;
  bool watchdog_fired_ = false;
  std::thread watchdog_;
};

/// The path of an installed peer program ("sx" → "/usr/bin/sx"), or "" when
/// it is not installed.
std::string FindPeer(const std::string& name);

/// True when a missing peer must fail a test rather than skip it (CI=true).
bool PeersRequired();

}  // namespace talvex::testing

/// Declares `var` as the path of peer program `name`. When the program is
/// missing, the calling test is skipped, or fails when CI=true.
#define TALVEX_FIND_PEER(var, name)                                         \
  const std::string var = ::talvex::testing::FindPeer(name);                \
  if (var.empty()) {                                                        \
    if (::talvex::testing::PeersRequired()) {                               \
      FAIL() << "peer program " << (name) << " is not installed (CI=true)"; \
    } else {                                                                \
      GTEST_SKIP() << "peer program " << (name) << " is not installed";     \
    }                                                                       \
  }
