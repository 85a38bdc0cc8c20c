// Replays the Kermit fuzz targets' seed corpus and every crashing input they
// have found (kept under fuzz/regressions/) through the targets' bodies, so a
// fixed crash stays fixed in every normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/kermit_fuzz_targets.h"

namespace talvex::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

TEST(KermitFuzzReplay, CorpusAndRegressionsRunClean) {
  const Target targets[] = {
      {"kermit_packet", FuzzKermitPacket}, {"kermit_init", FuzzKermitInit}, {"kermit_decode", FuzzKermitDecode},
      {"kermit_attributes", FuzzKermitAttributes}};
  int replayed = 0;
  for (const auto& t : targets) {
    for (const char* kind : {"corpus", "regressions"}) {
      const fs::path dir = kFuzzDir / kind / t.name;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        t.run(bytes.data(), bytes.size());
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0) << "no seed corpus found under " << kFuzzDir;
}

}  // namespace
}  // namespace talvex::fuzz
