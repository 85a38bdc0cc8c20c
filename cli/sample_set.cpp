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
      {"one-byte.bin", 1, false},
      {"block-128.bin", 128, false},
      {"odd-1025.bin", 1025, false},
      {"random-40k.bin", 40 * 1024 + 37, false},
      {"sub-tail.bin", 300, true},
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
    } else if (content.back() == kSub) {
      content.back() = kSub + 1;
    }
    const std::string path = dir + "/" + file.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
}

std::vector<std::string> SampleNamesFor(ProtocolType protocol) {
  // XModem and YModem pad the last block with SUB, and the receivers here
  // end a file at its last byte that is not SUB (XModem carries no size to
  // tell padding from data). A file whose own data ends in SUB therefore
  // cannot come back identical through them; it goes only through the
  // protocols that carry the exact length. Every other sample ends in a byte
  // that is not SUB, so its copy must be identical.
  const bool pads_with_sub = protocol <= YModemG;
  std::vector<std::string> names;
  for (const auto& file : SampleFiles()) {
    if (!(file.ends_in_sub && pads_with_sub)) names.push_back(file.name);
  }
  return names;
}

}  // namespace talvex::cli
