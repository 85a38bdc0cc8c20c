#pragma once
// The message loop of one thread, and the window-style timer that fires in it.
//
// The control has no thread of its own: a transfer runs inside the host's call
// and yields to this loop at every step. A yield (DoEvents) runs the tasks that
// other threads posted and the timers that are due, once, and returns. An idle
// yield costs a thread-local lookup, one atomic load and one clock read per
// enabled timer, because CRC16 and the data paths yield once per byte.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace talvex::platform {

class Timer;

class MessageLoop {
 public:
  /// The loop of the calling thread (created on first use).
  static MessageLoop& Current();

  /// Runs every task posted so far and every timer that is due, then returns.
  void DoEvents();

  /// Queues `task` to run inside the next yield on this loop's thread.
  /// Safe to call from any thread.
  void Post(std::function<void()> task);

  /// A descriptor that polls readable while a posted task waits to run, for
  /// a wait in a device that must end for a task (a stop) at once; -1 when
  /// the system gave none.
  int WakeFd() const { return wake_fd_; }
  /// Microseconds until the first enabled timer is due (0 when one is due
  /// already); `bound_us` when no timer is due sooner.
  int64_t UsUntilTimer(int64_t bound_us) const;

  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

 private:
  friend class Timer;
  void AddTimer(Timer* timer);
  void RemoveTimer(Timer* timer);
  void RunTasks();
  void RunDueTimers();

  std::atomic<bool> has_tasks_{false};
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Timer*> timers_;  // enabled timers only
  int wake_fd_ = -1;            // an eventfd, readable exactly while tasks_ is not empty
};

/// A timer with window-timer semantics: enabling it starts a period, enabling
/// it while enabled leaves the running period unchanged, disabling cancels it.
/// It fires only inside a yield of the thread that enabled it, and disables
/// itself before running its handler, so it fires at most once per enabling.
class Timer {
 public:
  Timer(Clock& clock, uint32_t interval_ms, std::function<void()> on_expiry);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetEnabled(bool enabled);
  bool Enabled() const { return loop_ != nullptr; }
  uint32_t IntervalMs() const { return interval_ms_; }

 private:
  friend class MessageLoop;
  bool Due() const;

  Clock& clock_;
  uint32_t interval_ms_;
  std::function<void()> on_expiry_;
  int64_t deadline_us_ = 0;
  MessageLoop* loop_ = nullptr;  // the loop it is registered with while enabled
};

}  // namespace talvex::platform
