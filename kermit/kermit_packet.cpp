// The Kermit packet layer: block checks, building and sending one packet,
// and reading one packet from the port through the read-ahead buffer.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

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

int16_t Kermit::GetCheckLen() const { return CheckLenOf(CheckType); }

int16_t Kermit::CheckLenOf(uint8_t check_type) {
  if (check_type == '1') return 3;
  if (check_type == '2') return 4;
  return 5;
}

namespace {

// The CRC-16 with the bit-reversed polynomial 0x8408, four bits at a time.
constexpr uint16_t CrcByNibbles(uint16_t crc, uint8_t b) {
  uint32_t c = crc;
  c = (c >> 4) ^ (((c ^ b) & 15) * 4225u);
  c = (c >> 4) ^ (((c ^ (b >> 4)) & 15) * 4225u);
  return uint16_t(c);
}

// The same a byte at a time: every character of every packet passes here.
constexpr std::array<uint16_t, 256> kCrcTable = [] {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[size_t(i)] = CrcByNibbles(uint16_t(i), 0);
  return table;
}();

constexpr uint16_t CrcByTable(uint16_t crc, uint8_t b) { return uint16_t((crc >> 8) ^ kCrcTable[(crc ^ b) & 255]); }

static_assert([] {
  for (uint32_t crc = 0; crc < 65536; crc += 4099) {
    for (int b = 0; b < 256; ++b) {
      if (CrcByTable(uint16_t(crc), uint8_t(b)) != CrcByNibbles(uint16_t(crc), uint8_t(b))) return false;
    }
  }
  return true;
}());

}  // namespace

uint16_t Kermit::CrcStep(uint16_t crc, uint8_t b) { return CrcByTable(crc, b); }

void Kermit::UpdateCheck(uint8_t b) {
  CheckSum += b;
  Crc = CrcStep(Crc, b);
}

void Kermit::StartCheck(uint8_t packet_type) {
  // A Send-Init and its answer always carry a type-1 check: until that
  // exchange ends the two sides have not agreed on any other.
  packet_check_ = packet_type == 'S' ? uint8_t('1') : CheckType;
  CheckSum = 0;
  Crc = 0;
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
  StartCheck(PacketType);
  const int a = DataLen + CheckLenOf(packet_check_);
  auto put = [&](int index, uint8_t ch) {
    s_.TxBuffer[index] = ch;
    UpdateCheck(ch);
  };
  // The check runs over the characters in the order they go out.
  const uint8_t seq = uint8_t(ToChar(uint8_t(PacketNo & 63)));
  if (a <= kNormalLimit) {
    put(1, uint8_t(ToChar(uint8_t(a))));
    put(2, seq);
    put(3, PacketType);
    s_.TxDataLen = 4;
  } else {
    // LENX counts the data and check characters; HCHECK folds the header
    // characters as they go out.
    const int lenx = DataLen + CheckLenOf(packet_check_) - 2;
    put(1, uint8_t(ToChar(0)));
    put(2, seq);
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
  switch (packet_check_) {
    case '1':
      CheckSum = Fold(CheckSum);
      append(CheckSum);
      break;
    case '2':
      append(CheckSum >> 6);
      append(CheckSum);
      break;
    case '3':
      append(Crc >> 12);
      append(Crc >> 6);
      append(Crc);
      break;
    default:
      break;
  }
}

bool Kermit::GetChar() {
  for (int attempt = 0; attempt < kGetCharPolls; ++attempt) {
    // Event-driven, a byte already read ahead is taken without a yield of
    // its own: the packet reader yields every 64 data bytes.
    if (!s_.EventDriven() || PortBufIndex >= PortBufLen) s_.Yield();
    if (PortBufIndex >= PortBufLen) {
      // The full poll, not a peek: it is what notices a line that went away.
      // Event-driven, while our own packet is still going out the answer to
      // it cannot have come, and the wait below is the only one worth its
      // wake; the full poll comes again once our bytes are out.
      const bool draining = s_.EventDriven() && s_.Draining();
      const int16_t n = draining ? comm_.PeekAvailDataCount() : comm_.GetAvailDataCount();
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
    s_.WaitForLine(1);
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
    s_.Pause(1);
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
  // A line that carries bytes but no packet (a board printing its console
  // log) would keep the hunt going for as long as the text runs: an expiry
  // of the time-out timer ends the read, so that the engine counts it.
  const int16_t expiries = s_.TimeoutCount;
  auto expired = [&] { return s_.TimeoutCount != expiries; };
  while (true) {
    s_.Yield();
    if (expired() || !GetChar()) return false;
    if (s_.RxBuffer[0] == kMark) break;
  }
  Read result = ReadHeaderAndData();
  while (result == Read::kRestart) result = expired() ? Read::kFail : ReadHeaderAndData();
  if (result == Read::kFail || !ReadCheck()) {
    RxType = kNoPacket;
    return false;
  }
  return true;
}

Kermit::Read Kermit::ReadHeaderAndData() {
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
  StartCheck(type);
  UpdateCheck(len);
  UpdateCheck(seq);
  UpdateCheck(type);
  RxSeq = UnChar(seq);
  s_.DataBuffer[1] = uint8_t(UnChar(len));
  s_.DataBuffer[2] = uint8_t(RxSeq);
  s_.DataBuffer[3] = type;
  int data_len;
  if (UnChar(len) != 0) {
    data_len = UnChar(len) - CheckLenOf(packet_check_);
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
    data_len = 95 * UnChar(x1) + UnChar(x2) - (CheckLenOf(packet_check_) - 2);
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
    // A long packet's rest is awaited whole rather than in a UART's pieces.
    if (PortBufIndex >= PortBufLen) s_.WaitForBytes(data_len - i + CheckLenOf(packet_check_) - 2);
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
  switch (packet_check_) {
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
      expected = {(Crc >> 12) & 63, (Crc >> 6) & 63, Crc & 63};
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
  const std::string text = AbortReason.empty() ? std::string("Cancelled") : std::exchange(AbortReason, {});
  // The text is encoded as data is, and cut to what the peer's packets hold.
  const int room = std::max({MaxLen - GetCheckLen(), (Capas & kCapaLongPackets) ? MaxLenX - GetCheckLen() : 0, 9});
  int16_t length = 0;
  for (char ch : text) {
    int16_t next = length;
    PutEncoded(uint8_t(ch), &next);
    if (next > room) break;
    length = next;
  }
  SendPacket('E', SeqNo, length);
}

void Kermit::SetAbortReason(const std::exception& error) {
  const auto* failure = dynamic_cast<const transfer::TransferError*>(&error);
  if (!failure) return;
  std::string text = failure->what();
  if (!failure->reason().empty()) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    text += ": " + failure->reason();
  }
  AbortReason = text;
}

std::string Kermit::PeerEnded(const std::string& peer) const {
  std::string text = DecodeText();
  if (text.empty()) return "The " + peer + " ended the transfer.";
  const char last = text.back();
  if (last != '.' && last != '!' && last != '?') text += '.';
  return "The " + peer + " ended the transfer: " + text;
}

void Kermit::TakePeerError() {
  s_.PeerCancelled = true;
  s_.PeerMessage.clear();
  const int16_t length = std::clamp<int16_t>(s_.RxDataLen, 0, 200);
  for (int16_t i = 0; i < length; ++i) {
    const uint8_t b = s_.DataBuffer[DataStart + i];
    if (b >= 32 && b < 127) s_.PeerMessage += char(b);
  }
}

}  // namespace talvex::kermit
