// The received ZModem file information: any subpacket content parses into a
// name that stays inside the work directory, or into none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/zmodem/zmodem_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(talvex::zmodem::kMaxSubpacket)) return 0;
  talvex::testing::Wire w;
  w.PutReceived(talvex::testing::Bytes(data, data + size), talvex::zmodem::kZCRCW);
  try {
    w.z.GetFileInfo();
  } catch (const talvex::transfer::TransferError&) {
    return 0;  // a size beyond 32 bits
  }
  const std::string& name = w.s.WorkFileName;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..") {
    __builtin_trap();
  }
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) __builtin_trap();
  return 0;
}
