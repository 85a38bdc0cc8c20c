// The Send-Init exchange: this system's parameters into an init field, the
// peer's field back into the parameters, and the settlement of the two.
//
// Long packets are agreed and used both ways; a sliding window when the host
// asked for one and the peer offers one too. 8-bit prefixing costs
// a random file half again its size, so it is asked for only where the line
// cannot carry the top bit; on an 8-bit line this side is merely willing.
#include <algorithm>

#include "kermit/kermit.h"

namespace talvex::kermit {

namespace {

using transfer::kFalse;
using transfer::kTrue;

// The check this system asks for: the 16-bit CRC. A 6-bit sum lets one
// damaged packet in 64 through, which a noisy line soon turns into a wrong
// file reported as received.
constexpr uint8_t kOfferedCheck = '3';
constexpr uint8_t kInitCheck = '1';
constexpr uint8_t kOfferedBin = '&';
// Willing to prefix 8-bit bytes if the peer asks for it.
constexpr uint8_t kWillingBin = 'Y';
constexpr uint8_t kOfferedRep = '~';
// What a field says when the peer leaves it out.
constexpr int16_t kDefaultMaxLen = 80;
constexpr int16_t kDefaultLongLen = 500;

// A printable character that may serve as a prefix.
bool IsPrefixChar(int c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

}  // namespace

void Kermit::LocalPrefs() {
  MaxLen = 80;
  TimeoutSecs = 5;
  PadCount = 0;
  PadChar = 0;
  EolChar = 13;
  CtlPrefix = '#';
  BinPrefix = s_.EightBitLine ? kWillingBin : kOfferedBin;
  CheckType = kInitCheck;
  RepPrefix = kOfferedRep;
  // A window is offered only when the host asked for one.
  const int16_t window = std::clamp<int16_t>(s_.KermitWindow, 1, kMaxWindow);
  Capas = uint8_t(kCapaLongPackets | kCapaAttributes | (window > 1 ? kCapaWindows : 0));
  WindowSize = window > 1 ? window : 0;
  MaxLenX = kMaxLongPacket;
  SendLength = kStartPacket;
  CleanRun = 0;
}

void Kermit::PrepInitPara(int16_t count) {
  const uint8_t field[kInitFields] = {
      uint8_t(ToChar(uint8_t(MaxLen))),
      uint8_t(ToChar(uint8_t(TimeoutSecs))),
      uint8_t(ToChar(uint8_t(PadCount))),
      uint8_t(Ctrl(PadChar)),
      uint8_t(ToChar(EolChar)),
      CtlPrefix,
      BinPrefix,
      kOfferedCheck,
      RepPrefix,
      uint8_t(ToChar(Capas)),
      uint8_t(ToChar(uint8_t(WindowSize))),
      uint8_t(ToChar(uint8_t(MaxLenX / 95))),
      uint8_t(ToChar(uint8_t(MaxLenX % 95))),
  };
  count = std::clamp<int16_t>(count, 0, kInitFields);
  for (int i = 0; i < count; ++i) s_.DataBuffer[i] = field[i];
}

void Kermit::GetInitPara() {
  const int n = PacketDataLen;
  // The k-th field as a number, or `missing` when the peer did not send it
  // or sent something that is not a character of the field.
  auto number = [&](int k, int lo, int hi, int missing) {
    if (k >= n) return missing;
    const int v = UnChar(s_.DataBuffer[DataStart + k]);
    return v >= lo && v <= hi ? v : missing;
  };
  auto raw = [&](int k) { return k < n ? int(s_.DataBuffer[DataStart + k]) : -1; };

  MaxLen = int16_t(number(0, 10, 94, kDefaultMaxLen));
  TimeoutSecs = int16_t(number(1, 0, 94, 5));
  PadCount = int16_t(number(2, 0, 94, 0));
  PadChar = n > 3 ? uint8_t(Ctrl(s_.DataBuffer[DataStart + 3])) : 0;
  if (PadChar >= 32 && PadChar != 127) PadChar = 0;
  EolChar = uint8_t(number(4, 0, 31, 13));
  CtlPrefix = IsPrefixChar(raw(5)) ? uint8_t(raw(5)) : '#';
  if (n >= 7) {
    BinPrefix = uint8_t(raw(6));
  } else {
    EightBitOn = kFalse;
    BinPrefix = 'N';
  }
  CheckType = n >= 8 ? uint8_t(raw(7)) : kInitCheck;
  if (n >= 9) {
    RepPrefix = uint8_t(raw(8));
  } else {
    RepeatOn = kFalse;
    RepPrefix = ' ';
  }
  Capas = 0;
  WindowSize = 0;
  MaxLenX = 0;
  if (n < 10) return;
  // CAPAS may run over several characters, each with bit 0 set when another
  // follows; WINDO and MAXLX come after the last of them.
  int k = 9;
  Capas = uint8_t(number(k, 0, 63, 0) & ~kCapaContinued);
  while (number(k, 0, 63, 0) & kCapaContinued) ++k;
  if (Capas & kCapaWindows) WindowSize = int16_t(number(k + 1, 0, 94, 0));
  if (Capas & kCapaLongPackets) {
    const int x1 = number(k + 2, 0, 94, -1);
    const int x2 = number(k + 3, 0, 94, -1);
    MaxLenX = x1 < 0 || x2 < 0 ? kDefaultLongLen : int16_t(95 * x1 + x2);
  }
}

void Kermit::NegoPara(Side side) {
  // 8-bit prefixing: a peer that names a prefix asks for it (or agrees to
  // ours) and gets it; a peer that is merely willing ("Y") gets our "&" only
  // where our line needs it. Anything else declines.
  if (IsPrefixChar(BinPrefix) && BinPrefix != CtlPrefix) {
    EightBitOn = kTrue;
  } else if (BinPrefix == kWillingBin && !s_.EightBitLine) {
    BinPrefix = kOfferedBin;
    EightBitOn = kTrue;
  } else {
    BinPrefix = ' ';
    EightBitOn = kFalse;
  }
  // Repeat counts: on when both ends name the same prefix. The receiver
  // agrees to any usable prefix by answering with it.
  const bool rep_ok = IsPrefixChar(RepPrefix) && RepPrefix != CtlPrefix && RepPrefix != BinPrefix &&
                      (side == Side::kReceiver || RepPrefix == kOfferedRep || (RepPrefix >= 33 && RepPrefix <= 62));
  if (rep_ok) {
    RepeatOn = kTrue;
  } else {
    RepPrefix = ' ';
    RepeatOn = kFalse;
  }
  // Both ends must use the same check: the one both asked for, else type 1.
  CheckType = CheckType == kOfferedCheck ? kOfferedCheck : kInitCheck;
  // Long packets are read and sent up to kMaxLongPacket characters, and
  // attribute packets go both ways, when the peer offers them. A window is
  // used when both ends offer one, of the smaller size.
  const int16_t ours = std::clamp<int16_t>(s_.KermitWindow, 1, kMaxWindow);
  const bool windows = (Capas & kCapaWindows) && ours > 1 && WindowSize > 1;
  WindowSize = windows ? std::min(WindowSize, ours) : 0;
  Capas &= uint8_t(kCapaLongPackets | kCapaAttributes | (windows ? kCapaWindows : 0));
  if (Capas & kCapaLongPackets) MaxLenX = std::clamp<int16_t>(MaxLenX, 0, kMaxLongPacket);
}

int16_t Kermit::DataFieldLimit() const {
  // Room for the check and a last unit of five; long packets also for the
  // extended header. A peer's long-packet size below its MAXL is no gain.
  // However small the peer's packets, each carries one unit (limit 0).
  const int normal = MaxLen - GetCheckLen() - 6;
  const int longest = SendLength > 0 ? std::min(MaxLenX, SendLength) : MaxLenX;
  const int extended = (Capas & kCapaLongPackets) ? longest - GetCheckLen() - 12 : 0;
  return int16_t(std::max({normal, extended, 0}));
}

void Kermit::PacketRetried() {
  CleanRun = 0;
  const int16_t now = SendLength > 0 ? std::min(MaxLenX, SendLength) : MaxLenX;
  SendLength = std::max<int16_t>(kMinAdaptedPacket, int16_t((now + 1) / 2));
}

void Kermit::PacketAckedFirstTime() {
  if (SendLength == 0 || ++CleanRun < kCleanRunToGrow) return;
  CleanRun = 0;
  SendLength = int16_t(std::min<int>(2 * SendLength, kMaxLongPacket));
  if (SendLength >= MaxLenX) SendLength = 0;
}

}  // namespace talvex::kermit
