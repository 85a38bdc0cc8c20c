#pragma once
// A ZModem frame layer on a scripted line and a virtual clock, and frames
// built here independently of it (reference CRCs, hand-made escaping), so
// that the tests check the layer against the protocol, not against itself.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"
#include "transfer/comm_calls.h"
#include "transfer/shared_state.h"
#include "zmodem/zmodem.h"

namespace talvex::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Str(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string Hex(unsigned byte) {
  const char* digits = "0123456789abcdef";
  return {digits[(byte >> 4) & 15], digits[byte & 15]};
}

// CRC-16/XMODEM and CRC-32 (the zlib one), bit by bit.
inline uint16_t Crc16(const Bytes& bytes) {
  uint16_t crc = 0;
  for (const uint8_t b : bytes) {
    crc ^= uint16_t(b << 8);
    for (int i = 0; i < 8; ++i) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}
inline uint32_t Crc32(const Bytes& bytes) {
  uint32_t crc = 0xffffffff;
  for (const uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
  }
  return ~crc;
}

inline Bytes HeaderFields(uint8_t type, uint32_t value) {
  return {type, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

inline Bytes HexHeader(uint8_t type, uint32_t value) {
  const Bytes fields = HeaderFields(type, value);
  std::string text =
      "**\x18"
      "B";
  for (const uint8_t b : fields) text += Hex(b);
  const uint16_t crc = Crc16(fields);
  text += Hex(crc >> 8) + Hex(crc & 0xff) + "\r\x8a";
  if (type != zmodem::kZACK && type != zmodem::kZFIN) text += '\x11';
  return Str(text);
}

/// Escapes for a binary frame: the flow-control bytes and ZDLE always, a CR
/// after "@", every control byte when `escape_ctl`.
inline Bytes Escaped(const Bytes& bytes, bool escape_ctl = false) {
  Bytes out;
  uint8_t last = 0;  // the last byte on the line
  for (const uint8_t b : bytes) {
    const bool special = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 || b == 0x93;
    const bool cr_after_at = (b & 0x7F) == 13 && (last & 0x7F) == '@';
    if (special || cr_after_at || (escape_ctl && (b & 0x60) == 0)) {
      out.push_back(zmodem::kZDLE);
      out.push_back(b ^ 0x40);
    } else {
      out.push_back(b);
    }
    last = out.back();
  }
  return out;
}

inline Bytes BinHeader(uint8_t type, uint32_t value, bool escape_ctl = false) {
  Bytes fields = HeaderFields(type, value);
  const uint16_t crc = Crc16(fields);
  fields.push_back(uint8_t(crc >> 8));
  fields.push_back(uint8_t(crc));
  return Bytes{'*', zmodem::kZDLE, 'A'} + Escaped(fields, escape_ctl);
}

inline Bytes BinHeader32(uint8_t type, uint32_t value) {
  Bytes fields = HeaderFields(type, value);
  const uint32_t crc = Crc32(fields);
  for (int i = 0; i < 4; ++i) fields.push_back(uint8_t(crc >> (8 * i)));
  return Bytes{'*', zmodem::kZDLE, 'C'} + Escaped(fields);
}

/// A CRC-16 data subpacket; `encoded` replaces the escaped data when given.
inline Bytes Subpacket(const Bytes& data, uint8_t end, const Bytes& encoded = {}) {
  Bytes crc_input = data;
  crc_input.push_back(end);
  const uint16_t crc = Crc16(crc_input);
  Bytes out = encoded.empty() ? Escaped(data) : encoded;
  out.push_back(zmodem::kZDLE);
  out.push_back(end);
  out = out + Escaped({uint8_t(crc >> 8), uint8_t(crc)});
  if (end == zmodem::kZCRCW) out.push_back(0x11);
  return out;
}

/// A CRC-32 data subpacket, as sent after a CRC-32 binary header.
inline Bytes Subpacket32(const Bytes& data, uint8_t end) {
  Bytes crc_input = data;
  crc_input.push_back(end);
  const uint32_t crc = Crc32(crc_input);
  Bytes out = Escaped(data);
  out.push_back(zmodem::kZDLE);
  out.push_back(end);
  Bytes check;
  for (int i = 0; i < 4; ++i) check.push_back(uint8_t(crc >> (8 * i)));
  out = out + Escaped(check);
  if (end == zmodem::kZCRCW) out.push_back(0x11);
  return out;
}

/// One ZModem frame layer on its own scripted line.
struct Wire {
  VirtualClock clock{10};
  ScriptedLine line{&clock};
  transfer::SharedState s{platform::Environment{&clock, line.Opener()}};
  transfer::CommCalls comm{s};
  zmodem::ZModem z{s, comm};
  Bytes later;

  Wire() {
    s.PortHandle = line.Opener()("/dev/scripted");
    line.on_poll = [this](ScriptedLine& l) {
      if (!later.empty() && l.to_control.empty()) {
        l.Queue(later);
        later.clear();
      }
    };
  }

  /// Feeds `bytes`: the first `split` at once, the rest once those are taken.
  void Feed(const Bytes& bytes, size_t split) {
    line.Queue(Bytes(bytes.begin(), bytes.begin() + long(split)));
    later.assign(bytes.begin() + long(split), bytes.end());
  }
  bool Drained() const { return later.empty() && line.to_control.empty() && z.PortBufIndex >= z.PortBufLen; }

  Bytes TakeSent() {
    Bytes sent = line.Sent();
    line.writes.clear();
    return sent;
  }
  void PutData(const Bytes& data) {
    for (size_t i = 0; i < data.size(); ++i) s.DataBuffer[int(i)] = data[i];
    s.TxDataLen = int16_t(data.size());
  }
  /// DataBuffer as a subpacket read leaves it: the data, then the frame end.
  void PutReceived(const Bytes& data, uint8_t end) {
    for (size_t i = 0; i < data.size(); ++i) s.DataBuffer[int(i)] = data[i];
    s.DataBuffer[int(data.size())] = end;
    s.RxDataLen = int16_t(data.size());
  }
  Bytes Received() { return Bytes(s.DataBuffer.Run(0, s.RxDataLen), s.DataBuffer.Run(0, s.RxDataLen) + s.RxDataLen); }
};

}  // namespace talvex::testing
