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
  void Sleep(uint32_t ms) override;
};

}  // namespace talvex::platform
