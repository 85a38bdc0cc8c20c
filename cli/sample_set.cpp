#include "cli/sample_set.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace talvex::cli {

namespace {

constexpr char kSub = 26;
constexpr size_t kSubTail = 5;

}  // namespace

const std::vector<SampleFile>& SampleFiles() {
  static const std::vector<SampleFile> kFiles = {
      {"one-byte.bin", 1, false},                 // one short block
      {"block-128.bin", 128, false},              // exactly one 128-byte block
      {"odd-1025.bin", 1025, false},              // one byte past a 1024-byte block
      {"random-40k.bin", 40 * 1024 + 37, false},  // many blocks, a ragged end
      {"sub-tail.bin", 300, true},                // ends in the pad byte
  };
  return kFiles;
}

void WriteSampleSet(const std::string& dir) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto& file : SampleFiles()) {
    std::string content(file.size, '\0');
    for (auto& c : content) c = char(byte(random));
    if (file.ends_in_sub) {
      for (size_t i = 0; i < kSubTail && i < content.size(); ++i) content[content.size() - 1 - i] = kSub;
      // Exactly kSubTail of them: a random SUB before the tail would make
      // the demo, and its test, say one more was removed (one run in 256).
      if (content.size() > kSubTail && content[content.size() - 1 - kSubTail] == kSub) {
        content[content.size() - 1 - kSubTail] = kSub + 1;
      }
    } else if (content.back() == kSub) {
      content.back() = kSub + 1;
    }
    const std::string path = dir + "/" + file.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
}

std::vector<std::string> SampleNamesFor(ProtocolType /*protocol*/) {
  // Every protocol gets every sample, the one that ends in SUB included:
  // XModem pads its last block with SUB and carries no size, so its receiver
  // cannot tell that file's own SUB bytes from padding. The demo shows that
  // with its explanation rather than leave the file out; YModem announces
  // the size, ZModem and Kermit carry the exact data. Every other sample
  // ends in a byte that is not SUB.
  std::vector<std::string> names;
  for (const auto& file : SampleFiles()) names.push_back(file.name);
  return names;
}

}  // namespace talvex::cli
