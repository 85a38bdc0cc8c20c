#pragma once
// The files loopback sends when it is given none: a few files of awkward
// sizes (around the 128- and 1024-byte blocks) with random content.
#include <string>
#include <vector>

#include "control/talvex_ctrl.h"

namespace talvex::cli {

struct SampleFile {
  std::string name;
  size_t size;
  bool ends_in_sub;  // its own last bytes are SUB (26), the XModem pad byte
};

/// The sample files, in the order they are sent.
const std::vector<SampleFile>& SampleFiles();

/// Writes every sample file into `dir` (which exists). Throws
/// std::runtime_error when a file cannot be written.
void WriteSampleSet(const std::string& dir);

/// The names of the sample files `protocol` sends: all of them.
std::vector<std::string> SampleNamesFor(ProtocolType protocol);

}  // namespace talvex::cli
