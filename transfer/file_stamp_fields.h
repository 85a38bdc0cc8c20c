#pragma once
// The fields after the size in a file's information, as YModem's header
// block and ZModem's file information carry them: "SIZE MTIME MODE ...",
// the time and the mode in octal, 0 where the sender does not know them.
#include <string>
#include <string_view>

#include "platform/file.h"

namespace talvex::transfer {

/// " MTIME MODE" for a sender to put behind the size.
std::string StampFields(const platform::FileStamp& stamp);

/// The time and mode in `fields`, the text that follows the size field
/// (its leading space included). A field that is missing, 0, or not a
/// plain octal number is unknown.
platform::FileStamp ParseStampFields(std::string_view fields);

}  // namespace talvex::transfer
