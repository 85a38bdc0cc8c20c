// The ZModem file information: the name and size that follow a ZFILE header,
// built for a file to send and parsed from a sender's offer, and the writing
// of received data.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "transfer/file_stamp_fields.h"
#include "transfer/file_to_send.h"
#include "transfer/received_file.h"
#include "zmodem/zmodem.h"

namespace talvex::zmodem {

// The information is the name, a NUL, the decimal InfoFileSize that OpenFileToSend left, stamp
// fields only when FileStamps is set, and a closing NUL: "a.txt" of 1200 bytes without stamps
// gives "a.txt\0" "1200\0", so TxDataLen is 11.
bool ZModem::CreateFileInfo(int16_t FileIndexVal) {
  const std::string& entry = s_.FileList.at(size_t(FileIndexVal));
  if (!transfer::OpenFileToSend(s_, entry)) return false;
  std::string info = transfer::NameOnLine(entry);
  info += '\0';
  info += std::to_string(s_.InfoFileSize);
  if (s_.FileStamps) info += transfer::StampFields(s_.FileHandle->GetStamp());
  info += '\0';
  // A name too long for one subpacket is an error, not a write past DataBuffer.
  uint8_t* out = s_.DataBuffer.Run(0, int(info.size()));
  for (size_t i = 0; i < info.size(); ++i) out[i] = uint8_t(info[i]);
  s_.TxDataLen = int16_t(info.size());
  return true;
}

void ZModem::GetFileInfo() {
  std::string name;
  std::string fields;  // size, time, mode, ...
  bool in_fields = false;
  // Bytes before the first NUL form the name, and bytes up to the next NUL form the fields.
  // Without any NUL the name takes everything and the fields stay empty.
  for (int i = 0; i <= s_.RxDataLen; ++i) {
    s_.Yield();
    const uint8_t b = s_.DataBuffer[i];
    if (!in_fields) {
      if (b == 0) {
        in_fields = true;
      } else {
        name += char(b);
      }
      continue;
    }
    if (b == 0) break;
    fields += char(b);
  }
  int32_t size = 0;
  bool has_size = false;
  size_t size_end = 0;
  // The size runs up to the first space, and non-digit characters in it are skipped rather than
  // rejected.
  for (; size_end < fields.size() && fields[size_end] != ' '; ++size_end) {
    const char b = fields[size_end];
    if (b < '0' || b > '9') continue;
    const int digit = b - '0';
    // The check stops overflow before it happens: with size 214748364, digit 7 gives exactly
    // 2147483647, while digit 8 exceeds (2147483647 - 8) / 10 = 214748363 and throws.
    if (size > (std::numeric_limits<int32_t>::max() - digit) / 10) {
      throw transfer::TransferError("The size of " + name + " is too large, action terminated.");
    }
    size = size * 10 + digit;
    has_size = true;
  }
  // The stamp parser gets the rest of the fields from the space on, or nothing.
  s_.ReceivedStamp = transfer::ParseStampFields(std::string_view(fields).substr(size_end));
  AnnouncedName = name;
  s_.WorkFileName = transfer::StoredName(name);
  s_.CurrFileName = s_.WorkFileName;
  s_.InfoFileSize = size;
  s_.CurrFileSize = size;
  s_.CurrBytes = 0;
  // With no digit the file size fields read 0, but AnnouncedSize tells the missing size apart.
  AnnouncedSize = has_size ? size : -1;
}

uint32_t ZModem::FileCrc32(platform::File& file, int64_t length) {
  constexpr int kPiece = 4096;
  int32_t crc = comm_.InitCrc32(kCrc32Polynomial, -1);
  // A failed seek gives the CRC of no bytes.
  if (!file.SetFilePointer(0)) return ~uint32_t(crc);
  while (length > 0) {
    s_.Yield();
    uint32_t got = 0;
    const int want = int(std::min<int64_t>(length, kPiece));
    // A failed or empty read ends the sum, so the CRC covers only the bytes read so far.
    if (!file.ReadFile(s_.DataBuffer.Run(0, want), uint32_t(want), &got) || got == 0) break;
    crc = comm_.AddCrc32(0, int16_t(got), crc);
    length -= got;
  }
  return ~uint32_t(crc);
}

void ZModem::PutCrcIntoHeader(uint32_t crc) {
  // Lowest byte first, so 0x11223344 fills HeaderBytes with 44 33 22 11; GetCrcFromHeader reverses
  // this, and HeaderBytes[4] is left untouched.
  for (int i = 0; i < 4; ++i) HeaderBytes[size_t(i)] = uint8_t(crc >> (8 * i));
}

uint32_t ZModem::GetCrcFromHeader() const {
  uint32_t crc = 0;
  for (int i = 3; i >= 0; --i) crc = (crc << 8) | HeaderBytes[size_t(i)];
  return crc;
}

void ZModem::SaveToFile() { comm_.GoodWriteFile(0, s_.RxDataLen); }

}  // namespace talvex::zmodem
