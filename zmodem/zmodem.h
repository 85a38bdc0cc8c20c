#pragma once
// ZModem: the frame layer below the ZModem engines. So far it holds its
// read-ahead buffer (emptied before every transfer) and the cancel sequence.
#include <array>
#include <cstdint>

#include "transfer/comm_calls.h"
#include "transfer/shared_state.h"

namespace talvex::zmodem {

constexpr uint8_t kZDLE = 24;

class ZModem {
 public:
  ZModem(transfer::SharedState& state, transfer::CommCalls& comm) : s_(state), comm_(comm) {}

  /// Sends eight ZDLE (CAN) and eight backspaces in one write.
  void SendAbort();

  int16_t PortBufLen = 0;
  int16_t PortBufIndex = 0;
  std::array<uint8_t, 16385> PortBuf{};

 private:
  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
};

}  // namespace talvex::zmodem
