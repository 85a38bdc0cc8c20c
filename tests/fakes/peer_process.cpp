#include "tests/fakes/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace talvex::testing {

namespace {

double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Everything the child needs is built before fork(): between fork and exec a
// multithreaded parent's child may only make async-signal-safe calls.
struct ChildPlan {
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// The drain shim: TALVEX_TEST_SHIM when set (set but empty: none), else the
// build tree's copy beside the test binary or in the tests folder beside a
// benchmark's folder. "" when there is none.
// The drain shim to preload: "" when TALVEX_TEST_SHIM is set but empty. A
// shim that was asked for and is not there makes `error` say so: without
// it a peer's last bytes are lost now and then, and a test would fail at
// random instead of saying what is missing.
std::string DrainShimPath(std::string* error) {
  if (const char* shim = std::getenv("TALVEX_TEST_SHIM")) {
    if (*shim == '\0') return "";
    if (::access(shim, R_OK) != 0) *error = std::string("TALVEX_TEST_SHIM names no readable file: ") + shim;
    return shim;
  }
  std::error_code ignored;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ignored);
  for (const auto& candidate : {exe.parent_path() / "talvex_drain_shim.so",
                                exe.parent_path().parent_path() / "tests" / "talvex_drain_shim.so"}) {
    if (!exe.empty() && ::access(candidate.c_str(), R_OK) == 0) return candidate.string();
  }
  *error = "talvex_drain_shim.so is not built beside the test binary (build the talvex_drain_shim target)";
  return "";
}

// The AddressSanitizer runtime this process runs under, "" when none. In a
// sanitized build the drain shim is sanitized too and can only be preloaded
// behind that runtime.
std::string SanitizerRuntime() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("/libasan.so", slash) != std::string::npos) return line.substr(slash);
  }
  return "";
}

ChildPlan MakePlan(const PeerOptions& options, std::string* error) {
  ChildPlan plan;
  plan.argv_storage.push_back(options.program);
  plan.argv_storage.insert(plan.argv_storage.end(), options.args.begin(), options.args.end());

  std::string preload = options.drain_shim ? DrainShimPath(error) : "";
  std::string asan_options;
  if (!preload.empty()) {
    if (std::string runtime = SanitizerRuntime(); !runtime.empty()) {
      preload = runtime + ":" + preload;
      // The peer is not ours to check for leaks.
      asan_options = "detect_leaks=0";
    }
  }
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!preload.empty() && entry.rfind("LD_PRELOAD=", 0) == 0) {
      preload += ":" + entry.substr(std::strlen("LD_PRELOAD="));
      continue;
    }
    if (!asan_options.empty() && entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan_options = entry.substr(std::strlen("ASAN_OPTIONS=")) + ":" + asan_options;
      continue;
    }
    plan.env_storage.push_back(entry);
  }
  if (!preload.empty()) plan.env_storage.push_back("LD_PRELOAD=" + preload);
  if (!asan_options.empty()) plan.env_storage.push_back("ASAN_OPTIONS=" + asan_options);

  for (auto& a : plan.argv_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

// Reports a failed step of the child and its errno through `report`.
[[noreturn]] void ChildFails(int report, int step) {
  int err[2] = {step, errno};
  ssize_t ignored = ::write(report, err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child: only async-signal-safe calls. `report` is close-on-exec,
// so a successful exec closes it and the parent reads nothing.
[[noreturn]] void RunChild(const PeerOptions& options, const ChildPlan& plan, int report) {
  auto fail = [report](int step) { ChildFails(report, step); };

  // A session of its own makes the peer a group leader, so the group can be
  // killed as one; the tty is opened without becoming a controlling terminal.
  if (::setsid() < 0) fail(1);
  // Should the test process die, its peers die with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGALRM, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);

  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) fail(2);

  int tty = ::open(options.tty.c_str(), O_RDWR | O_NOCTTY);
  if (tty < 0) fail(3);
  int log = options.log_path.empty() ? ::open("/dev/null", O_WRONLY)
                                     : ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (log < 0) fail(4);
  if (::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(log, 2) < 0) fail(5);
  // Nothing else of ours leaks into the peer: not the other ends of the
  // cable, not a test's files. `report` is close-on-exec already.
  if (report > 3) ::close_range(3, unsigned(report) - 1, 0);
  ::close_range(unsigned(report) + 1, ~0U, 0);

  ::execve(options.program.c_str(), plan.argv.data(), plan.envp.data());
  ChildFails(report, 6);
}

}  // namespace

std::string PeerExit::Describe() const {
  std::ostringstream out;
  if (timed_out) {
    out << "killed after its time limit";
  } else if (!exited) {
    out << "never started or still running";
  } else if (term_signal != 0) {
    out << "killed by signal " << term_signal;
  } else {
    out << "exit code " << exit_code;
  }
  out << " (cpu " << cpu_seconds << " s)";
  return out.str();
}

PeerProcess::PeerProcess(PeerOptions options) : options_(std::move(options)) {}

PeerProcess::~PeerProcess() {
  if (running()) Kill();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_watch_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

bool PeerProcess::Start(std::string* error) {
  auto set_error = [error](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  if (pid_ > 0) return set_error("already started");
  if (!IsExecutable(options_.program)) return set_error(options_.program + " is not an executable file");

  std::string plan_error;
  ChildPlan plan = MakePlan(options_, &plan_error);
  if (!plan_error.empty()) return set_error(plan_error);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return set_error(std::string("pipe: ") + std::strerror(errno));

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return set_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) RunChild(options_, plan, report[1]);

  ::close(report[1]);
  pid_ = pid;
  deadline_ = std::chrono::steady_clock::now() + options_.limit;
  watchdog_ = std::thread([this] { Watch(); });

  int err[2];
  ssize_t got;
  do {
    got = ::read(report[0], err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == ssize_t(sizeof err)) {
    static const char* const kSteps[] = {"", "setsid", "chdir", "open tty", "open log", "dup2", "execve"};
    KillAndReap(false);
    int step = (err[0] >= 1 && err[0] <= 6) ? err[0] : 0;
    return set_error(std::string(kSteps[step]) + " failed in the child: " + std::strerror(err[1]));
  }
  return true;
}

void PeerProcess::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wake_.wait_until(lock, deadline_, [this] { return stop_watch_ || reaped_; })) {
    ::kill(-pid_, SIGKILL);
    watchdog_fired_ = true;
  }
}

bool PeerProcess::TryReap() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // Look without reaping: while the leader is a zombie its id cannot be
  // reused, so killing the group's stragglers cannot hit a stranger.
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return false;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (::wait4(pid_, &status, 0, &usage) != pid_) return false;
  reaped_ = true;
  exit_.exited = true;
  exit_.timed_out = watchdog_fired_;
  if (WIFEXITED(status)) exit_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit_.term_signal = WTERMSIG(status);
  exit_.cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  wake_.notify_all();
  return true;
}

void PeerProcess::KillAndReap(bool timed_out) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    if (timed_out) watchdog_fired_ = true;
  }
  while (!TryReap()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PeerExit PeerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return exit_;
  auto until = std::min(deadline_, std::chrono::steady_clock::now() + timeout);
  while (!TryReap()) {
    if (std::chrono::steady_clock::now() >= until) {
      KillAndReap(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return exit_;
}

PeerExit PeerProcess::Wait() { return Wait(options_.limit); }

PeerExit PeerProcess::Kill() {
  if (pid_ <= 0) return exit_;
  KillAndReap(false);
  return exit_;
}

std::string PeerProcess::Log() const {
  if (options_.log_path.empty()) return "";
  std::ifstream in(options_.log_path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FindPeer(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/bin", "/bin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream parts(path);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return "";
}

bool PeersRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace talvex::testing
