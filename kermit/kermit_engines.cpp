// Kermit transfers are not built yet: both directions say so and end.
#include "control/talvex_ctrl.h"

namespace talvex {

void TalvexCtrl::KermitSend() {
  FireHasError("Kermit is not available in this build.");
  CancelTransfer();
}

void TalvexCtrl::KermitReceive() {
  FireHasError("Kermit is not available in this build.");
  CancelTransfer();
}

}  // namespace talvex
