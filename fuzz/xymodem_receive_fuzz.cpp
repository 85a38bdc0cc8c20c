// The XModem/YModem receiver: what a sender puts on the line, in turns, for
// any of the five variants (byte 0). Covers the block gatherer, the checks,
// the header block (name and size), EOT, cancel and every way of getting
// back in step.
#include "fuzz/fuzz_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto protocol = talvex::ProtocolType(data[0] % 5);
  talvex::fuzz::RunTransfer(
      protocol, talvex::FileDownload, data, size,
      [](talvex::TalvexCtrl& ctrl, const talvex::testing::TempDir&) { ctrl.XferSetDstFile("out.bin"); });
  return 0;
}
