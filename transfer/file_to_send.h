// The sending side's opening of a file of the work directory, and the form its
// name takes on the line, shared by the ZModem and Kermit senders.
#pragma once

#include <string>

#include "transfer/shared_state.h"

namespace talvex::transfer {

/// Opens `entry` of the work directory for reading and makes it the current
/// file: WorkFileName is its path, CurrFileName its entry, InfoFileSize and
/// CurrFileSize its length, and no byte of it is sent yet. False when it can
/// not be opened. A file of 2 GB or more, whose size and positions do not fit
/// the signed 32-bit numbers they travel in, throws TransferError with
/// TooLargeToSend's message. FileHandle is empty unless it returns true.
bool OpenFileToSend(SharedState& s, const std::string& entry);

/// The host's message for a file of 2 GB or more, which no sender takes: its
/// size would be announced wrong and the file cut short.
std::string TooLargeToSend(const std::string& entry);

/// The name as ZModem and Kermit put it on the line: lower case, with "/"
/// between directories. The work directory is ours and never travels.
std::string NameOnLine(const std::string& entry);

}  // namespace talvex::transfer
