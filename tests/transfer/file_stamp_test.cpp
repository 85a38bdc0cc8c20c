// A file's time and mode as they travel behind its size, and as a received
// file takes them on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/file.h"
#include "tests/fakes/temp_dir.h"
#include "transfer/file_stamp_fields.h"

namespace talvex::transfer {
namespace {

using platform::FileStamp;

TEST(FileStampFields, ReadFromWhatFollowsTheSize) {
  struct Case {
    const char* fields;
    std::optional<int64_t> mtime;
    std::optional<uint32_t> mode;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {" 14712345670 100644 0 3 4096", 014712345670, 0100644},  // as Unix senders write it
      {" 14712345670", 014712345670, std::nullopt},
      {" 0 100755", std::nullopt, 0100755},                     // 0: the sender does not know
      {"  14712345670   644", 014712345670, 0644},              // spaces repeated
      {" 1471234567x 644", std::nullopt, 0644},                 // not octal: unknown, the next field still read
      {" 18 644", std::nullopt, 0644},                          // 8 is no octal digit
      {" 777777777777777777777 644", std::nullopt, 0644},       // beyond any file's time
      {" 14712345670 1777777", 014712345670, std::nullopt},     // beyond a mode
      {" -1 644", std::nullopt, 0644},
  };
  for (const Case& c : cases) {
    const FileStamp stamp = ParseStampFields(c.fields);
    EXPECT_EQ(stamp.mtime, c.mtime) << '"' << c.fields << '"';
    EXPECT_EQ(stamp.mode, c.mode) << '"' << c.fields << '"';
  }
}

TEST(FileStampFields, WrittenAsTheyAreRead) {
  const FileStamp stamp{981173106, 0100754};
  EXPECT_EQ(StampFields(stamp), " 7236701562 100754");
  EXPECT_EQ(ParseStampFields(StampFields(stamp)), stamp);
  EXPECT_EQ(StampFields(FileStamp{}), " 0 0");
  EXPECT_EQ(ParseStampFields(StampFields(FileStamp{})), FileStamp{});
}

TEST(ApplyFileStamp, TakesTheTimeAndOnlyThePermissionBitsTheUmaskAllows) {
  testing::TempDir dir;
  const mode_t umask_now = ::umask(022);
  struct Case {
    uint32_t announced;
    mode_t stored;
  };
  // setuid, setgid and sticky never; group and other write withheld by the umask.
  const Case cases[] = {{0100644, 0644}, {0100754, 0754}, {04755, 0755}, {07777, 0755}, {0600, 0600}};
  for (const Case& c : cases) {
    const std::string path = dir / "f";
    dir.Write("f", {1, 2, 3});
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(platform::ApplyFileStamp(path, FileStamp{981173106, c.announced}));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.stored) << std::oct << c.announced;
    EXPECT_EQ(info.st_mtime, 981173106);
  }
  ::umask(umask_now);

  // What is unknown stays as it is.
  const std::string path = dir / "g";
  dir.Write("g", {1});
  ::chmod(path.c_str(), 0640);
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(platform::ApplyFileStamp(path, FileStamp{}));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

}  // namespace
}  // namespace talvex::transfer
