#pragma once
// The ZModem engines, each run once per transfer by the control.
#include "transfer/transfer_context.h"
#include "zmodem/zmodem.h"

namespace talvex::zmodem {

/// Sends the context's file list with ZModem.
void ZModemSend(transfer::TransferContext& context, ZModem& protocol);
/// Receives into the work directory under the names the sender announces.
void ZModemReceive(transfer::TransferContext& context, ZModem& protocol);

}  // namespace talvex::zmodem
