// The control's engine members: each hands the engine its context (the
// control itself, seen through transfer::TransferContext) and runs it.
#include "control/talvex_ctrl.h"
#include "kermit/kermit_engines.h"
#include "xymodem/xymodem_engines.h"
#include "zmodem/zmodem_engines.h"

namespace talvex {

// Each engine member passes the control itself as the engine's TransferContext, plus its own
// protocol object. Those objects are created in the constructor and reset only in the destructor,
// so these calls expect a live control.
void TalvexCtrl::XYModemSend() { xymodem::XYModemSend(*this, *xymodem_); }
void TalvexCtrl::XYModemReceive() { xymodem::XYModemReceive(*this, *xymodem_); }
void TalvexCtrl::ZModemSend() { zmodem::ZModemSend(*this, *zmodem_); }
void TalvexCtrl::ZModemReceive() { zmodem::ZModemReceive(*this, *zmodem_); }
void TalvexCtrl::KermitSend() { kermit::KermitSend(*this, *kermit_); }
void TalvexCtrl::KermitReceive() { kermit::KermitReceive(*this, *kermit_); }

// Only a failed open records its reason in pending_reason_. The next FireHasError moves that
// reason into ErrorReason_ and clears it, so an opened or skipped file leaves no stale reason
// behind.
transfer::FileAccept TalvexCtrl::OpenReceivedFile(const std::string& name) {
  std::string reason;
  switch (received_.Open(s_.WorkDir, name, XferCollision_, &s_.FileHandle, &reason)) {
    case transfer::ReceivedFile::OpenResult::kOpened:
      return transfer::FileAccept::kOpened;
    case transfer::ReceivedFile::OpenResult::kSkipped:
      return transfer::FileAccept::kSkipped;
    case transfer::ReceivedFile::OpenResult::kFailed:
      break;
  }
  pending_reason_ = reason;  // goes with the engine's "Can not create file" notice
  return transfer::FileAccept::kFailed;
}

transfer::KeptStart TalvexCtrl::FindKeptStart(const std::string& name, int64_t offered) {
  // When the shared Resume flag is off, a default KeptStart comes back without the work directory
  // being looked at, so the file is received from its start.
  if (!s_.Resume) return {};
  return transfer::ReceivedFile::FindKeptStart(s_.WorkDir, name, offered);
}

void TalvexCtrl::ResumeReceivedFile(const transfer::KeptStart& kept) { received_.Resume(kept, s_.FileHandle.get()); }

void TalvexCtrl::KeepReceivedFile() {
  // Without FileStamps the file is kept with a default FileStamp rather than the stamp received
  // with it.
  received_.Keep(&s_.FileHandle, s_.FileStamps ? s_.ReceivedStamp : platform::FileStamp{});
}

void TalvexCtrl::DropReceivedFile() {
  // Any value other than kFalse keeps the partial file, not only kTrue. The handle is reset after
  // Drop, so later calls find no open file.
  received_.Drop(&s_.FileHandle, XferKeepPartial_ != kFalse);
  s_.FileHandle.reset();
}

}  // namespace talvex
