// The sending side's opening of a file of the work directory, and the form its
// name takes on the line, shared by the ZModem and Kermit senders.
#pragma once

#include <string>

#include "transfer/shared_state.h"

namespace talvex::transfer {

/// Opens `entry` of the work directory for reading and makes it the current
/// file: WorkFileName is its path, CurrFileName its entry, InfoFileSize and
/// CurrFileSize its length, and no byte of it is sent yet. False when it can
/// not be opened; FileHandle is then empty.
bool OpenFileToSend(SharedState& s, const std::string& entry);

/// The name as ZModem and Kermit put it on the line: lower case, with "/"
/// between directories. The work directory is ours and never travels.
std::string NameOnLine(const std::string& entry);

}  // namespace talvex::transfer
