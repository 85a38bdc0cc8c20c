// ZModem transfers are not built yet: both directions say so and end.
#include "zmodem/zmodem_engines.h"

namespace talvex::zmodem {

void ZModemSend(transfer::TransferContext& context, ZModem& /*protocol*/) {
  context.FireHasError("ZModem is not available in this build.");
  context.CancelTransfer();
}

void ZModemReceive(transfer::TransferContext& context, ZModem& /*protocol*/) {
  context.FireHasError("ZModem is not available in this build.");
  context.CancelTransfer();
}

}  // namespace talvex::zmodem
