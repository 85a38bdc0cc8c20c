// The XModem/YModem sender's reply handling: what a receiver answers, in
// turns, for any of the five variants (byte 0), sending a two-block file
// (and, in YModem, a second file of one byte, a SUB).
#include "fuzz/fuzz_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto protocol = talvex::ProtocolType(data[0] % 5);
  talvex::fuzz::RunTransfer(protocol, talvex::FileUpload, data, size,
                            [protocol](talvex::TalvexCtrl& ctrl, const talvex::testing::TempDir& dir) {
                              std::vector<uint8_t> content(200);
                              for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
                              dir.Write("a.bin", content);
                              dir.Write("b.bin", {26});
                              ctrl.XferAddFile("a.bin");
                              if (protocol >= talvex::YModem) ctrl.XferAddFile("b.bin");
                            });
  return 0;
}
