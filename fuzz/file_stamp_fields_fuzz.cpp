// The time and mode that follow the size in a received file's information
// (ZModem's file information, YModem's header block): any text parses into a
// stamp that a file can carry, and that stamp survives being written out for
// the next receiver and read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer/file_stamp_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using talvex::transfer::ParseStampFields;
  using talvex::transfer::StampFields;
  const std::string_view fields(reinterpret_cast<const char*>(data), size);
  const talvex::platform::FileStamp stamp = ParseStampFields(fields);
  // A time before 1970 or past the year 9999, or a mode beyond the 16 bits
  // of a file type and permissions, is no file's.
  if (stamp.mtime && (*stamp.mtime <= 0 || *stamp.mtime > 253402300799)) __builtin_trap();
  if (stamp.mode && (*stamp.mode == 0 || *stamp.mode > 0177777)) __builtin_trap();
  if (ParseStampFields(StampFields(stamp)) != stamp) __builtin_trap();
  return 0;
}
