#pragma once
// A clock for tests: Sleep advances time at once and every yield advances a
// small step, so busy-wait loops see time pass and long time-outs run in
// milliseconds.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace talvex::testing {

class VirtualClock : public platform::Clock {
 public:
  explicit VirtualClock(int64_t yield_step_us = 10) : step_us_(yield_step_us) {}
  int64_t NowUs() const override { return now_us_.load(); }
  void Sleep(uint32_t ms) override { now_us_ += int64_t{ms} * 1000; }
  void OnYield() override { now_us_ += step_us_; }
  void Advance(int64_t us) { now_us_ += us; }

 private:
  std::atomic<int64_t> now_us_{1'000'000};
  int64_t step_us_;
};

}  // namespace talvex::testing
