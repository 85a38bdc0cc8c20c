// Kermit transfers are not built yet: both directions say so and end.
#include "kermit/kermit_engines.h"

namespace talvex::kermit {

void KermitSend(transfer::TransferContext& context, Kermit& /*protocol*/) {
  context.FireHasError("Kermit is not available in this build.");
  context.CancelTransfer();
}

void KermitReceive(transfer::TransferContext& context, Kermit& /*protocol*/) {
  context.FireHasError("Kermit is not available in this build.");
  context.CancelTransfer();
}

}  // namespace talvex::kermit
