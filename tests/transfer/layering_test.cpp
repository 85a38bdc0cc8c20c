// The folders' includes point one way: cli → control → protocols → transfer
// → platform, and no protocol folder includes another. An include against
// that direction compiles today and tangles the layers for good, so it is
// caught here rather than in review.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace talvex {
namespace {

namespace fs = std::filesystem;

// The folders each folder may include, itself among them.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"platform", {"platform"}},
    {"transfer", {"platform", "transfer"}},
    {"xymodem", {"platform", "transfer", "xymodem"}},
    {"zmodem", {"platform", "transfer", "zmodem"}},
    {"kermit", {"platform", "transfer", "kermit"}},
    {"control", {"platform", "transfer", "xymodem", "zmodem", "kermit", "control"}},
};

// The folders of the tree that an include can name.
const std::set<std::string> kFolders = {"platform", "transfer", "xymodem", "zmodem", "kermit", "control", "cli"};

// The source tree, from the build tree's cache: the test runs in the build
// tree, wherever that is.
fs::path SourceRoot() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  static const std::regex kHome("^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$");
  for (fs::path dir = fs::path(std::string(self, size_t(n))).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
      std::smatch match;
      if (std::regex_match(line, match, kHome)) return fs::path(match[1].str());
    }
    if (dir == dir.root_path()) break;
  }
  return {};
}

// "kermit/kermit_data.cpp includes control/talvex_ctrl.h" for each include
// of `folder` that its rules do not allow.
std::vector<std::string> WrongIncludes(const fs::path& root, const std::string& folder) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([a-z_0-9]+)/[^"]+")");
  std::vector<std::string> wrong;
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string target = match[1].str();
      if (kFolders.count(target) != 0 && kAllowed.at(folder).count(target) == 0) {
        wrong.push_back(fs::relative(entry.path(), root).string() + " includes " + line.substr(line.find('"')));
      }
    }
  }
  return wrong;
}

TEST(Layering, IncludesPointDownOnly) {
  const fs::path root = SourceRoot();
  ASSERT_TRUE(fs::is_directory(root / "transfer")) << "source tree not found from the build tree: " << root;
  for (const auto& [folder, allowed] : kAllowed) {
    SCOPED_TRACE(folder);
    std::vector<std::string> wrong = WrongIncludes(root, folder);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }
}

}  // namespace
}  // namespace talvex
