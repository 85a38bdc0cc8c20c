#pragma once
// Time as the engines see it: a monotonic clock in microseconds and a sleep.
//
// Tests replace the system clock with a virtual one in which Sleep advances
// time at once and every yield advances a small step, so that a 30-second
// time-out runs in milliseconds of real time.
#include <cstdint>

namespace talvex::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  /// Monotonic time in microseconds.
  virtual int64_t NowUs() const = 0;
  /// The same time as the timers read it: they need only milliseconds and
  /// read it at every yield, so a clock may answer from a cheaper source
  /// that lags NowUs by a few milliseconds. Monotonic on its own.
  virtual int64_t TimerNowUs() const { return NowUs(); }
  /// Pauses the calling thread for `ms` milliseconds.
  virtual void Sleep(uint32_t ms) = 0;
  /// Called once by every yield to the message loop; a virtual clock advances here.
  virtual void OnYield() {}
};

/// The machine's monotonic clock; real sleeps.
class SystemClock final : public Clock {
 public:
  static SystemClock& Instance();
  int64_t NowUs() const override;
  /// The kernel's coarse clock: a few nanoseconds to read, tick resolution.
  int64_t TimerNowUs() const override;
  void Sleep(uint32_t ms) override;
};

}  // namespace talvex::platform
