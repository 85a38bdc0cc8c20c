#include "platform/message_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace talvex::platform {

MessageLoop& MessageLoop::Current() {
  thread_local MessageLoop loop;
  return loop;
}

MessageLoop::MessageLoop() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MessageLoop::~MessageLoop() {
  // A timer enabled on a thread that has ended must not point at its loop.
  for (Timer* timer : timers_) timer->loop_ = nullptr;
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MessageLoop::DoEvents() {
  if (has_tasks_.load(std::memory_order_acquire)) RunTasks();
  if (!timers_.empty()) RunDueTimers();
}

void MessageLoop::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  tasks_.push_back(std::move(task));
  has_tasks_.store(true, std::memory_order_release);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    // Cannot fail short of the counter's 2^64 - 2 limit, which RunTasks keeps it far from.
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }
}

void MessageLoop::RunTasks() {
  // Tasks posted while these run (by them or by other threads) wait for the
  // next yield, so one yield always returns.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    batch.swap(tasks_);
    has_tasks_.store(false, std::memory_order_relaxed);
    // Emptied under the lock that Post fills it under, so it is readable
    // exactly while a task waits: a wait on it never spins.
    if (wake_fd_ >= 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
    }
  }
  for (auto& task : batch) task();
}

int64_t MessageLoop::UsUntilTimer(int64_t bound_us) const {
  int64_t until = bound_us;
  for (const Timer* timer : timers_) until = std::min(until, timer->deadline_us_ - timer->clock_.TimerNowUs());
  return std::max<int64_t>(until, 0);
}

bool Timer::Due() const { return clock_.TimerNowUs() >= deadline_us_; }

void MessageLoop::RunDueTimers() {
  if (std::none_of(timers_.begin(), timers_.end(), [](const Timer* t) { return t->Due(); })) return;

  // A handler may enable, disable or destroy any timer, so the due ones are
  // noted first and each is looked up again before it fires. A timer that its
  // handler enables again waits for the next yield.
  std::vector<Timer*> due;
  for (Timer* timer : timers_) {
    if (timer->Due()) due.push_back(timer);
  }
  for (Timer* timer : due) {
    if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end() || !timer->Due()) continue;
    timer->SetEnabled(false);
    // The handler may destroy the timer, so it runs from a copy.
    auto handler = timer->on_expiry_;
    if (handler) handler();
  }
}

void MessageLoop::AddTimer(Timer* timer) { timers_.push_back(timer); }

void MessageLoop::RemoveTimer(Timer* timer) { std::erase(timers_, timer); }

Timer::Timer(Clock& clock, uint32_t interval_ms, std::function<void()> on_expiry)
    : clock_(clock), interval_ms_(interval_ms), on_expiry_(std::move(on_expiry)) {}

Timer::~Timer() { SetEnabled(false); }

void Timer::SetEnabled(bool enabled) {
  if (enabled == Enabled()) return;  // enabling a running timer keeps its period
  if (enabled) {
    deadline_us_ = clock_.TimerNowUs() + int64_t{interval_ms_} * 1000;
    loop_ = &MessageLoop::Current();
    loop_->AddTimer(this);
  } else {
    loop_->RemoveTimer(this);
    loop_ = nullptr;
  }
}

}  // namespace talvex::platform
