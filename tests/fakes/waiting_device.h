#pragma once
// A device whose count of waiting bytes may wait for a byte (as a real
// port's does when nothing waits) beside a look that never waits and a
// wait that wakes at the first byte. It records the bound of each wait and
// returns from it at once.
#include <cstdint>
#include <vector>

#include "platform/serial_device.h"

namespace talvex::testing {

class WaitingDevice : public platform::SerialDevice {
 public:
  uint32_t waiting = 0;
  int counts_that_wait = 0;
  std::vector<uint32_t> waits;

  bool SetupComm(uint32_t, uint32_t) override { return true; }
  bool GetCommState(platform::DCB&) override { return true; }
  bool SetCommState(const platform::DCB&) override { return true; }
  bool SetCommTimeouts(const platform::CommTimeouts&) override { return true; }
  bool SetCommMask(uint32_t) override { return true; }
  bool PurgeComm(uint32_t) override { return true; }
  bool ClearCommError(uint32_t* errors, platform::ComStat* stat) override {
    if (errors) *errors = 0;
    if (stat) stat->cbInQue = waiting;
    ++counts_that_wait;
    return true;
  }
  bool InputQueued(uint32_t* count) override {
    *count = waiting;
    return true;
  }
  bool WaitForInput(uint32_t ms, int /*wake_fd*/) override {
    waits.push_back(ms);
    return true;
  }
  bool ReadFile(uint8_t*, uint32_t, uint32_t* read) override {
    *read = 0;
    return true;
  }
  bool WriteFile(const uint8_t*, uint32_t length, uint32_t* written) override {
    *written = length;
    return true;
  }
};

}  // namespace talvex::testing
