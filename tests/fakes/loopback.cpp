/*
 * Runs one configured control on its own thread through a whole transfer and collects its events,
 * timings and final state for tests; RunLoopback pairs a sender job and a receiver job through
 * RunTransfer. The worker records each distinct event name under a mutex so another thread can
 * wait for it, and it can stop the transfer from inside OneBlockDone once a byte count is reached.
 * Join waits for the worker. If the worker is late, Join posts XferStop to the worker's own
 * message loop, and it aborts the process if the control still has not returned after a grace
 * period.
 */
#include "tests/fakes/loopback.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "tests/fakes/transfer_run.h"

namespace talvex::testing {

namespace {

// CPU time of the calling thread alone, in seconds; Run takes it around put_XferStart.
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A control asked to stop gets this long to return before the process is
// aborted: its engine checks the stop flag at every yield.
constexpr std::chrono::seconds kStopGrace{15};

}  // namespace

std::string ControlResult::Events() const {
  std::string text;
  for (const auto& e : log.events) text += "  " + e + "\n";
  return text;
}

ControlThread::~ControlThread() {
  // Joining here, with its stop path, keeps a still-running std::thread from being destroyed while
  // joinable, which would terminate the process.
  if (thread_.joinable() && !joined_) Join(std::chrono::seconds(60));
}

void ControlThread::Start() {
  // The lambda captures this, so the object must stay alive until Join has run.
  thread_ = std::thread([this] { Run(); });
}

void ControlThread::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker's own loop, published under the mutex so that Join can post a stop onto it.
    loop_ = &platform::MessageLoop::Current();
  }
  {
    TalvexCtrl ctrl;
    result_.log.on_event = [this, &ctrl](const std::string& event) {
      // The name is the text before the first colon, so "StartFile:x" is recorded as "StartFile".
      // An event with no colon is kept whole.
      const std::string name = event.substr(0, event.find(':'));
      // A stop_at_bytes_ of 0 turns the stop off. Otherwise the byte count is checked after each
      // block.
      if (stop_at_bytes_ > 0 && name == "OneBlockDone" && ctrl.get_XferCurrBytes() >= stop_at_bytes_) {
        ctrl.put_XferStop(kTrue);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the first time a name is seen does it wake the waiters.
      if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) {
        seen_.push_back(name);
        changed_.notify_all();
      }
    };
    ctrl.Advise(&result_.log);
    // Published so Join's posted stop can find the control. It is cleared at 784 before the
    // control goes out of scope.
    ctrl_.store(&ctrl);
    ctrl.put_Port(job_.port);
    ctrl.put_BaudRate(job_.baud);
    ctrl.put_XferProtocol(job_.protocol);
    ctrl.put_XferMode(job_.mode);
    ctrl.put_XferWorkDir(job_.work_dir);
    ctrl.put_XferCollision(job_.collision);
    for (const auto& name : job_.files) ctrl.XferAddFile(name);
    if (!job_.dst_file.empty()) ctrl.XferSetDstFile(job_.dst_file);
    if (setup_) setup_(ctrl);
    ctrl.put_PortOpen(kTrue);
    // If the port does not open, no transfer is started and Join reports returned as false.
    result_.connected = ctrl.get_Connected() != kFalse;
    if (result_.connected) {
      auto wall_start = std::chrono::steady_clock::now();
      double cpu_start = ThreadCpuSeconds();
      ctrl.put_XferStart(kTrue);
      result_.cpu_seconds = ThreadCpuSeconds() - cpu_start;
      result_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      result_.protocol_after = ctrl.get_XferProtocol();
      result_.transferring_after = ctrl.get_Transferring();
      ctrl.put_PortOpen(kFalse);
    }
    ctrl_.store(nullptr);
    ctrl.Advise(nullptr);
  }
  // The callback captures the control by reference, which is destroyed at the end of the block, so
  // it is cleared before any later event could call it.
  result_.log.on_event = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

bool ControlThread::WaitForEvent(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto seen = [&] { return std::find(seen_.begin(), seen_.end(), event) != seen_.end(); };
  // Waking on done_ as well keeps a waiter from sleeping out the whole timeout after the worker
  // has finished. The result is true only if the event was actually seen.
  return changed_.wait_for(lock, timeout, [&] { return seen() || done_; }) && seen();
}

const ControlResult& ControlThread::Join(std::chrono::milliseconds limit) {
  if (joined_ || !thread_.joinable()) return result_;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
      // Stop it the way a host would: XferStop from inside its own loop.
      result_.stopped = true;
      // If the worker has not yet published its loop, nothing is posted, but the grace wait and
      // the abort still apply.
      if (loop_ != nullptr)
        loop_->Post([this] {
          // Runs on the worker's loop. The control pointer may already be null if the transfer
          // finished in the meantime.
          if (TalvexCtrl* ctrl = ctrl_.load()) ctrl->put_XferStop(kTrue);
        });
      if (!changed_.wait_for(lock, kStopGrace, [this] { return done_; })) {
        std::fprintf(stderr, "FATAL: a control ignored XferStop for %lld s; aborting instead of hanging\n",
                     static_cast<long long>(kStopGrace.count()));
        std::abort();
      }
    }
  }
  thread_.join();
  joined_ = true;
  // returned is true only when the port opened and the worker finished without a forced stop.
  if (result_.stopped)
    result_.returned = false;
  else
    result_.returned = result_.connected;
  return result_;
}

LoopbackResult RunLoopback(const ControlJob& sender, const ControlJob& receiver, std::chrono::milliseconds limit) {
  TransferOptions options;
  options.limit = limit;
  const TransferResult r = RunTransfer(TransferEnd::Ours(sender), TransferEnd::Ours(receiver), options);
  return LoopbackResult{r.sender.control, r.receiver.control};
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(size);
  // Keeps the top 8 bits of each 32-bit draw, so the same seed always gives the same bytes.
  for (auto& b : bytes) b = static_cast<uint8_t>(gen() >> 24);
  return bytes;
}

// Reports the first byte that differs, otherwise the lengths when one is a prefix of the other,
// otherwise "identical".
std::string FirstDifference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
  size_t common = std::min(expected.size(), actual.size());
  for (size_t i = 0; i < common; ++i) {
    if (expected[i] != actual[i]) {
      std::ostringstream out;
      out << "first difference at byte " << i << " of " << expected.size() << " expected (" << int(expected[i])
          << " expected, " << int(actual[i]) << " got; " << actual.size() << " bytes got)";
      return out.str();
    }
  }
  if (expected.size() != actual.size()) {
    std::ostringstream out;
    out << "same first " << common << " bytes; " << expected.size() << " expected, " << actual.size() << " got";
    return out.str();
  }
  return "identical";
}

}  // namespace talvex::testing
