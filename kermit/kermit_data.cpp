// Kermit file data and file names: the "F" packet's name field both ways,
// and the prefixing and repeat-count encoding of "D" packets both ways.
#include <algorithm>
#include <cctype>
#include <limits>

#include "kermit/kermit.h"
#include "platform/file.h"

namespace talvex::kermit {

namespace {

using transfer::kFalse;
using transfer::kTrue;

constexpr int kMaxRun = 94;  // longest run one repeat count can carry
constexpr int kMinRun = 4;   // shorter runs cost less as single bytes

}  // namespace

bool Kermit::CreateFileInfo(int16_t FileIndexVal) {
  const std::string& entry = s_.FileList.at(size_t(FileIndexVal));
  s_.WorkFileName = s_.WorkDir + "\\" + entry;
  s_.FileHandle = platform::File::OpenForRead(s_.WorkFileName);
  if (!s_.FileHandle) return false;
  s_.InfoFileSize = int32_t(s_.FileHandle->GetFileSize());
  s_.CurrFileSize = s_.InfoFileSize;
  s_.CurrFileName = entry;
  s_.CurrBytes = 0;
  s_.WorkFileName = entry;
  s_.TxDataLen = 0;
  for (char ch : entry) {
    uint8_t code = uint8_t(ch);
    if (code >= 'A' && code <= 'Z') code = uint8_t(code - 'A' + 'a');
    if (code == '\\') code = '/';
    s_.DataBuffer[s_.TxDataLen++] = code;
  }
  return true;
}

int16_t Kermit::KReadFile(int16_t StartPos, int16_t count) {
  if (count <= 0 || !s_.FileHandle) return 0;
  int total = 0;
  for (int done = 0; done < count; done += transfer::kPieceSize) {
    s_.Yield();
    s_.Pause(1);
    const int piece = std::min(transfer::kPieceSize, count - done);
    uint32_t read = 0;
    // A read that fails must not pass for the end of the file: the peer
    // would store a short copy as a whole one.
    if (!s_.FileHandle->ReadFile(FileBuf.data() + StartPos + done, uint32_t(piece), &read)) {
      throw transfer::TransferError("Can not read file " + s_.CurrFileName + ".");
    }
    total += int(read);
    if (int(read) < piece) break;
  }
  return int16_t(total);
}

void Kermit::ReadData() {
  const int limit = DataFieldLimit();
  EncodedLen = 0;
  RawCount = 0;
  auto out = [&](uint8_t c) { s_.DataBuffer[EncodedLen++] = c; };
  while (true) {
    s_.Yield();
    if (FileBufIndex >= FileBufLen) {
      FileBufLen = KReadFile(0, kFileChunk);
      if (FileBufLen == 0) {
        EndOfFile = kTrue;
        return;
      }
      FileBufIndex = 0;
    }
    uint8_t b = FileBuf[size_t(FileBufIndex)];
    ++RawCount;
    if (RepeatOn) {
      int n = 1;
      while (n < kMaxRun && FileBufIndex + n < FileBufLen && FileBuf[size_t(FileBufIndex + n)] == b) ++n;
      if (n >= kMinRun) {
        out(RepPrefix);
        out(uint8_t(ToChar(uint8_t(n))));
        RawCount = int16_t(RawCount + n - 1);
        FileBufIndex = int16_t(FileBufIndex + n - 1);
      }
    }
    const uint8_t low = b & 127;
    bool done = false;
    if (EightBitOn) {
      if (low == BinPrefix) {
        if (b & 128) out(BinPrefix);
        out(CtlPrefix);
        out(BinPrefix);
        done = true;
      } else if (b & 128) {
        // The prefix stands for bit 7, so the character itself goes as seven bits.
        out(BinPrefix);
        b = low;
      }
    }
    if (!done) {
      if (low < 32 || low == 127) {
        out(CtlPrefix);
        b = uint8_t(Ctrl(b));
      } else if (low == CtlPrefix || (RepeatOn && low == RepPrefix) || b == uint8_t(RepPrefix + 128)) {
        out(CtlPrefix);
      }
      out(b);
    }
    ++FileBufIndex;
    if (EncodedLen > limit) return;
  }
}

std::string Kermit::SafeName(const std::string& announced) {
  std::string name = announced;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(uint8_t(name[0]))) name = name.substr(2);
  name.erase(std::remove(name.begin(), name.end(), ':'), name.end());
  if (name == "." || name == "..") return "";
  return name;
}

void Kermit::GetFileInfo() {
  s_.WorkFileName.clear();
  int64_t size = 0;
  bool in_name = true;
  for (int i = 0; i < s_.RxDataLen; ++i) {
    s_.Yield();
    const uint8_t b = s_.DataBuffer[DataStart + i];
    if (in_name) {
      if (b == 0 || b == ' ') {
        in_name = false;
      } else {
        s_.WorkFileName += char(b);
      }
    } else if (b >= '0' && b <= '9') {
      // A size too large for the 32-bit counters is reported as unknown.
      size = size > std::numeric_limits<int32_t>::max() ? size : size * 10 + (b - '0');
    } else if (b == 0 || b == ' ') {
      break;
    }
  }
  AnnouncedName = s_.WorkFileName;
  s_.WorkFileName = SafeName(s_.WorkFileName);
  s_.InfoFileSize = size > std::numeric_limits<int32_t>::max() ? 0 : int32_t(size);
  s_.CurrFileName = s_.WorkFileName;
  s_.CurrFileSize = s_.InfoFileSize;
  s_.CurrBytes = 0;
}

int32_t Kermit::SaveData() {
  const int end = DataStart + s_.RxDataLen;
  // Characters past the field read as the 0 that ReadPacket stores behind it.
  auto at = [&](int i) -> uint8_t { return i < end ? s_.DataBuffer[i] : 0; };
  int16_t index = 0;
  int32_t written = 0;
  for (int i = DataStart; i < end; ++i) {
    s_.Yield();
    uint8_t c = at(i);
    int n = 1;
    if (RepeatOn && c == RepPrefix) {
      // A count outside 1..94 is no count a sender makes; the character
      // then stands once.
      n = UnChar(at(i + 1));
      if (n < 1 || n > kMaxRun) n = 1;
      i += 2;
      c = at(i);
    }
    uint8_t hi = 0;
    if (EightBitOn && c == BinPrefix) {
      hi = 128;
      c = at(++i);
    }
    if (c == CtlPrefix) {
      c = at(++i);
      const uint8_t low = c & 127;
      if (low >= 63 && low <= 95) c = uint8_t(Ctrl(c));
    }
    c = uint8_t(c | hi);
    if (n + index > kFileBufFlush) {
      KWriteFile(0, index);
      written += index;
      index = 0;
    }
    std::fill_n(FileBuf.begin() + index, n, c);
    index = int16_t(index + n);
  }
  KWriteFile(0, index);
  written += index;
  s_.CurrBytes += written;
  return written;
}

void Kermit::KWriteFile(int16_t StartPos, int16_t count) {
  if (count <= 0 || !s_.FileHandle) return;
  for (int done = 0; done < count; done += transfer::kPieceSize) {
    s_.Yield();
    s_.Pause(1);
    const int piece = std::min(transfer::kPieceSize, count - done);
    uint32_t wrote = 0;
    // A file with a hole in it must never be reported as received.
    if (!s_.FileHandle->WriteFile(FileBuf.data() + StartPos + done, uint32_t(piece), &wrote) ||
        wrote != uint32_t(piece)) {
      throw transfer::TransferError("Can not write file " + s_.CurrFileName + ".");
    }
  }
}

}  // namespace talvex::kermit
