// The ZModem frame layer: bytes off the port, ZDLE escaping, headers, data
// subpackets and the cancel sequence.
#include <algorithm>
#include <cstdint>
#include <exception>

#include "platform/automation_error.h"
#include "transfer/crc16.h"
#include "zmodem/zmodem.h"

namespace talvex::zmodem {

namespace {

constexpr int kReadPasses = 101;
constexpr uint32_t kEventDrivenPassMs = 2;
// ZPADs taken in front of one header: more is noise, not a header.
constexpr int kMostPads = 16;
constexpr int kLowNibbleMask = 15;
// The complemented CRC-32 of a good header leaves this residue in the register.
constexpr uint32_t kCrc32Residue = 0xDEBB20E3;

bool IsFlowControl(uint8_t b) { return b == kXON || b == kXOFF || b == (kXON | 0x80) || b == (kXOFF | 0x80); }

bool IsFrameEndCode(uint8_t b) { return b >= kZCRCE && b <= kZCRCW; }

// The values a hex digit stands for, or -1.
int HexValue(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// --- Port input --------------------------------------------------------------

int16_t ZModem::ZReadPort(int16_t StartPos, int16_t count) {
  if (count <= 0) return 0;
  if (StartPos < 0 || int(StartPos) + count > int(PortBuf.size())) {
    throw AutomationError(AutomationError::kSubscriptOutOfRange);
  }
  int total = 0;
  for (int done = 0; done < count; done += transfer::kPieceSize) {
    const int piece = std::min<int>(transfer::kPieceSize, count - done);
    s_.Yield();
    uint32_t read = 0;
    if (s_.PortHandle) s_.PortHandle->ReadFile(PortBuf.data() + StartPos + done, uint32_t(piece), &read);
    s_.Pause(1);
    total += int(read);
  }
  return int16_t(total);
}

int16_t ZModem::TimeOutRead() {
  // No failure is taken for a quiet line here: a line that went away ends
  // the transfer at once (TransferError), never after 30 s of time-outs.
  // The quiet time is kReadPasses passes; event-driven, where the device can
  // wait for the line, the same time by the clock (see WaitForLineUntil).
  // Its end is taken at the first wait: most reads find a byte at once.
  const uint32_t pass_ms = s_.EventDriven() ? kEventDrivenPassMs : 1;
  int64_t quiet_end_us = -1;
  for (int pass = 0; pass < kReadPasses;) {
    // Event-driven, a byte already taken from the port needs no yield of
    // its own: there are at most a piece's worth, and the loops that read
    // many bytes yield between them.
    if (!s_.EventDriven() || PortBufIndex >= PortBufLen) s_.Yield();
    // Event-driven, a stop taken in the yield (or before it) ends the read:
    // every caller ends on it, and the wait below may be long.
    if (s_.EventDriven() && s_.StopFlag != transfer::kFalse) return kTimeout;
    if (PortBufIndex >= PortBufLen) {
      // Event-driven, the look at the input does not wait: the wait for
      // the line below does, and wakes at the first byte. (The count's own
      // millisecond's wait would double the wake-ups of every quiet pass.)
      const int16_t waiting = comm_.PeekAvailDataCount();
      if (waiting > 0) {
        PortBufLen = ZReadPort(0, std::min<int16_t>(waiting, transfer::kPieceSize));
        PortBufIndex = 0;
      }
    }
    if (PortBufIndex < PortBufLen) {
      const uint8_t b = PortBuf[size_t(PortBufIndex++)];
      s_.RxBuffer[0] = b;
      if (!IsFlowControl(b)) return b;
      // Event-driven, the bytes after a passed-over XON (a hex header's
      // last byte) may be here already: a wait for the line would sleep
      // until the peer, which waits for our answer to them, gave up on it.
      if (s_.EventDriven() && PortBufIndex < PortBufLen) {
        ++pass;
        continue;
      }
    }
    // A counted pass lasts about 2 ms either way: the count's millisecond
    // and this one under fixed pacing, this wait alone when event-driven.
    if (quiet_end_us < 0) quiet_end_us = s_.QuietEndUs(kReadPasses * kEventDrivenPassMs);
    const transfer::SharedState::QuietPass waited = s_.WaitForLineUntil(quiet_end_us, pass_ms);
    if (waited == transfer::SharedState::QuietPass::kTimeUp) break;
    if (waited == transfer::SharedState::QuietPass::kCounted) ++pass;
  }
  return kTimeout;
}

bool ZModem::InputWaiting() {
  while (true) {
    if (PortBufIndex >= PortBufLen) {
      const int16_t waiting = comm_.PeekAvailDataCount();
      if (waiting <= 0) return false;
      PortBufLen = ZReadPort(0, std::min<int16_t>(waiting, transfer::kPieceSize));
      PortBufIndex = 0;
      if (PortBufLen <= 0) return false;
    }
    if (!IsFlowControl(PortBuf[size_t(PortBufIndex)])) return true;
    ++PortBufIndex;
  }
}

int16_t ZModem::ReadInFrame() {
  int16_t b = TimeOutRead();
  for (int wait = 1; wait < patience_ && b == kTimeout && s_.StopFlag == transfer::kFalse; ++wait) b = TimeOutRead();
  return b;
}

// --- Sending -----------------------------------------------------------------

uint8_t ZModem::GetHexHi(uint8_t b) { return GetHexLo(uint8_t(b >> 4)); }

uint8_t ZModem::GetHexLo(uint8_t b) {
  const int nibble = b & kLowNibbleMask;
  return uint8_t(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
}

bool ZModem::EscapeChar(uint8_t b) {
  const bool escape = MustEscape(b, LastSent);
  LastSent = escape ? uint8_t(b ^ 0x40) : b;
  return escape;
}

int ZModem::EscapeData() {
  // The bytes are escaped a run at a time, one yield for each (one a byte
  // under fixed pacing). Escaped, a long subpacket may not fit TxBuffer:
  // what has been escaped goes out first whenever the next run and a
  // subpacket's end might not.
  const int run = s_.EventDriven() ? transfer::SharedState::kBytesAYield : 1;
  const int flush_at = transfer::TransferBuffer::kSize - 2 * run - kSubpacketEndRoom;
  const int length = s_.TxDataLen;
  const uint8_t* data = s_.DataBuffer.Run(0, length);
  uint8_t* tx = s_.TxBuffer.Run(0, flush_at + 2 * run);
  // Kept in a local: a store through tx may alias the member.
  uint8_t last = 0;
  int out = 0;
  for (int start = 0; start < length; start += run) {
    s_.Yield();
    if (out > flush_at) {
      comm_.TxData(0, out);
      out = 0;
    }
    const int end = std::min(length, start + run);
    for (int i = start; i < end; ++i) {
      const uint8_t b = data[i];
      if (MustEscape(b, last)) {
        tx[out++] = kZDLE;
        tx[out++] = last = uint8_t(b ^ 0x40);
      } else {
        tx[out++] = last = b;
      }
    }
  }
  LastSent = last;
  return out;
}

void ZModem::EscapeBlock() { comm_.TxData(0, EscapeData()); }

void ZModem::SendByte(uint8_t b) {
  if (EscapeChar(b)) {
    s_.TxBuffer[0] = kZDLE;
    s_.TxBuffer[1] = LastSent;
    comm_.TxData(0, 2);
  } else {
    s_.TxBuffer[0] = b;
    comm_.TxData(0, 1);
  }
}

void ZModem::SendHexHeader() {
  try {
    s_.DataBuffer[0] = TxHeaderType;
    for (int i = 0; i < 4; ++i) s_.DataBuffer[i + 1] = HeaderBytes[size_t(i)];
    comm_.CRC16(0, 5, true);
    int n = 0;
    const auto put_hex = [&](uint8_t b) {
      s_.TxBuffer[n++] = GetHexHi(b);
      s_.TxBuffer[n++] = GetHexLo(b);
    };
    s_.TxBuffer[n++] = kZPAD;
    s_.TxBuffer[n++] = kZPAD;
    s_.TxBuffer[n++] = kZDLE;
    s_.TxBuffer[n++] = kZHEX;
    put_hex(TxHeaderType);
    for (int i = 0; i < 4; ++i) put_hex(HeaderBytes[size_t(i)]);
    put_hex(s_.CrcHigh);
    put_hex(s_.CrcLow);
    s_.TxBuffer[n++] = 13;
    s_.TxBuffer[n++] = 0x8A;
    // ZACK and ZFIN go without XON: a sender may take the byte after them
    // for the start of the next frame, and "OO" follows ZFIN.
    if (TxHeaderType != kZACK && TxHeaderType != kZFIN) s_.TxBuffer[n++] = kXON;
    comm_.TxData(0, n);
  } catch (const transfer::TransferError&) {
    throw;  // the line went away: nothing will answer
  } catch (const std::exception&) {
    // A header lost on the way is answered by the peer's time-out.
  }
}

void ZModem::SendBinaryHeader() { SendBinary(kZBIN); }

void ZModem::SendBinaryHeader32() { SendBinary(kZBIN32); }

void ZModem::SendBinary(uint8_t kind) {
  try {
    s_.DataBuffer[0] = TxHeaderType;
    for (int i = 0; i < 4; ++i) s_.DataBuffer[i + 1] = HeaderBytes[size_t(i)];
    uint8_t bytes[9] = {TxHeaderType, HeaderBytes[0], HeaderBytes[1], HeaderBytes[2], HeaderBytes[3]};
    int count = 5;
    if (kind == kZBIN32) {
      const uint32_t crc = ~uint32_t(comm_.AddCrc32(0, 5, comm_.InitCrc32(kCrc32Polynomial, -1)));
      for (int i = 0; i < 4; ++i) bytes[count++] = uint8_t(crc >> (8 * i));
    } else {
      comm_.CRC16(0, 5, true);
      bytes[count++] = s_.CrcHigh;
      bytes[count++] = s_.CrcLow;
    }
    // The whole header in one write: the same bytes as a write per byte,
    // without a pause after each of them.
    int n = 0;
    s_.TxBuffer[n++] = kZPAD;
    s_.TxBuffer[n++] = kZDLE;
    s_.TxBuffer[n++] = kind;
    for (int i = 0; i < count; ++i) {
      if (EscapeChar(bytes[i])) s_.TxBuffer[n++] = kZDLE;
      s_.TxBuffer[n++] = LastSent;
    }
    comm_.TxData(0, n);
  } catch (const transfer::TransferError&) {
    throw;
  } catch (const std::exception&) {
    // As for hex headers: the peer's time-out answers a lost header.
  }
}

void ZModem::SendData16() { SendData(false); }

void ZModem::SendData32() { SendData(true); }

void ZModem::SendData(bool crc32) {
  // The data, the frame end, the CRC bytes and the XON after ZCRCW go out
  // in one write: the same bytes as a write each, without the pauses.
  int n = EscapeData();
  s_.DataBuffer[s_.TxDataLen] = TxFrameEnd;
  uint8_t check[4];
  int count = 0;
  if (crc32) {
    const uint32_t crc = ~uint32_t(comm_.AddCrc32(0, int16_t(s_.TxDataLen + 1), comm_.InitCrc32(kCrc32Polynomial, -1)));
    for (int i = 0; i < 4; ++i) check[count++] = uint8_t(crc >> (8 * i));
  } else {
    comm_.CRC16(0, s_.TxDataLen + 1, true);
    check[count++] = s_.CrcHigh;
    check[count++] = s_.CrcLow;
  }
  s_.TxBuffer[n++] = kZDLE;
  s_.TxBuffer[n++] = TxFrameEnd;
  for (int i = 0; i < count; ++i) {
    if (EscapeChar(check[i])) s_.TxBuffer[n++] = kZDLE;
    s_.TxBuffer[n++] = LastSent;
  }
  if (TxFrameEnd == kZCRCW) s_.TxBuffer[n++] = kXON;
  static_assert(2 + 2 * 4 + 1 <= kSubpacketEndRoom);
  comm_.TxData(0, n);
}

void ZModem::SendAbort() {
  // Eight ZDLE (CAN) make any receiver give up, even one that has swallowed
  // a few as escapes; the backspaces erase them from a terminal.
  for (int i = 0; i < 8; ++i) s_.TxBuffer[i] = kZDLE;
  for (int i = 8; i < 16; ++i) s_.TxBuffer[i] = 8;
  comm_.TxData(0, 16);
}

// --- Header values -----------------------------------------------------------

void ZModem::PutLongIntoHeader(int32_t v) {
  for (int i = 0; i < 4; ++i) HeaderBytes[size_t(i)] = uint8_t(transfer::CommCalls::RightShift(v, 8 * i) & 0xFF);
}

int32_t ZModem::GetLongFromHeader() {
  if (HeaderBytes[3] >= 128) {
    throw transfer::TransferError("The ZModem peer sent a position beyond 2 GB, action terminated.");
  }
  int32_t v = HeaderBytes[3];
  for (int i = 2; i >= 0; --i) v = transfer::CommCalls::LeftShift(v, 8) + HeaderBytes[size_t(i)];
  return v;
}

// --- Reading -----------------------------------------------------------------

int16_t ZModem::GetZDLE() {
  int16_t b = ReadInFrame();
  if (b != kZDLE) return b;
  b = ReadInFrame();
  for (int more = 0; more < 3 && b == kZDLE; ++more) b = ReadInFrame();
  if (b == kTimeout) return kTimeout;
  if (b == kZDLE) return kGotCan;
  if (b >= kZCRCE && b <= kZCRCW) return int16_t(256 + b);
  if (b == kZRUB0) return 0x7F;
  if (b == kZRUB1) return 0xFF;
  if ((b & 0x60) == 0x40) return int16_t(b ^ 0x40);
  return kBadRead;
}

int16_t ZModem::GetHex() {
  const int16_t first = ReadInFrame();
  if (first == kTimeout) return kBadRead;
  const int16_t second = ReadInFrame();
  if (second == kTimeout) return kBadRead;
  const int high = HexValue(first);
  const int low = HexValue(second);
  // A digit hit by noise makes the header unreadable, never the transfer.
  if (high < 0 || low < 0) return kBadRead;
  return int16_t(high * 16 + low);
}

void ZModem::StoreHeaderField(int index, uint8_t value) {
  s_.DataBuffer[index] = value;
  if (index == 0) {
    RxHeaderType = value;
  } else {
    HeaderBytes[size_t(index - 1)] = value;
  }
}

int16_t ZModem::GetHexHeader() {
  for (int i = 0; i < 5; ++i) {
    if (i > 0) s_.Yield();
    const int16_t v = GetHex();
    if (v < 0) return kBadRead;
    StoreHeaderField(i, uint8_t(v));
  }
  comm_.CRC16(0, 5, true);
  const int16_t crc_high = GetHex();
  if (crc_high != s_.CrcHigh) return kBadRead;
  const int16_t crc_low = GetHex();
  if (crc_low != s_.CrcLow) return kBadRead;
  TimeOutRead();  // CR
  TimeOutRead();  // LF
  return s_.DataBuffer[0];
}

bool ZModem::GetBinaryFields() {
  for (int i = 0; i < 5; ++i) {
    if (i > 0) s_.Yield();
    const int16_t v = GetZDLE();
    if (v < 0 || v > 255) return false;
    StoreHeaderField(i, uint8_t(v));
  }
  return true;
}

int16_t ZModem::GetBinaryHeader() {
  if (!GetBinaryFields()) return kBadRead;
  comm_.CRC16(0, 5, true);
  const int16_t crc_high = GetZDLE();
  if (crc_high != s_.CrcHigh) return kBadRead;
  const int16_t crc_low = GetZDLE();
  if (crc_low != s_.CrcLow) return kBadRead;
  return s_.DataBuffer[0];
}

int16_t ZModem::GetBinaryHeader32() {
  if (!GetBinaryFields()) return kBadRead;
  for (int i = 5; i < 9; ++i) {
    const int16_t v = GetZDLE();
    if (v < 0 || v > 255) return kBadRead;
    s_.DataBuffer[i] = uint8_t(v);
  }
  const int32_t start = comm_.InitCrc32(kCrc32Polynomial, -1);
  const int32_t residue = comm_.AddCrc32(0, 9, start);
  if (uint32_t(residue) != kCrc32Residue) return kBadRead;
  return s_.DataBuffer[0];
}

int16_t ZModem::GetHeader() {
  LineQuiet = false;
  PassedWindowEnd = false;
  const bool crc32 = RxCrc32;
  RxCrc32 = false;
  RxHeaderType = GetHeaderBody();
  // A header that did not read leaves the kind of the last good one.
  if (RxHeaderType < 0) RxCrc32 = crc32;
  return RxHeaderType;
}

int16_t ZModem::GetHeaderBody() {
  int16_t b = TimeOutRead();
  LineQuiet = b == kTimeout;
  if (b == kZDLE) {
    // A cancel arrives where a header should: count it across calls.
    if (++cancel_run_ < 5) return kBadRead;
    cancel_run_ = 0;
    s_.PeerCancelled = true;
    return kZCAN;
  }
  // An escaped byte never reads as a frame end, so ZDLE ZCRCW in data that
  // is being skipped is the end of a window.
  PassedWindowEnd = cancel_run_ > 0 && b == kZCRCW;
  cancel_run_ = 0;
  if (b != 'r' && b != kZPAD) return kBadRead;
  // A header has begun: a pause inside it is the line's, not its end.
  const Patience patience(this);
  if (b == 'r') {
    // "rz" and a CR in front of the first header.
    ReadInFrame();
    ReadInFrame();
    b = ReadInFrame();
  }
  if (b != kZPAD) return kBadRead;
  // A sender may put any number of ZPADs in front of any header; a hex
  // header has at least two.
  int pads = 1;
  for (b = ReadInFrame(); b == kZPAD && pads < kMostPads; b = ReadInFrame()) ++pads;
  if (b != kZDLE) return kBadRead;
  b = ReadInFrame();
  if (b == kZHEX && pads >= 2) return GetHexHeader();
  if (b == kZBIN) return GetBinaryHeader();
  if (b == kZBIN32) {
    const int16_t type = GetBinaryHeader32();
    if (type >= 0) RxCrc32 = true;
    return type;
  }
  return kBadRead;
}

int16_t ZModem::GetData16() { return GetDataBody(false); }

int16_t ZModem::GetData32() { return GetDataBody(true); }

int16_t ZModem::GetDataBody(bool crc32) {
  constexpr int kStreamedSubpacket = 1024;
  const Patience patience(this);
  s_.RxDataLen = 0;
  RxMaybeJoined = false;
  uint16_t crc16 = 0;  // the CRC-16 register over the data so far
  for (int read = 0; s_.StopFlag == transfer::kFalse; ++read) {
    s_.YieldForByte(read);
    // Senders stream subpackets of at least 1024 bytes: the rest of one is
    // taken in a read or two rather than one read per millisecond's piece.
    if (PortBufIndex >= PortBufLen) s_.WaitForBytes(kStreamedSubpacket - s_.RxDataLen % kStreamedSubpacket);
    const int16_t v = GetZDLE();
    if (v >= 0 && v <= 255) {
      // A subpacket longer than any sender sends is one whose end was hit
      // by noise: a damaged subpacket, asked for again like any other.
      if (s_.RxDataLen >= kMaxSubpacket) return kBadRead;
      s_.DataBuffer[s_.RxDataLen++] = uint8_t(v);
      if (!crc32) {
        crc16 = transfer::Crc16Step(crc16, uint8_t(v));
        // The register is back at 0 two bytes after a frame-end code, as
        // after the end and the CRC of a subpacket whose ZDLE was lost.
        const int end_at = s_.RxDataLen - 3;
        if (crc16 == 0 && end_at >= 0 && IsFrameEndCode(s_.DataBuffer[end_at])) RxMaybeJoined = true;
      }
      continue;
    }
    if (v >= kGotCRCE && v <= kGotCRCW) {
      s_.DataBuffer[s_.RxDataLen] = uint8_t(v - 256);
      if (crc32) {
        // The CRC is compared, not run over: its four bytes would not fit
        // DataBuffer behind a subpacket of 8192 bytes.
        const uint32_t crc =
            ~uint32_t(comm_.AddCrc32(0, int16_t(s_.RxDataLen + 1), comm_.InitCrc32(kCrc32Polynomial, -1)));
        for (int i = 0; i < 4; ++i) {
          if (GetZDLE() != int16_t((crc >> (8 * i)) & 0xFF)) return kBadRead;
        }
        return v;
      }
      comm_.CRC16(0, s_.RxDataLen + 1, true);
      const int16_t crc_high = GetZDLE();
      if (crc_high != s_.CrcHigh) return kBadRead;
      const int16_t crc_low = GetZDLE();
      if (crc_low != s_.CrcLow) return kBadRead;
      return v;
    }
    if (v == kGotCan) {
      s_.PeerCancelled = true;
      return kZCAN;
    }
    return v == kTimeout ? kTimeout : kBadRead;
  }
  return kBadRead;
}

}  // namespace talvex::zmodem
