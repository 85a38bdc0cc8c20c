#pragma once
// The Kermit engines, each run once per transfer by the control.
#include "kermit/kermit.h"
#include "transfer/transfer_context.h"

namespace talvex::kermit {

/// Sends the context's file list with Kermit.
void KermitSend(transfer::TransferContext& context, Kermit& protocol);
/// Receives into the work directory under the names the sender announces.
void KermitReceive(transfer::TransferContext& context, Kermit& protocol);

}  // namespace talvex::kermit
