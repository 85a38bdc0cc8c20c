#pragma once
// One of the three transfer buffers, indices 0 to 8192. Every access is
// checked: an index or a run outside the buffer is a run-time error
// (subscript out of range), never a write outside it.
#include <array>
#include <cstdint>

#include "platform/automation_error.h"

namespace talvex::transfer {

class TransferBuffer {
 public:
  static constexpr int kSize = 8193;

  uint8_t& operator[](int index) {
    Check(index, 1);
    return bytes_[index];
  }
  uint8_t operator[](int index) const {
    Check(index, 1);
    return bytes_[index];
  }
  /// The run of `length` bytes from `start`; both must lie inside the buffer.
  uint8_t* Run(int start, int length) {
    Check(start, length);
    return bytes_.data() + start;
  }
  const uint8_t* Run(int start, int length) const {
    Check(start, length);
    return bytes_.data() + start;
  }

 private:
  static void Check(int start, int length) {
    if (start < 0 || length < 0 || start > kSize || length > kSize - start) {
      throw AutomationError(AutomationError::kSubscriptOutOfRange);
    }
  }
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace talvex::transfer
