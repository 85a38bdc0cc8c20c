/*
 * Opens a work-directory entry as the file to send and sets the current-file fields from its size.
 * The size must fit in signed 32 bits. Also gives the form of the entry's name that goes on the
 * line.
 */
#include "transfer/file_to_send.h"

#include <limits>

#include "platform/file.h"
#include "transfer/comm_calls.h"

namespace talvex::transfer {

bool OpenFileToSend(SharedState& s, const std::string& entry) {
  // The entry is joined to WorkDir with a backslash.
  s.WorkFileName = s.WorkDir + "\\" + entry;
  s.FileHandle = platform::File::OpenForRead(s.WorkFileName);
  if (!s.FileHandle) return false;
  // The handle's size is its low 32 bits; the directory entry has the whole.
  int64_t size = 0;
  // Falls back on the handle's size when the directory lookup fails.
  if (!platform::FindOrdinaryFile(s.WorkFileName, &size)) size = s.FileHandle->GetFileSize();
  if (size > std::numeric_limits<int32_t>::max()) {
    // The handle is released before throwing, so FileHandle is empty on every path that does not
    // return true.
    s.FileHandle.reset();
    throw TransferError(TooLargeToSend(entry));
  }
  s.InfoFileSize = int32_t(size);
  s.CurrFileSize = s.InfoFileSize;
  s.CurrFileName = entry;
  s.CurrBytes = 0;
  return true;
}

std::string TooLargeToSend(const std::string& entry) { return "Can not send file " + entry + ", it is 2 GB or larger."; }

std::string NameOnLine(const std::string& entry) {
  std::string name;
  name.reserve(entry.size());
  for (const char ch : entry) {
    // Only ASCII A–Z is lowered; every other byte passes unchanged, apart from backslashes.
    if (ch >= 'A' && ch <= 'Z') {
      name += char(ch - 'A' + 'a');
    } else {
      name += ch == '\\' ? '/' : ch;
    }
  }
  return name;
}

}  // namespace talvex::transfer
