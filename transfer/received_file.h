#pragma once
// The file a download stores, kept safe until it has been received whole.
//
// The data goes to a temporary file beside the final name, in the same
// directory (so the move into place is a rename within one file system, and
// never leaves a half-written file under the final name). A file received
// whole takes its name by the collision policy; one that does not finish is
// removed, or kept as NAME.part when asked. A file already there under the
// name is never touched by a transfer that does not finish.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace talvex::transfer {

/// The name under which a file announced as `announced` is stored: its last
/// path component ("/" or "\\" ends a directory), with every drive prefix
/// ("C:", repeated as in "C:C:x") dropped. A received name is outside input,
/// so what is left never leads out of the work directory. Empty when the name
/// is refused: nothing is left, or only "." or "..". The engines report an
/// empty result as "Can not create file " with the name as announced.
std::string StoredName(const std::string& announced);

/// What a download does when the work directory already holds a file of the
/// name it is about to store.
enum class CollisionPolicy : int32_t {
  kOverwrite = 0,  // the new file replaces the old one
  kBackup = 1,     // the old file becomes NAME.~1~ (or ~2~, ...), the new one takes the name
  kRename = 2,     // the new file is stored as NAME.1 (or .2, ...)
  kSkip = 3,       // the file is refused; the old one stays
};

/// The start of a file that an earlier download kept, from which a new one
/// may go on instead of starting again.
struct KeptStart {
  std::string name;     // the file in the work directory that holds it
  int64_t length = 0;   // 0 when nothing is kept
  bool partial = false; // NAME.part, which a finished download removes
};

/// What became of the last file of a download.
struct StoredFile {
  std::string name;         // the name it was announced or set under
  std::string kept_as;      // the name in the work directory that holds it; empty when it was not kept
  std::string backup;       // kBackup: the name the old file now has; empty when there was none
  std::string partial;      // an unfinished file kept as NAME.part; empty when it was removed
  bool existed = false;     // the name was taken when the file began
  bool skipped = false;     // refused by kSkip
  bool unfinished = false;  // dropped before it was received whole
  std::string stale_part;   // a NAME.part of an earlier failed attempt, removed once NAME arrived whole
};

class ReceivedFile {
 public:
  ReceivedFile() = default;
  ~ReceivedFile();  // an unfinished file is removed
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  enum class OpenResult { kOpened, kSkipped, kFailed };

  /// Opens a temporary file for `name` in `dir` (both in the control's
  /// form; `name` a plain file name) into `handle`. kSkipped when the policy
  /// is kSkip and the name is taken; kFailed with `reason` set when the file
  /// cannot be created.
  OpenResult Open(const std::string& dir, const std::string& name, CollisionPolicy policy,
                  std::unique_ptr<platform::File>* handle, std::string* reason);

  /// What the work directory `dir` keeps of `name`, announced as `offered`
  /// bytes long: NAME.part (an unfinished download kept), else NAME itself
  /// when it is shorter than the offer. A kept start as long as the offer or
  /// longer is no start of it, so nothing is returned then.
  static KeptStart FindKeptStart(const std::string& dir, const std::string& name, int64_t offered);

  /// After Open: copies the first `kept.length` bytes of `kept` into the
  /// file being received, at whose end `handle` then stands. Once the file is
  /// kept, a NAME.part it went on from is removed, and a NAME it went on from
  /// is replaced whatever the policy (it is the same file, now whole).
  /// Throws TransferError when the copy fails.
  void Resume(const KeptStart& kept, platform::File* handle);

  /// Closes `handle`, gives the file what is known of `stamp` (see
  /// platform::ApplyFileStamp) and moves it onto its name by the policy.
  /// Throws TransferError when it cannot be stored; the temporary file is
  /// then gone.
  void Keep(std::unique_ptr<platform::File>* handle, const platform::FileStamp& stamp = {});

  /// Closes `handle` on a file that did not finish: removes it, or with
  /// `keep_partial` renames it to NAME.part. Does nothing when no file is
  /// open.
  void Drop(std::unique_ptr<platform::File>* handle, bool keep_partial);

  /// Forgets the files of the last transfer (an unfinished one is removed).
  void BeginTransfer(std::unique_ptr<platform::File>* handle);

  bool active() const { return !temp_path_.empty(); }
  /// The last file opened, kept, skipped or dropped.
  const StoredFile& last() const { return last_; }
  /// The names refused by kSkip since BeginTransfer, in order.
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  /// Moves the temporary file to the first free name of `candidate(n)`,
  /// n = 1, 2, ...; returns that name.
  template <typename Candidate>
  std::string MoveToFreeName(const std::string& from, Candidate candidate);

  std::string dir_;
  std::string temp_path_;
  CollisionPolicy policy_ = CollisionPolicy::kOverwrite;
  std::string resumed_part_;  // NAME.part the file went on from; removed once it is kept
  StoredFile last_;
  std::vector<std::string> skipped_;
};

}  // namespace talvex::transfer
