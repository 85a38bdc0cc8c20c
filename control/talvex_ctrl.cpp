// Creation, teardown, events, size and persistence of the control.
#include "control/talvex_ctrl.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "kermit/kermit.h"
#include "transfer/comm_calls.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

namespace talvex {

namespace {

// Width and height stay at 300 twips whatever Resize asks for. The time-out timer fires after 5000
// ms.
constexpr int32_t kTwips = 300;
constexpr uint32_t kTimerOutMs = 5000;

// Reads a saved number the way the container converts it: text that is not
// a whole number is a type mismatch, one outside 32 bits an overflow.
int32_t ToInt32(const std::string& text) {
  // For example, "" and "12x" are type mismatches, and "3000000000" is an overflow. strtoll skips
  // leading whitespace, so " 12" reads as 12.
  if (text.empty()) throw AutomationError(AutomationError::kTypeMismatch);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') throw AutomationError(AutomationError::kTypeMismatch);
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw AutomationError(AutomationError::kOverflow);
  }
  return int32_t(value);
}

uint8_t ToByte(const std::string& text) {
  // The text must first be a valid 32-bit number; then "256" or "-1" is an overflow.
  const int32_t value = ToInt32(text);
  if (value < 0 || value > 255) throw AutomationError(AutomationError::kOverflow);
  return uint8_t(value);
}

}  // namespace

TalvexCtrl::TalvexCtrl() : TalvexCtrl(platform::Environment{}) {}

// s_ is declared before TimerOut_, so the environment's clock exists when the timer is built.
// comm_ is created before the engines because each engine takes it by reference.
TalvexCtrl::TalvexCtrl(platform::Environment environment)
    : s_(std::move(environment)), TimerOut_(*s_.env.clock, kTimerOutMs, [this] { OnTimerOut(); }) {
  comm_ = std::make_unique<transfer::CommCalls>(s_);
  kermit_ = std::make_unique<kermit::Kermit>(s_, *comm_);
  zmodem_ = std::make_unique<zmodem::ZModem>(s_, *comm_);
  xymodem_ = std::make_unique<xymodem::XYModem>(s_, *comm_);
  // These set the same values as the member initializers in the header.
  Transferring_ = kFalse;
  Connected_ = kFalse;
  BaudRate_ = 9600;
  DataBits_ = EightBits;
  FlowControl_ = FlowNone;
  InputQ_ = 16384;
  OutputQ_ = 16384;
  Parity_ = pNone;
  Port_ = "COM1";
  StopBit_ = OneBit;
  XferMode_ = FileUpload;
  XonChar_ = 17;
  XoffChar_ = 19;
  AvailDataCount_ = 0;
  XferProtocol_ = XModemChecksum;
  s_.InputArray.clear();
  s_.OutputArray.clear();
  width_ = kTwips;
  height_ = kTwips;
}

TalvexCtrl::~TalvexCtrl() {
  // A failure while cancelling is swallowed so that the port still closes. The engines are
  // released before comm_, which they reference.
  try {
    CancelTransfer();
  } catch (...) {
    // A destructor reports nothing and never throws.
  }
  ClosePort();
  kermit_.reset();
  zmodem_.reset();
  xymodem_.reset();
  comm_.reset();
}

void TalvexCtrl::Resize(int32_t /*width*/, int32_t /*height*/) {
  // The requested size is ignored; the control stays 300 × 300 twips.
  width_ = kTwips;
  height_ = kTwips;
}

void TalvexCtrl::put_XferBlockLength(int16_t value) {
  // Only 128 and 1024 are accepted; on a throw the previous length stays.
  if (value != 128 && value != 1024) throw AutomationError(AutomationError::kOverflow);
  s_.YModemBlockLength = value;
}

void TalvexCtrl::put_XferZModemSubpacket(int16_t value) {
  if (value != 1024 && value != 2048 && value != 4096 && value != 8192) {
    throw AutomationError(AutomationError::kOverflow);
  }
  s_.ZModemSubpacketLength = value;
}

void TalvexCtrl::put_XferZModemReceiveBuffer(int32_t value) {
  // The range is 0 to kMaxZModemReceiveBuffer inclusive; on a throw the previous value stays.
  if (value < 0 || value > transfer::kMaxZModemReceiveBuffer) throw AutomationError(AutomationError::kOverflow);
  s_.ZModemReceiveBuffer = value;
}

void TalvexCtrl::put_XferKermitWindow(int16_t value) {
  // The window must be between 1 and kermit::kMaxWindow; on a throw the previous window stays.
  if (value < 1 || value > kermit::kMaxWindow) throw AutomationError(AutomationError::kOverflow);
  s_.KermitWindow = value;
}

// Events. String parameters go out as copies: a change made by the host is
// ignored.

void TalvexCtrl::FireHasError(const std::string& message) {
  // The pending reason is moved and cleared even when no sink is connected, so each reason belongs
  // to exactly one HasError.
  ErrorReason_ = std::exchange(pending_reason_, {});
  if (!sink_) return;
  std::string copy = message;
  sink_->HasError(copy);
}

void TalvexCtrl::FireDoInit() {
  if (sink_) sink_->DoInit();
}

void TalvexCtrl::FireStartFile(const std::string& name) {
  if (!sink_) return;
  std::string copy = name;
  sink_->StartFile(copy);
}

void TalvexCtrl::FireOneBlockDone() {
  if (sink_) sink_->OneBlockDone();
}

void TalvexCtrl::FireFinishFile(const std::string& name) {
  if (!sink_) return;
  std::string copy = name;
  sink_->FinishFile(copy);
}

void TalvexCtrl::FireFinishTransfer() {
  if (sink_) sink_->FinishTransfer();
}

void TalvexCtrl::FireAbortTransfer() {
  if (sink_) sink_->AbortTransfer();
}

// Persistence.

void TalvexCtrl::WriteProperties(PropertyBag& bag) const {
  // Numbers and enums are written as decimal text, and the work directory comes from the shared
  // state. ReadProperties reads back these 13 keys.
  bag.Write("BaudRate", std::to_string(BaudRate_));
  bag.Write("DataBits", std::to_string(int32_t(DataBits_)));
  bag.Write("FlowControl", std::to_string(int32_t(FlowControl_)));
  bag.Write("InputQ", std::to_string(InputQ_));
  bag.Write("OutputQ", std::to_string(OutputQ_));
  bag.Write("Parity", std::to_string(int32_t(Parity_)));
  bag.Write("Port", Port_);
  bag.Write("StopBit", std::to_string(int32_t(StopBit_)));
  bag.Write("XferMode", std::to_string(int32_t(XferMode_)));
  bag.Write("XferProtocol", std::to_string(int32_t(XferProtocol_)));
  bag.Write("XferWorkDir", s_.WorkDir);
  bag.Write("XonChar", std::to_string(int32_t(XonChar_)));
  bag.Write("XoffChar", std::to_string(int32_t(XoffChar_)));
}

void TalvexCtrl::ReadProperties(const PropertyBag& bag) {
  // A missing key falls back to text equal to the start value; "4" for DataBits is EightBits. Each
  // value is converted before its put, so a bad value throws with the earlier settings already
  // applied. The work directory goes through put_XferWorkDir, which also sets its validity.
  auto text = [&bag](const char* key, const char* fallback) { return bag.Read(key).value_or(fallback); };
  put_BaudRate(ToInt32(text("BaudRate", "9600")));
  put_DataBits(DataBitType(ToInt32(text("DataBits", "4"))));
  put_FlowControl(FlowControlType(ToInt32(text("FlowControl", "0"))));
  put_InputQ(ToInt32(text("InputQ", "16384")));
  put_OutputQ(ToInt32(text("OutputQ", "16384")));
  put_Parity(ParityType(ToInt32(text("Parity", "0"))));
  put_Port(text("Port", "COM1"));
  put_StopBit(StopBitType(ToInt32(text("StopBit", "0"))));
  put_XferMode(ActionType(ToInt32(text("XferMode", "0"))));
  put_XferProtocol(ProtocolType(ToInt32(text("XferProtocol", "0"))));
  put_XferWorkDir(text("XferWorkDir", ""));
  put_XonChar(ToByte(text("XonChar", "17")));
  put_XoffChar(ToByte(text("XoffChar", "19")));
}

}  // namespace talvex
