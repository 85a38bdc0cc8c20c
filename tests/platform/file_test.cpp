/*
 * Tests the platform file layer with paths built the way the control builds them, a backslash
 * before the name, which the calls must turn into working paths: `NativePath` replaces each
 * backslash by a slash, and `File`, `FindOrdinaryFile` and `DirectoryCanBeEntered` are checked
 * against what `TempDir` itself reads and creates in the same directory.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/fakes/temp_dir.h"

namespace talvex::platform {
namespace {

TEST(NativePathTest, TurnsEveryBackslashIntoASlash) {
  EXPECT_EQ(NativePath("/srv/in\\a.bin"), "/srv/in/a.bin");
  // A doubled backslash becomes two slashes; nothing is collapsed.
  EXPECT_EQ(NativePath("dir\\sub\\\\x"), "dir/sub//x");
  EXPECT_EQ(NativePath("/plain/path"), "/plain/path");
  EXPECT_EQ(NativePath("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");  // UTF-8 bytes pass unchanged
}

class FileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // As the control builds it: work directory, a backslash, the name.
  std::string Path(const std::string& name) const { return dir.path() + "\\" + name; }
};

TEST_F(FileTest, WritesReadsSizesAndSeeks) {
  std::vector<uint8_t> bytes(70'000);
  // 70'000 bytes is more than a 16-bit count can hold; the byte pattern lets a read at a wrong
  // offset show up as a mismatch.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + 7);
  {
    auto file = File::Create(Path("data.bin"));
    ASSERT_NE(file, nullptr);
    uint32_t written = 0;
    ASSERT_TRUE(file->WriteFile(bytes.data(), uint32_t(bytes.size()), &written));
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(file->GetFileSize(), bytes.size());
  }
  EXPECT_EQ(dir.Read("data.bin"), bytes);

  auto file = File::OpenForRead(Path("data.bin"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetFileSize(), bytes.size());
  // Seeking to 69'990 leaves 10 of the 70'000 bytes, so the 64-byte read below gets a short count
  // rather than failing.
  ASSERT_TRUE(file->SetFilePointer(69'990));
  uint8_t tail[64] = {};
  uint32_t read = 0;
  ASSERT_TRUE(file->ReadFile(tail, sizeof tail, &read));
  EXPECT_EQ(read, 10u);  // the end of the file
  EXPECT_EQ(tail[0], bytes[69'990]);
  EXPECT_EQ(tail[9], bytes[69'999]);
  // At the end of the file a read still succeeds and reports 0 bytes.
  ASSERT_TRUE(file->ReadFile(tail, sizeof tail, &read));
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(file->SetFilePointer(-1));
}

TEST_F(FileTest, CreateReplacesAnExistingFile) {
  dir.Write("old.txt", std::vector<uint8_t>(100, 'o'));
  auto file = File::Create(Path("old.txt"));
  ASSERT_NE(file, nullptr);
  const uint8_t two[] = {'n', 'n'};
  // A null count pointer is accepted when the caller does not want the count.
  ASSERT_TRUE(file->WriteFile(two, 2, nullptr));
  // After closing, exactly two bytes remain, so `Create` truncated the 100-byte file instead of
  // writing over its start.
  file.reset();
  EXPECT_EQ(dir.Read("old.txt"), std::vector<uint8_t>({'n', 'n'}));
}

TEST_F(FileTest, OpenFailsOnWhatIsNoFile) {
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(File::OpenForRead(Path("missing")), nullptr);
  EXPECT_EQ(File::OpenForRead(Path("sub")), nullptr);
  EXPECT_EQ(File::Create(Path("sub")), nullptr);
  // The name contains a second backslash and its parent "no-dir" does not exist, so creation
  // fails.
  EXPECT_EQ(File::Create(Path("no-dir\\x")), nullptr);
}

TEST_F(FileTest, FindOrdinaryFileTellsFilesFromTheRest) {
  dir.Write("five", {1, 2, 3, 4, 5});
  dir.Write("empty", {});
  std::filesystem::create_directory(dir / "sub");
  struct Case {
    std::string path;
    bool found;
    int64_t length;
  } cases[] = {
      {Path("five"), true, 5},      {Path("empty"), true, 0}, {Path("sub"), false, -1},
      {Path("missing"), false, -1}, {"/dev/null", false, -1}, {"", false, -1},
  };
  for (const auto& c : cases) {
    // Every case where nothing is found expects -1, so a failed lookup must leave -1 in `length`.
    int64_t length = -1;
    EXPECT_EQ(FindOrdinaryFile(c.path, &length), c.found) << c.path;
    EXPECT_EQ(length, c.length) << c.path;
  }
}

TEST_F(FileTest, DirectoryCanBeEnteredNeverChangesTheCurrentDirectory) {
  dir.Write("file", {1});
  std::filesystem::create_directory(dir / "sub");
  const auto cwd = std::filesystem::current_path();
  EXPECT_TRUE(DirectoryCanBeEntered(dir.path()));
  EXPECT_TRUE(DirectoryCanBeEntered(Path("sub")));
  EXPECT_FALSE(DirectoryCanBeEntered(Path("file")));
  EXPECT_FALSE(DirectoryCanBeEntered(Path("missing")));
  EXPECT_FALSE(DirectoryCanBeEntered(""));
  // The working directory is compared after all the calls, so none of them may change it.
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}

}  // namespace
}  // namespace talvex::platform
