#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace talvex::platform {

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

int64_t SystemClock::NowUs() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

int64_t SystemClock::TimerNowUs() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

void SystemClock::Sleep(uint32_t ms) {
  // nanosleep writes the time still owed when a signal cuts it short, so the
  // pause is as long as asked even when signals arrive.
  timespec wait{time_t(ms / 1000), long(ms % 1000) * 1'000'000};
  while (nanosleep(&wait, &wait) == -1 && errno == EINTR) {
  }
}

}  // namespace talvex::platform
