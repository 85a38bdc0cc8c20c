// Every input that once crashed a ZModem fuzz target, replayed through the
// same target: a crash here is a fault that came back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each included fuzz source defines LLVMFuzzerTestOneInput, so renaming it before each include
// gives three distinct functions in one binary.
#define LLVMFuzzerTestOneInput ZModemHeaderFuzz
#include "fuzz/zmodem_header_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ZModemSubpacketFuzz
#include "fuzz/zmodem_subpacket_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ZModemFileInfoFuzz
#include "fuzz/zmodem_file_info_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using Target = int (*)(const uint8_t*, size_t);

int Replay(const std::string& name, Target target) {
  // The path is taken from this source file's location, not the working directory.
  const auto dir = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/regressions" / name;
  int count = 0;
  // A missing directory counts as zero inputs, not a failure.
  if (!std::filesystem::exists(dir)) return count;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    // The target's return value is ignored: only a crash fails the test.
    target(bytes.data(), bytes.size());
    ++count;
  }
  return count;
}

TEST(ZModemFuzzRegressions, KeptInputsRunClean) {
  Replay("zmodem_header", ZModemHeaderFuzz);
  Replay("zmodem_subpacket", ZModemSubpacketFuzz);
  // Only the file-info target must have at least one kept input; the other two directories may be
  // empty or absent.
  EXPECT_GE(Replay("zmodem_file_info", ZModemFileInfoFuzz), 1);
}

}  // namespace
