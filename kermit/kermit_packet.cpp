// The Kermit packet layer: block checks, building and sending one packet,
// and reading one packet from the port through the read-ahead buffer.
#include <algorithm>
#include <cstring>

#include "kermit/kermit.h"

namespace talvex::kermit {

namespace {

constexpr int kPortBufFill = 1600;  // most bytes taken from the driver at once
constexpr int kPortPiece = 300;
constexpr int kGetCharPolls = 101;
constexpr int kNormalLimit = 93;  // largest LEN value of a normal packet we build

// The type-1 fold of a running sum into six bits.
int Fold(int32_t s) { return ((s & 255) + ((s & 255) >> 6)) & 63; }

}  // namespace

int16_t Kermit::GetCheckLen() const {
  if (CheckType == '1') return 3;
  if (CheckType == '2') return 4;
  return 5;
}

void Kermit::UpdateCheck(uint8_t b) {
  if (CheckType == '1' || CheckType == '2') CheckSum += b;
}

void Kermit::SendPacket(uint8_t PacketType, int16_t PacketNo, int16_t DataLen) {
  if (PadCount > 0) {
    for (int i = 0; i < PadCount; ++i) {
      s_.Yield();
      s_.TxBuffer[i] = PadChar;
    }
    comm_.TxData(0, PadCount);
  }
  s_.TxBuffer[0] = kMark;
  const int a = DataLen + GetCheckLen();
  CheckSum = 0;
  auto put = [&](int index, uint8_t ch) {
    s_.TxBuffer[index] = ch;
    UpdateCheck(ch);
  };
  put(2, uint8_t(ToChar(uint8_t(PacketNo & 63))));
  if (a <= kNormalLimit) {
    put(1, uint8_t(ToChar(uint8_t(a))));
    put(3, PacketType);
    s_.TxDataLen = 4;
  } else {
    // LENX counts the data and check characters; HCHECK folds the header
    // characters as they go out.
    const int lenx = DataLen + CheckChars();
    put(1, uint8_t(ToChar(0)));
    put(3, PacketType);
    put(4, uint8_t(ToChar(uint8_t(lenx / 95))));
    put(5, uint8_t(ToChar(uint8_t(lenx % 95))));
    const int32_t header = s_.TxBuffer[1] + s_.TxBuffer[2] + s_.TxBuffer[3] + s_.TxBuffer[4] + s_.TxBuffer[5];
    put(6, uint8_t(ToChar(uint8_t(Fold(header)))));
    s_.TxDataLen = 7;
  }
  const int start = s_.TxDataLen;
  if (DataLen > 0) {
    std::memcpy(s_.TxBuffer.Run(start, DataLen), s_.DataBuffer.Run(0, DataLen), size_t(DataLen));
    for (int i = 0; i < DataLen; ++i) UpdateCheck(s_.DataBuffer[i]);
  }
  s_.TxDataLen = int16_t(start + DataLen);
  AppendCheck();
  s_.TxBuffer[s_.TxDataLen] = EolChar;
  ++s_.TxDataLen;
  comm_.TxData(0, s_.TxDataLen);
}

void Kermit::AppendCheck() {
  auto append = [&](int value) { s_.TxBuffer[s_.TxDataLen++] = uint8_t(ToChar(uint8_t(value & 63))); };
  switch (CheckType) {
    case '1':
      CheckSum = Fold(CheckSum);
      append(CheckSum);
      break;
    case '2':
      append(CheckSum >> 6);
      append(CheckSum);
      break;
    case '3':
      CrcOfSentPacket();
      append(s_.CrcValue >> 12);
      append(s_.CrcValue >> 6);
      append(s_.CrcValue);
      break;
    default:
      break;
  }
}

void Kermit::CrcOfSentPacket() {
  // A receiver runs the CRC over its stored copy, whose header characters
  // are decoded (LEN, SEQ and, in the extended form, LENX1, LENX2, HCHECK).
  // Decode the same places in TxBuffer for the run, then put them back.
  const bool extended = s_.TxDataLen >= 7 && s_.TxBuffer[1] == ToChar(0);
  std::array<int, 5> places{1, 2, 0, 0, 0};
  int count = 2;
  if (extended) {
    places = {1, 2, 4, 5, 6};
    count = 5;
  }
  std::array<uint8_t, 5> kept{};
  for (int i = 0; i < count; ++i) {
    kept[size_t(i)] = s_.TxBuffer[places[size_t(i)]];
    s_.TxBuffer[places[size_t(i)]] = uint8_t(kept[size_t(i)] - 32);
  }
  comm_.CRC16(0, s_.TxDataLen, false);
  for (int i = 0; i < count; ++i) s_.TxBuffer[places[size_t(i)]] = kept[size_t(i)];
}

bool Kermit::GetChar() {
  for (int attempt = 0; attempt < kGetCharPolls; ++attempt) {
    s_.Yield();
    if (PortBufIndex >= PortBufLen) {
      const int16_t n = comm_.GetAvailDataCount();
      if (n > 0) {
        PortBufLen = KReadPort(0, int16_t(std::min<int>(n, kPortBufFill)));
        PortBufIndex = 0;
      }
    }
    if (PortBufIndex < PortBufLen) {
      s_.RxBuffer[0] = PortBuf[size_t(PortBufIndex)];
      ++PortBufIndex;
      return true;
    }
    s_.Sleep(1);
  }
  return false;
}

int16_t Kermit::KReadPort(int16_t StartPos, int16_t count) {
  if (count <= 0 || !s_.PortHandle) return 0;
  count = int16_t(std::min<int>(count, int(PortBuf.size()) - StartPos));
  // Pieces are laid one after the other by what each read delivered, so the
  // count returned always describes the bytes in PortBuf.
  int total = 0;
  while (total < count) {
    s_.Yield();
    const int piece = std::min(kPortPiece, count - total);
    uint32_t read = 0;
    s_.PortHandle->ReadFile(PortBuf.data() + StartPos + total, uint32_t(piece), &read);
    s_.Sleep(1);
    total += int(read);
    if (int(read) < piece) break;
  }
  return int16_t(total);
}

Kermit::Read Kermit::Take(uint8_t* ch) {
  if (!GetChar()) return Read::kFail;
  *ch = s_.RxBuffer[0];
  // A conforming sender never puts a MARK inside a packet: one here means the
  // packet was cut short and a new one begins.
  return *ch == kMark ? Read::kRestart : Read::kOk;
}

bool Kermit::ReadPacket() {
  RxType = kNoPacket;
  CheckSum = 0;
  Damaged = false;
  while (true) {
    s_.Yield();
    if (!GetChar()) return false;
    if (s_.RxBuffer[0] == kMark) break;
  }
  Read result;
  do {
    result = ReadHeaderAndData();
  } while (result == Read::kRestart);
  if (result == Read::kFail || !ReadCheck()) {
    RxType = kNoPacket;
    return false;
  }
  return true;
}

Kermit::Read Kermit::ReadHeaderAndData() {
  CheckSum = 0;
  s_.DataBuffer[0] = kMark;
  uint8_t len = 0, seq = 0, type = 0;
  Read r;
  if ((r = Take(&len)) != Read::kOk) return r;
  if ((r = Take(&seq)) != Read::kOk) return r;
  if ((r = Take(&type)) != Read::kOk) return r;
  // Header characters below 32 (or DEL) are not characters of a packet.
  auto bad = [](uint8_t c) { return c < 32 || c > 126; };
  if (bad(len) || bad(seq) || bad(type)) {
    Damaged = true;
    return Read::kFail;
  }
  UpdateCheck(len);
  UpdateCheck(seq);
  UpdateCheck(type);
  RxSeq = UnChar(seq);
  s_.DataBuffer[1] = uint8_t(UnChar(len));
  s_.DataBuffer[2] = uint8_t(RxSeq);
  s_.DataBuffer[3] = type;
  int data_len;
  if (UnChar(len) != 0) {
    data_len = UnChar(len) - GetCheckLen();
    DataStart = 4;
  } else {
    uint8_t x1 = 0, x2 = 0, hcheck = 0;
    if ((r = Take(&x1)) != Read::kOk) return r;
    if ((r = Take(&x2)) != Read::kOk) return r;
    if ((r = Take(&hcheck)) != Read::kOk) return r;
    if (bad(x1) || bad(x2) || bad(hcheck) || UnChar(hcheck) != Fold(len + seq + type + x1 + x2)) {
      Damaged = true;
      return Read::kFail;
    }
    UpdateCheck(x1);
    UpdateCheck(x2);
    UpdateCheck(hcheck);
    s_.DataBuffer[4] = uint8_t(UnChar(x1));
    s_.DataBuffer[5] = uint8_t(UnChar(x2));
    s_.DataBuffer[6] = uint8_t(UnChar(hcheck));
    data_len = 95 * UnChar(x1) + UnChar(x2) - CheckChars();
    DataStart = 7;
  }
  if (data_len < 0 || data_len > kMaxDataField) {
    Damaged = true;
    return Read::kFail;
  }
  PacketDataLen = int16_t(data_len);
  for (int i = 0; i < data_len; ++i) {
    uint8_t b = 0;
    if (i % 64 == 0) s_.Yield();
    if ((r = Take(&b)) != Read::kOk) return r;
    s_.DataBuffer[DataStart + i] = b;
    UpdateCheck(b);
  }
  s_.DataBuffer[DataStart + data_len] = 0;
  s_.RxDataLen = PacketDataLen;
  RxType = type;
  return Read::kOk;
}

bool Kermit::ReadCheck() {
  std::array<int, 3> expected{};
  int n = 0;
  switch (CheckType) {
    case '1':
      CheckSum = Fold(CheckSum);
      expected[0] = CheckSum;
      n = 1;
      break;
    case '2':
      expected = {(CheckSum >> 6) & 63, CheckSum & 63, 0};
      n = 2;
      break;
    case '3':
      comm_.CRC16(0, DataStart + PacketDataLen, true);
      expected = {(s_.CrcValue >> 12) & 63, (s_.CrcValue >> 6) & 63, s_.CrcValue & 63};
      n = 3;
      break;
    default:
      break;
  }
  for (int i = 0; i < n; ++i) {
    if (!GetChar()) return false;
    if (UnChar(s_.RxBuffer[0]) != expected[size_t(i)]) {
      Damaged = true;
      return false;
    }
  }
  return true;
}

void Kermit::SendAbort() {
  static constexpr char kText[] = "Cancelled";
  const int16_t n = int16_t(sizeof kText - 1);
  std::memcpy(s_.DataBuffer.Run(0, n), kText, size_t(n));
  SendPacket('E', SeqNo, n);
}

}  // namespace talvex::kermit
