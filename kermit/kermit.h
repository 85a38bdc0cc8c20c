#pragma once
// Kermit: the packet layer below the Kermit engines. So far it holds its
// read-ahead buffer, emptied before every transfer.
#include <array>
#include <cstdint>

#include "transfer/comm_calls.h"
#include "transfer/shared_state.h"

namespace talvex::kermit {

class Kermit {
 public:
  Kermit(transfer::SharedState& state, transfer::CommCalls& comm) : s_(state), comm_(comm) {}

  /// The abort packet; nothing goes out until the packet layer exists.
  void SendAbort() {}

  int16_t PortBufLen = 0;
  int16_t PortBufIndex = 0;
  std::array<uint8_t, 16385> PortBuf{};

 private:
  [[maybe_unused]] transfer::SharedState& s_;
  [[maybe_unused]] transfer::CommCalls& comm_;
};

}  // namespace talvex::kermit
