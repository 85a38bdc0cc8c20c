/*
 * Stores a download beside its final name so that the name never shows a half-written file. Open
 * checks the name and the kSkip and directory cases, then creates a new NAME.xxxxxx.part with a
 * random suffix, retrying while the name is taken. Resume copies a kept start into that file. Keep
 * stamps it and renames it by the policy, and Drop removes it or renames it to NAME.part. A
 * non-empty temp_path_ marks a file in progress: Open, BeginTransfer and the destructor get rid of
 * such a file first, and last_ records what became of the file for the caller.
 */
#include "transfer/received_file.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string_view>

#include "platform/os_error.h"
#include "transfer/comm_calls.h"

namespace talvex::transfer {

namespace {

// Bound on tries for a free temporary or numbered name; once it is used up the name is reported as
// taken (EEXIST).
constexpr int kMaxAttempts = 10000;

// No separator and not "." or "..", so PathOf(name) names an entry directly inside dir_.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// sizeof kChars counts the terminating NUL, so the last index picked is sizeof - 2 = 35, the '9'.
// The generator is seeded once per thread.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string suffix(6, 'x');
  for (auto& c : suffix) c = kChars[pick(random)];
  return suffix;
}

std::string FileReason(int error, const std::string& path) {
  return platform::OsReason(error, platform::OsErrorContext::kFile, path);
}

}  // namespace

// Example: "C:\\dir\\C:C:x" keeps "C:C:x" after the last separator, and both drive prefixes go,
// leaving "x". "up/.." leaves "..", which is refused, and "dir/" leaves an empty name.
std::string StoredName(const std::string& announced) {
  std::string_view name = announced;
  const auto separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  const auto is_letter = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); };
  while (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') name.remove_prefix(2);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

// NAME.part is tried before NAME, and the first ordinary file found decides. If NAME.part is empty
// or not shorter than the offer, nothing is returned and NAME is not tried. Example: offer 1000
// with NAME.part of 400 gives {NAME.part, 400, true}.
KeptStart ReceivedFile::FindKeptStart(const std::string& dir, const std::string& name, int64_t offered) {
  if (!IsPlainName(name)) return {};
  const std::string base = platform::NativePath(dir) + "/";
  for (const bool partial : {true, false}) {
    const std::string candidate = partial ? name + ".part" : name;
    int64_t length = 0;
    if (!platform::FindOrdinaryFile(base + candidate, &length)) continue;
    if (length <= 0 || length >= offered) return {};
    return {candidate, length, partial};
  }
  return {};
}

void ReceivedFile::Resume(const KeptStart& kept, platform::File* handle) {
  const auto source = platform::File::OpenForRead(PathOf(kept.name));
  std::vector<uint8_t> piece(65536);
  int64_t left = kept.length;
  // Copies in 64 KiB pieces; a failed or empty read or a short write ends the loop with bytes
  // left, and that case throws.
  while (source && left > 0) {
    uint32_t got = 0;
    if (!source->ReadFile(piece.data(), uint32_t(std::min<int64_t>(left, int64_t(piece.size()))), &got) || got == 0) break;
    uint32_t written = 0;
    if (!handle->WriteFile(piece.data(), got, &written) || written != got) break;
    left -= got;
  }
  if (!source || left > 0) {
    throw TransferError("Can not go on from " + kept.name + ".", FileReason(errno, PathOf(kept.name)));
  }
  if (kept.partial) {
    resumed_part_ = kept.name;
  } else {
    // Going on from NAME itself means Keep must replace it whatever policy Open was given.
    policy_ = CollisionPolicy::kOverwrite;
  }
}

ReceivedFile::~ReceivedFile() {
  // The handle is not closed here; only the temporary file is removed.
  if (active()) platform::RemoveFile(temp_path_);
}

void ReceivedFile::BeginTransfer(std::unique_ptr<platform::File>* handle) {
  Drop(handle, false);
  last_ = StoredFile{};
  skipped_.clear();
}

ReceivedFile::OpenResult ReceivedFile::Open(const std::string& dir, const std::string& name, CollisionPolicy policy,
                                            std::unique_ptr<platform::File>* handle, std::string* reason) {
  // A file left open by an earlier run is unfinished by now.
  Drop(handle, false);
  last_ = StoredFile{};
  last_.name = name;
  resumed_part_.clear();
  dir_ = platform::NativePath(dir);
  policy_ = policy;
  if (!IsPlainName(name)) {
    // Received names are outside input: nothing may place a file outside
    // the work directory.
    *reason = "not a plain file name";
    return OpenResult::kFailed;
  }
  const std::string final_path = PathOf(name);
  last_.existed = platform::PathExists(final_path);
  if (policy == CollisionPolicy::kSkip && last_.existed) {
    last_.skipped = true;
    skipped_.push_back(name);
    return OpenResult::kSkipped;
  }
  if (policy == CollisionPolicy::kOverwrite && platform::DirectoryCanBeEntered(final_path)) {
    *reason = FileReason(EISDIR, final_path);
    return OpenResult::kFailed;
  }
  std::string stem = name;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::string path = PathOf(stem + "." + RandomSuffix() + ".part");
    *handle = platform::File::CreateNew(path);
    if (*handle) {
      temp_path_ = path;
      return OpenResult::kOpened;
    }
    // The stem changes once; last_.name keeps the announced name, so the final name is unaffected.
    // EEXIST just draws a new suffix.
    if (errno == ENAMETOOLONG && stem != "talvex") {
      stem = "talvex";  // a name at the length limit leaves no room for a suffix
    } else if (errno != EEXIST) {
      *reason = FileReason(errno, final_path);
      return OpenResult::kFailed;
    }
  }
  *reason = FileReason(EEXIST, final_path);
  return OpenResult::kFailed;
}

template <typename Candidate>
std::string ReceivedFile::MoveToFreeName(const std::string& from, Candidate candidate) {
  // Renames without replacing; EEXIST tries the next n, and any other error returns empty with
  // errno left for the caller.
  for (int n = 1; n < kMaxAttempts; ++n) {
    const std::string to = candidate(n);
    if (platform::RenameFile(from, PathOf(to), false)) return to;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

void ReceivedFile::Keep(std::unique_ptr<platform::File>* handle, const platform::FileStamp& stamp) {
  handle->reset();
  if (!active()) return;
  // Before the rename, so that the file never shows under its name with
  // other bits than it will keep. A stamp that cannot be applied costs the
  // file its time or mode, not its data.
  platform::ApplyFileStamp(temp_path_, stamp);
  const std::string name = last_.name;
  const std::string final_path = PathOf(name);
  const auto numbered = [&name](int n) { return name + "." + std::to_string(n); };
  std::string kept_as;
  int error = 0;
  switch (policy_) {
    case CollisionPolicy::kOverwrite:
      if (platform::RenameFile(temp_path_, final_path, true)) kept_as = name;
      // errno is only read when the rename failed and kept_as stayed empty.
      error = errno;
      break;
    case CollisionPolicy::kBackup:
      // If the old file cannot be moved aside, kept_as stays empty: the temporary file is removed
      // and the old file is untouched.
      if (platform::PathExists(final_path)) {
        last_.backup = MoveToFreeName(final_path, [&name](int n) { return name + ".~" + std::to_string(n) + "~"; });
        if (last_.backup.empty()) {
          error = errno;
          break;
        }
      }
      [[fallthrough]];
    case CollisionPolicy::kRename:
    case CollisionPolicy::kSkip:
      // Never over a file: one that appeared meanwhile keeps its name too.
      if (platform::RenameFile(temp_path_, final_path, false)) {
        kept_as = name;
      } else if (errno == EEXIST) {
        kept_as = MoveToFreeName(temp_path_, numbered);
      }
      error = errno;
      break;
  }
  // temp_path_ is cleared on failure too, so neither the destructor nor a later Drop acts on it
  // again.
  if (kept_as.empty()) {
    platform::RemoveFile(temp_path_);
    temp_path_.clear();
    last_.unfinished = true;
    throw TransferError("Can not store file " + name + ".", FileReason(error, final_path));
  }
  temp_path_.clear();
  last_.kept_as = kept_as;
  // What an earlier attempt kept of this file is out of date now that the
  // whole file is here.
  const std::string stale = name + ".part";
  // A directory named NAME.part is left alone.
  if (platform::PathExists(PathOf(stale)) && !platform::DirectoryCanBeEntered(PathOf(stale)) &&
      platform::RemoveFile(PathOf(stale))) {
    last_.stale_part = stale;
  }
  resumed_part_.clear();
}

void ReceivedFile::Drop(std::unique_ptr<platform::File>* handle, bool keep_partial) {
  if (!active()) return;
  handle->reset();
  last_.unfinished = true;
  const std::string partial = last_.name + ".part";
  // Replaces an older NAME.part; if that rename fails, the data is removed instead.
  if (keep_partial && platform::RenameFile(temp_path_, PathOf(partial), true)) {
    last_.partial = partial;
  } else {
    platform::RemoveFile(temp_path_);
  }
  temp_path_.clear();
}

}  // namespace talvex::transfer
