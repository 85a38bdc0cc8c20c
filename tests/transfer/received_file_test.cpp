/*
 * Checks how a received file is stored. ReceivedFile::Open creates a writable handle in a
 * directory under a collision policy, data goes through that handle, and Keep or Drop then decides
 * what the file is finally called. The fixture shares one temporary directory, one ReceivedFile
 * and one handle, so each case calls Open before Write and ends with Keep or Drop, which set the
 * handle back to null. Until Keep, the data sits in one extra entry while every existing name
 * keeps its old content. StoredName's rule for announced names and the errors that Open and Keep
 * report are checked too.
 */
#include "transfer/received_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/fakes/temp_dir.h"
#include "transfer/comm_calls.h"

namespace talvex::transfer {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

class ReceivedFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ReceivedFile received;
  // Open fills this and Keep and Drop empty it. Write dereferences it, so Write is only valid
  // after Open returned kOpened.
  std::unique_ptr<platform::File> handle;

  void Put(const std::string& name, const std::string& text) {
    dir.Write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  /// Every file in the directory with its content.
  Files Listing() const {
    Files files;
    // Lists only the top-level entries. Files inside a subdirectory never appear, and a
    // subdirectory would be read as if it were a file.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const auto bytes = dir.Read(entry.path().filename().string());
      files[entry.path().filename().string()] = std::string(bytes.begin(), bytes.end());
    }
    return files;
  }
  ReceivedFile::OpenResult Open(const std::string& name, CollisionPolicy policy) {
    std::string reason;
    return received.Open(dir.path(), name, policy, &handle, &reason);
  }
  void Write(const std::string& text) {
    uint32_t written = 0;
    // ASSERT_TRUE in a void helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(handle->WriteFile(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), &written));
  }
};

TEST_F(ReceivedFileTest, AFinishedFileTakesItsNameByThePolicy) {
  struct Case {
    const char* what;
    CollisionPolicy policy;
    Files before;
    Files after;
    std::string kept_as;
    std::string backup;
  };
  // The old file moves to the first free backup number. With a.bin.~1~ already holding "older",
  // the old "old" becomes a.bin.~2~. Under kRename, the new file takes the first free numeric
  // suffix and the old file stays put.
  const Case cases[] = {
      {"a new name", CollisionPolicy::kBackup, {}, {{"a.bin", "new"}}, "a.bin", ""},
      {"overwrite", CollisionPolicy::kOverwrite, {{"a.bin", "old"}}, {{"a.bin", "new"}}, "a.bin", ""},
      {"backup",
       CollisionPolicy::kBackup,
       {{"a.bin", "old"}},
       {{"a.bin", "new"}, {"a.bin.~1~", "old"}},
       "a.bin",
       "a.bin.~1~"},
      {"backup after backup",
       CollisionPolicy::kBackup,
       {{"a.bin", "old"}, {"a.bin.~1~", "older"}},
       {{"a.bin", "new"}, {"a.bin.~1~", "older"}, {"a.bin.~2~", "old"}},
       "a.bin",
       "a.bin.~2~"},
      {"rename", CollisionPolicy::kRename, {{"a.bin", "old"}}, {{"a.bin", "old"}, {"a.bin.1", "new"}}, "a.bin.1", ""},
      {"rename past a taken number",
       CollisionPolicy::kRename,
       {{"a.bin", "old"}, {"a.bin.1", "one"}},
       {{"a.bin", "old"}, {"a.bin.1", "one"}, {"a.bin.2", "new"}},
       "a.bin.2",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's directory is shared by every case, so it is emptied before each one is set up.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    for (const auto& [name, text] : c.before) Put(name, text);
    ASSERT_EQ(Open("a.bin", c.policy), ReceivedFile::OpenResult::kOpened);
    Write("new");
    // Until it is whole, the name keeps what it had.
    Files during = c.before;
    // One entry more than before: the new data is kept apart from every existing name until Keep.
    EXPECT_EQ(Listing().size(), during.size() + 1);
    for (const auto& [name, text] : during) EXPECT_EQ(Listing()[name], text) << name;
    received.Keep(&handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Listing(), c.after);
    // last() describes the file most recently finished. backup stays empty when nothing was moved
    // aside.
    EXPECT_EQ(received.last().kept_as, c.kept_as);
    EXPECT_EQ(received.last().backup, c.backup);
  }
}

TEST_F(ReceivedFileTest, SkipRefusesATakenNameAndCreatesNothing) {
  Put("a.bin", "old");
  // A skipped name returns kSkipped and leaves the handle null. The name is recorded in skipped(),
  // and the next Open still works.
  EXPECT_EQ(Open("a.bin", CollisionPolicy::kSkip), ReceivedFile::OpenResult::kSkipped);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Open("b.bin", CollisionPolicy::kSkip), ReceivedFile::OpenResult::kOpened);
  Write("new");
  received.Keep(&handle);
  EXPECT_EQ(Listing(), (Files{{"a.bin", "old"}, {"b.bin", "new"}}));
  EXPECT_EQ(received.skipped(), std::vector<std::string>{"a.bin"});
}

TEST_F(ReceivedFileTest, AnUnfinishedFileNeverTouchesTheOldOne) {
  for (const bool keep_partial : {false, true}) {
    SCOPED_TRACE(keep_partial ? "kept as .part" : "removed");
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    Put("a.bin", "old");
    ASSERT_EQ(Open("a.bin", CollisionPolicy::kOverwrite), ReceivedFile::OpenResult::kOpened);
    Write("half");
    // With keep_partial, the written bytes stay under the name plus ".part". Without it, nothing
    // of them is left.
    received.Drop(&handle, keep_partial);
    EXPECT_EQ(handle, nullptr);
    const Files expected = keep_partial ? Files{{"a.bin", "old"}, {"a.bin.part", "half"}} : Files{{"a.bin", "old"}};
    EXPECT_EQ(Listing(), expected);
    EXPECT_TRUE(received.last().unfinished);
    EXPECT_EQ(received.last().partial, keep_partial ? "a.bin.part" : "");
  }
  // A file left open is removed when the owner goes away.
  {
    // A separate ReceivedFile in its own scope. Its destructor runs at the closing brace, after
    // the handle has been released.
    ReceivedFile abandoned;
    std::string reason;
    ASSERT_EQ(abandoned.Open(dir.path(), "b.bin", CollisionPolicy::kBackup, &handle, &reason),
              ReceivedFile::OpenResult::kOpened);
    handle.reset();
  }
  EXPECT_EQ(Listing().count("b.bin"), 0u);
  // Two entries remain: a.bin and a.bin.part from the loop's last pass, where keep_partial was
  // true.
  EXPECT_EQ(Listing().size(), 2u);
}

// The one rule every receiver applies to an announced name. A stored name is
// always one that Open takes, so it lands in the directory itself.
TEST_F(ReceivedFileTest, AnAnnouncedNameIsStoredAsItsLastComponentWithoutDrives) {
  struct Case {
    std::string announced;
    std::string stored;  // "" is refused
  };
  // A drive prefix is one letter and a colon, stripped as often as it repeats. So "a:b:c" loses
  // "a:" and then "b:", leaving "c". "ab:c" and "1:x" keep their colon, and "x:" leaves nothing.
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"a b.txt", "a b.txt"},
      {"\xc3\xa4.txt", "\xc3\xa4.txt"},  // UTF-8 bytes pass unchanged
      {".profile", ".profile"},
      {"...", "..."},
      // Directories, either slash, absolute or upward.
      {"dir/x", "x"},
      {"dir\\x", "x"},
      {"a/b\\c", "c"},
      {"/etc/passwd", "passwd"},
      {"../../x", "x"},
      {"..\\..\\x", "x"},
      // Drive prefixes, however many, before or after the directories.
      {"C:x", "x"},
      {"c:x", "x"},
      {"C:C:x", "x"},
      {"C:\\dir\\x", "x"},
      {"dir/C:x", "x"},
      {"a:b:c", "c"},
      // A colon that is no drive prefix stays.
      {"ab:c", "ab:c"},
      {"1:x", "1:x"},
      {"x:", ""},
      // Nothing usable left.
      {"", ""},
      {".", ""},
      {"..", ""},
      {"dir/", ""},
      {"dir/..", ""},
      {"sub/.", ""},
      {"C:", ""},
      {"C:..", ""},
      {"C:\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("announced \"" + c.announced + "\"");
    EXPECT_EQ(StoredName(c.announced), c.stored);
    if (c.stored.empty()) continue;
    // Every non-empty stored name must be accepted by Open and land directly in the directory. It
    // is removed afterwards so the next case's listing holds one entry.
    ASSERT_EQ(Open(c.stored, CollisionPolicy::kOverwrite), ReceivedFile::OpenResult::kOpened);
    Write("x");
    received.Keep(&handle);
    EXPECT_EQ(Listing(), (Files{{c.stored, "x"}}));
    fs::remove(dir / c.stored);
  }
}

TEST_F(ReceivedFileTest, RefusesNamesThatLeaveTheDirectoryAndSaysWhyCreatingFails) {
  // Open applies no stripping of its own: any name with either slash, or one that is empty, "." or
  // "..", fails with the same reason.
  for (const char* name : {"", ".", "..", "../up.bin", "sub/a.bin", "sub\\a.bin"}) {
    std::string reason;
    EXPECT_EQ(received.Open(dir.path(), name, CollisionPolicy::kOverwrite, &handle, &reason),
              ReceivedFile::OpenResult::kFailed)
        << name;
    EXPECT_EQ(reason, "not a plain file name") << name;
  }
  fs::create_directory(dir / "taken");
  std::string reason;
  EXPECT_EQ(received.Open(dir.path(), "taken", CollisionPolicy::kOverwrite, &handle, &reason),
            ReceivedFile::OpenResult::kFailed);
  EXPECT_EQ(reason, "a directory has that name");
  // A target directory that does not exist fails as well, with its own reason.
  EXPECT_EQ(received.Open(dir / "missing", "a.bin", CollisionPolicy::kOverwrite, &handle, &reason),
            ReceivedFile::OpenResult::kFailed);
  EXPECT_EQ(reason, "no such file or directory");
  fs::remove(dir / "taken");
  // None of the failed Opens left an entry behind.
  EXPECT_EQ(Listing(), Files{});
}

TEST_F(ReceivedFileTest, AFileThatCannotBeStoredIsAnErrorAndLeavesNoTemporaryFile) {
  // A directory that appeared under the name while the file arrived cannot
  // be replaced.
  ASSERT_EQ(Open("a.bin", CollisionPolicy::kOverwrite), ReceivedFile::OpenResult::kOpened);
  // The directory appears under the name after Open succeeded, so the failure only shows up at
  // Keep.
  fs::create_directory(dir / "a.bin");
  Put("a.bin/inside", "x");
  Write("new");
  try {
    received.Keep(&handle);
    FAIL() << "stored over a directory";
  } catch (const TransferError& error) {
    // Keep reports the failure by throwing TransferError, whose message names the file and whose
    // reason is not empty.
    EXPECT_STREQ(error.what(), "Can not store file a.bin.");
    EXPECT_FALSE(error.reason().empty());
  }
  // Only the directory is left, as it was.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(dir / "a.bin"));
  EXPECT_EQ(fs::directory_iterator(dir / "a.bin")->path().filename(), "inside");
}

}  // namespace
}  // namespace talvex::transfer
