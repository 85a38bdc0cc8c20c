#include "transfer/file_to_send.h"

#include "platform/file.h"

namespace talvex::transfer {

bool OpenFileToSend(SharedState& s, const std::string& entry) {
  s.WorkFileName = s.WorkDir + "\\" + entry;
  s.FileHandle = platform::File::OpenForRead(s.WorkFileName);
  if (!s.FileHandle) return false;
  s.InfoFileSize = int32_t(s.FileHandle->GetFileSize());
  s.CurrFileSize = s.InfoFileSize;
  s.CurrFileName = entry;
  s.CurrBytes = 0;
  return true;
}

std::string NameOnLine(const std::string& entry) {
  std::string name;
  name.reserve(entry.size());
  for (const char ch : entry) {
    if (ch >= 'A' && ch <= 'Z') {
      name += char(ch - 'A' + 'a');
    } else {
      name += ch == '\\' ? '/' : ch;
    }
  }
  return name;
}

}  // namespace talvex::transfer
