// ZModem transfers are not built yet: both directions say so and end.
#include "control/talvex_ctrl.h"

namespace talvex {

void TalvexCtrl::ZModemSend() {
  FireHasError("ZModem is not available in this build.");
  CancelTransfer();
}

void TalvexCtrl::ZModemReceive() {
  FireHasError("ZModem is not available in this build.");
  CancelTransfer();
}

}  // namespace talvex
