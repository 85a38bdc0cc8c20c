// Kermit file data and file names: the "F" packet's name field both ways,
// and the prefixing and repeat-count encoding of "D" packets both ways.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "kermit/kermit.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "transfer/file_to_send.h"
#include "transfer/received_file.h"

namespace talvex::kermit {

namespace {

using transfer::kFalse;
using transfer::kTrue;

constexpr int kMaxRun = 94;  // longest run one repeat count can carry
constexpr int kMinRun = 4;   // shorter runs cost less as single bytes

// The control characters (seven bits; their 8-bit twins go the same way)
// that a cautious sender still prefixes, because something on a real path
// acts on them or the packet framing needs them out of the data. Every
// other control character crosses an 8-bit path unharmed and is taken as
// itself by every receiver.
constexpr bool CautiousControl(uint8_t low) {
  switch (low) {
    case 0:   // NUL: dropped by terminal servers and telnet (as the pad after a CR)
    case 1:   // the packet mark: a receiver starts a new packet on it
    case 3:   // Ctrl-C, Ctrl-Z, Ctrl-\: a tty with signals on turns them into
    case 26:  //   signals, and Kermit programs in remote mode take a run of
    case 28:  //   Ctrl-C as the user's interrupt
    case 10:  // LF and CR: lines, ttys and telnet translate line ends; CR is
    case 13:  //   also the usual end of a packet
    case 16:  // DLE: the escape of X.25 PADs and of some modems
    case 17:  // XON and XOFF: software flow control anywhere on the path
    case 19:
    case 24:   // CAN: a run of them cancels an XModem or ZModem transfer, which
               //   terminal programs on the path watch for
    case 29:   // Ctrl-]: the escape of telnet
    case 30:   // Ctrl-^: the escape of terminal servers
    case 127:  // DEL: dropped as padding or rubout; its twin 255 is telnet's IAC
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Kermit::CreateFileInfo(int16_t FileIndexVal) {
  const std::string& entry = s_.FileList.at(size_t(FileIndexVal));
  if (!transfer::OpenFileToSend(s_, entry)) return false;
  s_.WorkFileName = entry;
  s_.TxDataLen = 0;
  // Encoded as data is, so that a prefix character in a name reaches the
  // receiver as itself.
  for (const char ch : transfer::NameOnLine(entry)) PutEncoded(uint8_t(ch), &s_.TxDataLen);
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
      throw transfer::TransferError("Can not read file " + s_.CurrFileName + ".",
                                    platform::OsReason(errno, platform::OsErrorContext::kFile));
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
  for (int unit = 0;; ++unit) {
    s_.YieldForByte(unit);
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
    if (TextFile && b == '\n') {
      // A text line ends in CR LF on the line, whatever the local convention.
      PutEncoded('\r', &EncodedLen);
    } else if (RepeatOn) {
      int n = 1;
      while (n < kMaxRun && FileBufIndex + n < FileBufLen && FileBuf[size_t(FileBufIndex + n)] == b) ++n;
      if (n >= kMinRun) {
        s_.DataBuffer[EncodedLen++] = RepPrefix;
        s_.DataBuffer[EncodedLen++] = uint8_t(ToChar(uint8_t(n)));
        RawCount = int16_t(RawCount + n - 1);
        FileBufIndex = int16_t(FileBufIndex + n - 1);
      }
    }
    PutEncoded(b, &EncodedLen);
    ++FileBufIndex;
    // A long packet of repeat counts stands for more bytes than RawCount
    // holds: the field ends before the count could pass its range.
    if (EncodedLen > limit || RawCount > INT16_MAX - kMaxRun) return;
  }
}

void Kermit::PutEncoded(uint8_t b, int16_t* length) {
  auto out = [&](uint8_t c) { s_.DataBuffer[(*length)++] = c; };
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
      if (PrefixesControl(low)) {
        out(CtlPrefix);
        b = uint8_t(Ctrl(b));
      }
    } else if (low == CtlPrefix || (RepeatOn && low == RepPrefix) || b == uint8_t(RepPrefix + 128)) {
      out(CtlPrefix);
    }
    out(b);
  }
}

bool Kermit::PrefixesControl(uint8_t low) const {
  // The end-of-line the receiver asked for may be any control character;
  // inside the data it could end the packet early.
  return s_.KermitPrefix == transfer::KermitPrefixing::kAll || CautiousControl(low) || low == (EolChar & 127);
}

void Kermit::GetFileInfo() {
  // The name is encoded as data is (a#b.txt arrives as a##b.txt) and runs to
  // the end of the field: a space is part of it. The size travels in the
  // attribute packet, if at all.
  std::string name = DecodeField();
  name = name.substr(0, name.find('\0'));  // no file name holds one
  // Control characters have no place in a name shown on a terminal.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return uint8_t(c) < 32 || c == 127; }, '_');
  AnnouncedName = name;
  // Until an attribute packet says otherwise, a file is binary and undated.
  TextFile = false;
  held_cr_ = false;
  s_.ReceivedStamp = {};
  s_.WorkFileName = LowerIfAllUpper(transfer::StoredName(name));
  s_.InfoFileSize = 0;
  s_.CurrFileName = s_.WorkFileName;
  s_.CurrFileSize = s_.InfoFileSize;
  s_.CurrBytes = 0;
}

std::string Kermit::LowerIfAllUpper(std::string name) {
  // Kermit senders announce names in upper case unless told to send them
  // literally, so NOTES.TXT is notes.txt whose case was lost on the way. A
  // name with any lower-case letter was sent literally and keeps its case.
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (std::any_of(name.begin(), name.end(), is_lower)) return name;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return name;
}

void Kermit::DecodeUnit(int* i, int end, uint8_t* byte, int* count) const {
  // Characters past the field read as the 0 that ReadPacket stores behind it.
  auto at = [&](int k) -> uint8_t { return k < end ? s_.DataBuffer[k] : 0; };
  uint8_t c = at(*i);
  int n = 1;
  if (RepeatOn && c == RepPrefix) {
    // A count outside 1..94 is no count a sender makes; the character
    // then stands once.
    n = UnChar(at(*i + 1));
    if (n < 1 || n > kMaxRun) n = 1;
    *i += 2;
    c = at(*i);
  }
  uint8_t hi = 0;
  if (EightBitOn && c == BinPrefix) {
    hi = 128;
    c = at(++*i);
  }
  if (c == CtlPrefix) {
    c = at(++*i);
    const uint8_t low = c & 127;
    if (low >= 63 && low <= 95) c = uint8_t(Ctrl(c));
  }
  ++*i;
  *byte = uint8_t(c | hi);
  *count = n;
}

std::string Kermit::DecodeField() const {
  const int end = DataStart + s_.RxDataLen;
  std::string field;
  for (int i = DataStart; i < end;) {
    uint8_t c = 0;
    int n = 0;
    DecodeUnit(&i, end, &c, &n);
    field.append(size_t(n), char(c));
  }
  return field;
}

std::string Kermit::DecodeText() const {
  std::string text = DecodeField();
  // The text is shown to the host: line ends and other control characters
  // become spaces.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return uint8_t(c) < 32 || c == 127; }, ' ');
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

int32_t Kermit::SaveData() {
  const int end = DataStart + s_.RxDataLen;
  int16_t index = 0;
  int32_t written = 0;
  for (int i = DataStart, unit = 0; i < end; ++unit) {
    s_.YieldForByte(unit);
    uint8_t c = 0;
    int n = 0;
    DecodeUnit(&i, end, &c, &n);
    // Text may add the CR held back from the packet before.
    if (n + 1 + index > kFileBufFlush) {
      KWriteFile(0, index);
      written += index;
      index = 0;
    }
    if (!TextFile) {
      std::fill_n(FileBuf.begin() + index, n, c);
      index = int16_t(index + n);
      continue;
    }
    // Text: CR LF becomes LF. A CR is held until the next character shows
    // whether it ends a line, which may be in the next packet.
    for (int k = 0; k < n; ++k) {
      if (held_cr_ && c != '\n') FileBuf[size_t(index++)] = '\r';
      held_cr_ = c == '\r';
      if (!held_cr_) FileBuf[size_t(index++)] = c;
    }
  }
  KWriteFile(0, index);
  written += index;
  s_.CurrBytes += written;
  return written;
}

void Kermit::FinishText() {
  if (!held_cr_) return;
  held_cr_ = false;
  FileBuf[0] = '\r';
  KWriteFile(0, 1);
  s_.CurrBytes += 1;
}

FileAttributes Kermit::GetAttributes() const {
  FileAttributes a;
  const int end = DataStart + PacketDataLen;
  auto number = [](const std::string& v) -> std::optional<int64_t> {
    if (v.empty() || v.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (const char ch : v) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + (ch - '0');
    }
    return n;
  };
  std::optional<int64_t> kilobytes;
  for (int i = DataStart; i + 1 < end;) {
    const uint8_t tag = s_.DataBuffer[i];
    const int length = UnChar(s_.DataBuffer[i + 1]);
    if (length < 0 || i + 2 + length > end) break;
    const uint8_t* at = s_.DataBuffer.Run(i + 2, length);
    const std::string value(at, at + length);
    i += 2 + length;
    switch (tag) {
      case '!':
        kilobytes = number(value);
        break;
      case '1':
        a.size = number(value);
        break;
      case '"':
        if (!value.empty() && (value[0] == 'A' || value[0] == 'B')) a.text = value[0] == 'A';
        break;
      case '#':
        a.mtime = ParseDateText(value);
        break;
      case '+':
        if (!value.empty()) a.disposition = value[0];
        break;
      default:
        break;
    }
  }
  if (!a.size && kilobytes && *kilobytes < (int64_t{1} << 40)) a.size = *kilobytes * 1024;
  return a;
}

int16_t Kermit::PrepAttributes(int64_t size, const platform::FileStamp& stamp, bool text) const {
  int16_t length = 0;
  auto put = [&](char tag, const std::string& value) {
    s_.DataBuffer[length++] = uint8_t(tag);
    s_.DataBuffer[length++] = uint8_t(ToChar(uint8_t(value.size())));
    for (const char ch : value) s_.DataBuffer[length++] = uint8_t(ch);
  };
  put('"', text ? "A" : "B8");
  put('!', std::to_string((size + 1023) / 1024));
  put('1', std::to_string(size));
  if (stamp.mtime) put('#', DateText(*stamp.mtime));
  return length;
}

std::string Kermit::DateText(int64_t mtime) {
  const std::time_t t = std::time_t(mtime);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &local) == 0) return {};
  return text;
}

std::optional<int64_t> Kermit::ParseDateText(const std::string& text) {
  // "yyyymmdd", then optionally " hh:mm" and ":ss"; two-digit years are
  // read as 19yy, as old senders meant them.
  auto digits = [&](size_t at, size_t count, int* out) {
    if (at + count > text.size()) return false;
    int v = 0;
    for (size_t k = at; k < at + count; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      v = v * 10 + (text[k] - '0');
    }
    *out = v;
    return true;
  };
  std::tm tm{};
  size_t at = 0;
  int year = 0;
  if (text.size() >= 8 && digits(0, 8, &year) && (text.size() == 8 || text[8] == ' ')) {
    digits(0, 4, &year);
    at = 4;
  } else if (digits(0, 2, &year)) {
    year += 1900;
    at = 2;
  } else {
    return std::nullopt;
  }
  int month = 0;
  int day = 0;
  if (!digits(at, 2, &month) || !digits(at + 2, 2, &day)) return std::nullopt;
  at += 4;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (at < text.size()) {
    if (text[at] != ' ' || !digits(at + 1, 2, &hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(at + 4, 2, &minute)) {
      return std::nullopt;
    }
    at += 6;
    if (at < text.size() && (text[at] != ':' || !digits(at + 1, 2, &second))) return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // No file dates from before 1970; the local time of such a year may not
  // even be one the zone database agrees with itself about.
  if (year < 1970) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == std::time_t(-1)) return std::nullopt;
  return int64_t(t);
}

void Kermit::KWriteFile(int16_t StartPos, int16_t count) {
  if (count <= 0 || !s_.FileHandle) return;
  for (int done = 0; done < count; done += transfer::kPieceSize) {
    s_.Yield();
    s_.Pause(1);
    const int piece = std::min(transfer::kPieceSize, count - done);
    uint32_t wrote = 0;
    errno = 0;
    // A file with a hole in it must never be reported as received.
    if (!s_.FileHandle->WriteFile(FileBuf.data() + StartPos + done, uint32_t(piece), &wrote) ||
        wrote != uint32_t(piece)) {
      throw transfer::TransferError("Can not write file " + s_.CurrFileName + ".",
                                    errno != 0 ? platform::OsReason(errno, platform::OsErrorContext::kFile) : "");
    }
  }
}

}  // namespace talvex::kermit
