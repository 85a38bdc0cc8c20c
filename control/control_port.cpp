// The serial port: opening and configuring it, closing it, and raw bytes in
// and out outside of file transfers.
#include <cerrno>
#include <cmath>
#include <limits>

#include "control/talvex_ctrl.h"
#include "platform/os_error.h"
#include "transfer/comm_calls.h"

namespace talvex {

namespace {

// The same 32768-byte size serves both SetupComm queues and the XON/XOFF limits below. All five
// time-outs are 30 ms.
constexpr uint32_t kQueueSize = 32768;
constexpr uint32_t kTimeoutMs = 30;
constexpr uint32_t kEventMask = 1023;
// 32767 is the longest string that can be sent; an output array may hold one element more, because
// its last element is not sent.
constexpr int32_t kMaxArrayLength = std::numeric_limits<int16_t>::max();

// A setting handed to the driver as one byte; anything else is an overflow
// returned to the caller.
uint8_t AsByte(int32_t value) {
  // For example, DataBits_ EightBits (4) gives byte size 8, while a Parity_ of 300 throws
  // kOverflow. The throw leaves Connected_ false and the opened handle in place.
  if (value < 0 || value > 255) throw AutomationError(AutomationError::kOverflow);
  return uint8_t(value);
}

}  // namespace

void TalvexCtrl::put_PortOpen(int16_t value) {
  // Any value other than kFalse asks for an open, not only kTrue.
  if (value == kFalse) {
    ClosePort();
  } else if (Connected_ == kTrue) {
    FireHasError(Port_ + " was already open.");
  } else {
    OpenPort();
  }
}

void TalvexCtrl::OpenPort() {
  // Connected_ is cleared first, so every early return below leaves the port reported closed; only
  // the last step sets it.
  Connected_ = kFalse;
  // A handle kept from a failed configuration still holds the device
  // exclusively; let it go so that this open can succeed.
  s_.PortHandle.reset();

  // errno is cleared so that a failed open which sets no errno attaches no stale reason to the
  // error.
  errno = 0;
  // The port name gets a device-namespace prefix: COM1 is opened as \\.\COM1.
  s_.PortHandle = s_.env.open_device("\\\\.\\" + Port_);
  if (!s_.PortHandle) {
    if (errno != 0) pending_reason_ = platform::OsReason(errno, platform::OsErrorContext::kPort);
    FireHasError("Can not open port " + Port_ + ".");
    return;
  }
  platform::SerialDevice& port = *s_.PortHandle;
  if (!port.SetupComm(kQueueSize, kQueueSize)) {
    FireHasError("SetupComm() function failed.");
    return;
  }
  platform::DCB dcb;
  if (!port.GetCommState(dcb)) {
    FireHasError("GetCommState() function failed.");
    return;
  }
  dcb.BaudRate = uint32_t(BaudRate_);
  dcb.Parity = AsByte(Parity_);
  dcb.StopBits = AsByte(StopBit_);
  dcb.ByteSize = AsByte(int32_t(DataBits_) + 4);
  // The limits come from the queue size times a factor. With XON/XOFF it is 32768 × 0.25 = 8192;
  // otherwise it is 32768 × 0.1 = 3276.8, which lround makes 3277. XoffLim takes the same value.
  double factor = 0.1;
  if (FlowControl_ == FlowXonXoff) {
    dcb.Flags |= platform::kDcbOutX | platform::kDcbInX;
    factor = 0.25;
  } else if (FlowControl_ == FlowHardware) {
    dcb.Flags |= platform::kDcbOutxCtsFlow | platform::kDcbRtsHandshake;
  }
  dcb.XonChar = XonChar_;
  dcb.XoffChar = XoffChar_;
  dcb.XonLim = uint16_t(std::lround(kQueueSize * factor));
  dcb.XoffLim = dcb.XonLim;
  if (!port.SetCommState(dcb)) {
    // The setting the device refused becomes the reason a HasError handler can read through
    // ErrorReason.
    const std::string refused = port.RefusedSetting();
    if (!refused.empty()) pending_reason_ = "the device refused " + refused;
    FireHasError("SetCommState() function failed.");
    return;
  }
  if (!port.SetupComm(kQueueSize, kQueueSize)) {
    FireHasError("SetupComm() function failed.");
    return;
  }
  const platform::CommTimeouts timeouts{kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs};
  if (!port.SetCommTimeouts(timeouts)) {
    FireHasError("SetCommTimeouts() function failed.");
    return;
  }
  if (!port.SetCommMask(kEventMask)) {
    FireHasError("SetCommMask() function failed.");
    return;
  }
  // Pending writes and reads are aborted, then both buffers are cleared, so bytes from before this
  // open are not seen as input.
  port.PurgeComm(platform::kPurgeTxAbort);
  port.PurgeComm(platform::kPurgeRxAbort);
  port.PurgeComm(platform::kPurgeTxClear);
  port.PurgeComm(platform::kPurgeRxClear);
  Connected_ = kTrue;
}

void TalvexCtrl::ClosePort() {
  s_.PortHandle.reset();
  Connected_ = kFalse;
}

int16_t TalvexCtrl::get_AvailDataCount() {
  // The count is cached in AvailDataCount_ each time it is read.
  AvailDataCount_ = comm_->GetAvailDataCountForHost();
  return AvailDataCount_;
}

Variant TalvexCtrl::get_InputData() {
  const int16_t n = comm_->GetAvailDataCountForHost();
  AvailDataCount_ = n;
  // The waiting count is refreshed even when the port is closed; a closed port returns one element
  // 0.
  if (Connected_ == kFalse) return Variant(std::vector<uint8_t>{0});
  // The read fills the shared InputArray, which is what this call returns.
  comm_->ReadDataVar(n);
  return Variant(s_.InputArray);
}

void TalvexCtrl::put_OutputData(const Variant& value) {
  if (Connected_ == kFalse) return;
  if (!value.IsArray()) throw AutomationError(AutomationError::kTypeMismatch);
  // An array of up to 32768 elements passes, i.e. kMaxArrayLength plus the final element that is
  // not sent.
  if (value.ArraySize() > size_t(kMaxArrayLength) + 1) throw AutomationError(AutomationError::kOverflow);
  if (value.IsByteArray()) {
    s_.OutputArray.assign(value.Bytes().begin(), value.Bytes().end());
  } else {
    s_.OutputArray = value.Numbers();
  }
  comm_->WriteData();
}

void TalvexCtrl::put_OutputStringData(const std::string& value) {
  if (Connected_ == kFalse || value.empty()) return;
  if (value.size() > size_t(kMaxArrayLength)) throw AutomationError(AutomationError::kOverflow);
  // The buffer is one element longer than the string and ends in 0, matching the array form's
  // unsent last element; "AB" gives {65, 66, 0}. A closed port or an empty string sends nothing
  // and throws nothing.
  s_.OutputArray.assign(value.size() + 1, 0);
  for (size_t i = 0; i < value.size(); ++i) s_.OutputArray[i] = uint8_t(value[i]);
  comm_->WriteData();
}

}  // namespace talvex
