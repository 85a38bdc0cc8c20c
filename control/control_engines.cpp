// The control's engine members: each hands the engine its context (the
// control itself, seen through transfer::TransferContext) and runs it.
#include "control/talvex_ctrl.h"
#include "kermit/kermit_engines.h"
#include "platform/file.h"
#include "xymodem/xymodem_engines.h"
#include "zmodem/zmodem_engines.h"

namespace talvex {

void TalvexCtrl::XYModemSend() { xymodem::XYModemSend(*this, *xymodem_); }
void TalvexCtrl::XYModemReceive() { xymodem::XYModemReceive(*this, *xymodem_); }
void TalvexCtrl::ZModemSend() { zmodem::ZModemSend(*this, *zmodem_); }
void TalvexCtrl::ZModemReceive() { zmodem::ZModemReceive(*this, *zmodem_); }
void TalvexCtrl::KermitSend() { kermit::KermitSend(*this, *kermit_); }
void TalvexCtrl::KermitReceive() { kermit::KermitReceive(*this, *kermit_); }

transfer::FileAccept TalvexCtrl::OpenReceivedFile(const std::string& name) {
  s_.FileHandle = platform::File::Create(WorkPath(name));
  return s_.FileHandle ? transfer::FileAccept::kOpened : transfer::FileAccept::kFailed;
}

void TalvexCtrl::KeepReceivedFile() { s_.FileHandle.reset(); }

void TalvexCtrl::DropReceivedFile() { s_.FileHandle.reset(); }

}  // namespace talvex
