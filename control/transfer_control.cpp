// The frame around every file transfer: the start-up checks, the dispatch to
// one engine, the cancel path, the time-out timer and the data-error count.
#include <algorithm>

#include "control/talvex_ctrl.h"
#include "kermit/kermit.h"
#include "platform/file.h"
#include "transfer/comm_calls.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

namespace talvex {

namespace {

constexpr const char* kTooManyErrors = "Too many errors, action terminated.";

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

void TalvexCtrl::put_XferStart(int16_t value) {
  if (value != kTrue) return;
  // A stopped engine that has not yet returned still owns the buffers: a
  // second engine on top of it would corrupt them.
  if (Transferring_ == kTrue || s_.EngineRunning) {
    FireHasError("You can't do file-transfer now since another file-transfer is underway.");
    return;
  }
  Transferring_ = kTrue;
  if (CheckTransferSetup() == kFalse) Transferring_ = kFalse;
  if (Connected_ != kTrue) {
    FireHasError(Port_ + " is not open yet.");
    Transferring_ = kFalse;
  }
  if (Transferring_ == kTrue) {
    s_.StopFlag = kFalse;
    RunTransfer();
  }
}

void TalvexCtrl::put_XferStop(int16_t value) {
  s_.StopFlag = value;
  if (value != kFalse) CancelTransfer();
}

int16_t TalvexCtrl::CheckTransferSetup() {
  int16_t result = kTrue;
  if (WorkDirValid_ != kTrue) {
    FireHasError(s_.WorkDir + " does not exist.");
    result = kFalse;
  }
  if (Trim(s_.WorkDir).empty()) {
    FireHasError(XferMode_ == FileDownload ? "Downloading directory is empty." : "Uploading directory is empty.");
    result = kFalse;
  }
  std::string base = s_.WorkDir;
  if (!base.empty() && base.back() == '\\') base.pop_back();
  if (XferMode_ == FileUpload) {
    for (int i = 0; i < s_.FileCount; ++i) {
      const std::string path = base + "\\" + s_.FileList[size_t(i)];
      int64_t length = 0;
      if (!platform::FindOrdinaryFile(platform::NativePath(path), &length)) {
        FireHasError(path + " does not exist.");
        result = kFalse;
      } else if (length == 0) {
        FireHasError(path + " is empty.");
        result = kFalse;
      }
    }
  }
  if (IsXModemProtocol() && XferMode_ == FileDownload && Trim(s_.TransferFileName).empty()) {
    FireHasError("For all XModem protocols, the file name of the downloading side must be specified.");
    return kFalse;
  }
  return result;
}

void TalvexCtrl::RunTransfer() {
  zmodem_->PortBufLen = 0;
  zmodem_->PortBufIndex = 0;
  kermit_->PortBufLen = 0;
  kermit_->PortBufIndex = 0;
  s_.CurrFileSize = 0;
  s_.CurrFileName.clear();
  s_.CurrBytes = 0;
  s_.InfoFileSize = 0;
  s_.PaddingTrimmed = 0;
  s_.FileStamps = XferFileStamps_ != kFalse;
  s_.Resume = XferResume_ != kFalse;
  s_.TextFiles = XferKermitText_ != kFalse;
  s_.ReceivedStamp = {};
  s_.PeerCancelled = false;
  s_.PeerMessage.clear();
  s_.PeerSkipped.clear();
  // Kermit asks for 8-bit prefixing only where the line cannot carry the top bit.
  s_.EightBitLine = DataBits_ == EightBits && Parity_ == pNone;
  s_.SetLineRate(BaudRate_);
  received_.BeginTransfer(&s_.FileHandle);

  s_.EngineRunning = true;
  try {
    const bool download = XferMode_ == FileDownload;
    if (XferProtocol_ >= XModemChecksum && XferProtocol_ <= YModemG) {
      download ? XYModemReceive() : XYModemSend();
    } else if (XferProtocol_ == ZModem) {
      download ? ZModemReceive() : ZModemSend();
    } else {
      download ? KermitReceive() : KermitSend();
    }
  } catch (...) {
    // Engines end their own errors through CancelTransfer; this only keeps
    // an exception from a host's event handler out of the host's call.
    s_.EngineRunning = false;
    Transferring_ = kFalse;
    CancelTransfer();
    return;
  }
  s_.EngineRunning = false;
  // A file still open when its engine returned was not received whole.
  received_.Drop(&s_.FileHandle, XferKeepPartial_ != kFalse);
}

void TalvexCtrl::CancelTransfer() {
  if (Connected_ == kTrue) {
    try {
      switch (XferProtocol_) {
        case XModemChecksum:
        case XModemCRC:
        case XModem1K:
        case YModem:
        case YModemG:
          xymodem_->SendAbort();
          break;
        case ZModem:
          zmodem_->SendAbort();
          break;
        case Kermit:
          kermit_->SendAbort();
          break;
      }
    } catch (...) {
      // The cancel goes on whatever sending the abort sequence ran into.
    }
  }
  if (s_.StopFlag != kTrue) FireAbortTransfer();
  Transferring_ = kFalse;
  StopTimerOut();
  received_.Drop(&s_.FileHandle, XferKeepPartial_ != kFalse);
  s_.FileHandle.reset();
}

bool TalvexCtrl::StopRequested() {
  if (s_.StopFlag == kFalse) return false;
  CancelTransfer();
  return true;
}

void TalvexCtrl::EndOnError(const std::exception& error) {
  Transferring_ = kFalse;
  if (const auto* failure = dynamic_cast<const transfer::TransferError*>(&error)) {
    pending_reason_ = failure->reason();
    FireHasError(failure->what());
  }
  CancelTransfer();
}

int16_t TalvexCtrl::CountDataError() {
  ++s_.ErrorCount;
  if (s_.ErrorCount > 5) {
    FireHasError(kTooManyErrors);
    return kFalse;
  }
  FireHasError("Data error, try again...");
  return kTrue;
}

void TalvexCtrl::OnTimerOut() {
  StopTimerOut();
  TimedOut_ = kTrue;
  ++s_.TimeoutCount;
  FireHasError(s_.TimeoutCount > 5 ? kTooManyErrors : "No response (timeout), try again...");
}

bool TalvexCtrl::TimeoutGivesUp() {
  // At the sixth expiry (or past it: a wait that inherited the count of the
  // wait before it must still end) the engine gives up.
  if (s_.TimeoutCount >= 6) return true;
  TimerOut_.SetEnabled(true);
  return false;
}

void TalvexCtrl::XferClearAllFiles() { s_.FileCount = 0; }

void TalvexCtrl::XferAddFile(const std::string& FileName) {
  if (!IsXModemProtocol() || s_.FileCount <= 0) {
    if (s_.FileCount >= transfer::kFileListSize) throw AutomationError(AutomationError::kSubscriptOutOfRange);
    s_.FileList[size_t(std::max<int16_t>(s_.FileCount, 0))] = FileName;
    s_.FileCount = int16_t(std::max<int16_t>(s_.FileCount, 0) + 1);
  } else {
    FireHasError("All XModem protocols can only transfer one file at one time.");
  }
}

void TalvexCtrl::XferSetDstFile(const std::string& FileName) { s_.TransferFileName = FileName; }

void TalvexCtrl::put_XferWorkDir(const std::string& value) {
  s_.WorkDir = value;
  WorkDirValid_ = kTrue;
  if (!s_.WorkDir.empty() && s_.WorkDir.back() == '\\') s_.WorkDir.pop_back();
  // Checked, never entered: changing the process's directory would make a
  // relative work directory resolve twice and move the whole host.
  if (!platform::DirectoryCanBeEntered(platform::NativePath(s_.WorkDir))) WorkDirValid_ = kFalse;
}

}  // namespace talvex
