#pragma once
// The Kermit fuzz targets' bodies: each drives the real code with one input
// and traps when an invariant breaks. The libFuzzer entry points call them,
// and a normal test replays the kept crashing inputs through them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kermit/kermit.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/virtual_clock.h"

namespace talvex::fuzz {

// A Kermit object over a scripted line and a virtual clock, as each target
// drives it.
struct KermitRig {
  testing::VirtualClock clock;
  testing::ScriptedLine line{&clock};
  transfer::SharedState s{platform::Environment{&clock, line.Opener()}};
  transfer::CommCalls comm{s};
  kermit::Kermit k{s, comm};

  KermitRig() { k.LocalPrefs(); }

  // A received data field: the first byte picks the negotiated repeat and
  // 8-bit prefixing (bits 0 and 1) and a normal or extended packet (bit 3);
  // the rest is the field, laid into DataBuffer with the 0 that ReadPacket
  // stores behind it. Returns the field's length.
  int PutField(const uint8_t* data, size_t size) {
    k.RepeatOn = (data[0] & 1) ? transfer::kTrue : transfer::kFalse;
    k.EightBitOn = (data[0] & 2) ? transfer::kTrue : transfer::kFalse;
    k.DataStart = (data[0] & 8) ? 7 : 4;
    const int n = int(size) - 1;
    for (int i = 0; i < n; ++i) s.DataBuffer[k.DataStart + i] = data[1 + i];
    s.DataBuffer[k.DataStart + n] = 0;
    return n;
  }
};

// Kermit packet reader: arbitrary line bytes, normal and extended packets,
// every check type. The first byte picks the check type; the rest arrives on
// the fake device in pieces whose sizes come from the input as well.
inline int FuzzKermitPacket(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  KermitRig rig;
  kermit::Kermit& k = rig.k;
  testing::ScriptedLine& line = rig.line;
  rig.s.PortHandle = line.Opener()("/dev/fuzz");
  k.CheckType = uint8_t('1' + data[0] % 4);  // "4" stands for any other value
  const size_t piece = 1 + data[1] % 64;
  size_t next = 2;
  // Each poll of the driver delivers the next piece.
  line.on_poll = [&](testing::ScriptedLine& l) {
    if (next >= size) return;
    const size_t n = next + piece < size ? piece : size - next;
    l.Queue(std::vector<uint8_t>(data + next, data + next + n));
    next += n;
  };
  while (next < size || !line.to_control.empty() || k.PortBufIndex < k.PortBufLen) {
    const bool ok = k.ReadPacket();
    // A failed read never names a type (a valid packet may be of type "Q",
    // which the engines take for nothing, as they take a failed read).
    if (!ok && k.RxType != kermit::kNoPacket) __builtin_trap();
    if (ok && (k.PacketDataLen < 0 || k.DataStart + k.PacketDataLen > 8192)) __builtin_trap();
  }
  return 0;
}

// Kermit Send-Init parser: an arbitrary init field, as a sender's offer or
// a receiver's answer, then the answer this system would send back. The
// settled values must be ones the packet layer can use.
inline int FuzzKermitInit(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200) return 0;
  KermitRig rig;
  kermit::Kermit& k = rig.k;
  const int n = rig.PutField(data, size);
  const auto side = (data[0] & 4) ? kermit::Side::kSender : kermit::Side::kReceiver;
  k.PacketDataLen = int16_t(n);
  k.GetInitPara();
  k.NegoPara(side);
  if (k.MaxLen < 10 || k.MaxLen > 94 || k.EolChar >= 32 || k.PadCount < 0 || k.PadCount > 94) __builtin_trap();
  if ((k.CheckType != '1' && k.CheckType != '3') || k.WindowSize < 0 || k.WindowSize > kermit::kMaxWindow ||
      k.MaxLenX < 0 || k.MaxLenX > kermit::kMaxLongPacket)
    __builtin_trap();
  if ((k.Capas & ~(kermit::kCapaLongPackets | kermit::kCapaAttributes | kermit::kCapaWindows)) != 0 ||
      k.DataFieldLimit() < 0)
    __builtin_trap();
  if (k.RepeatOn && (k.RepPrefix == k.CtlPrefix || (k.EightBitOn && k.RepPrefix == k.BinPrefix))) __builtin_trap();
  k.PrepInitPara(int16_t(std::min(n, int(kermit::kInitFields))));
  return 0;
}

// Kermit attribute packet: an arbitrary field read as the receiver reads an
// "A" packet. Whatever it holds, a size is never negative and a date, when
// one is read, shows again as the date it was read from.
inline int FuzzKermitAttributes(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8186) return 0;
  KermitRig rig;
  kermit::Kermit& k = rig.k;
  k.PacketDataLen = int16_t(rig.PutField(data, size));
  const kermit::FileAttributes a = k.GetAttributes();
  if (a.size && *a.size < 0) __builtin_trap();
  if (a.mtime) {
    // Compared as text: an hour that a clock change repeats reads back as
    // either of its two instants.
    const std::string shown = kermit::Kermit::DateText(*a.mtime);
    const auto again = kermit::Kermit::ParseDateText(shown);
    if (!again || kermit::Kermit::DateText(*again) != shown) __builtin_trap();
  }
  return 0;
}

// Kermit data decoder: an arbitrary received data field with control, 8-bit
// and repeat prefixes, decoded as SaveData does for a "D" packet. The first
// byte picks the negotiated prefixes.
inline int FuzzKermitDecode(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8186) return 0;
  KermitRig rig;
  kermit::Kermit& k = rig.k;
  transfer::SharedState& s = rig.s;
  if (data[0] & 4) k.RepPrefix = '"';
  const int n = rig.PutField(data, size);
  s.RxDataLen = int16_t(n);
  const int32_t written = k.SaveData();
  // Every unit stands for at most 94 bytes; nothing negative, nothing lost.
  if (written < 0 || written > 94 * n || s.CurrBytes != written) __builtin_trap();
  k.GetFileInfo();
  return 0;
}

}  // namespace talvex::fuzz
