#pragma once
// The XModem and YModem engines, each run once per transfer by the control.
#include "transfer/transfer_context.h"
#include "xymodem/xymodem.h"

namespace talvex::xymodem {

/// Sends the context's file list with its XModem or YModem variant. Raises
/// DoInit, StartFile, OneBlockDone, FinishFile and FinishTransfer, or ends
/// through the context's CancelTransfer.
void XYModemSend(transfer::TransferContext& context, XYModem& xy);
/// Receives into the work directory: XModem under TransferFileName, YModem
/// under the names the sender announces.
void XYModemReceive(transfer::TransferContext& context, XYModem& xy);

}  // namespace talvex::xymodem
