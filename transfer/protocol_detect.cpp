/*
 * Recognises the first frame a ZModem, Kermit, YModem or XModem sender puts on a line.
 * OpeningSniffer keeps a tail of the bytes fed to it and tests every offset with three matchers
 * that answer no, maybe or yes. WatchedLine wraps a device: it serves put-back bytes before the
 * device's own and keeps recent traffic. While watching, it feeds every received byte to a sniffer
 * and calls on_foreign once if the opening does not fit the expected protocol. DetectSender polls
 * the line, sending requests, and either hands a ZModem or Kermit opening back through PutBack or
 * lets an X/YModem block go by. DescribeBytes renders bytes for messages.
 */
#include "transfer/protocol_detect.h"

#include <algorithm>
#include <cstdio>

#include "transfer/crc16.h"

namespace talvex::transfer {

namespace {

constexpr uint8_t kSOH = 1;
constexpr uint8_t kSTX = 2;
constexpr uint8_t kBS = 8;
constexpr uint8_t kNAK = 21;
constexpr uint8_t kCAN = 24;  // also ZModem's ZDLE
constexpr uint8_t kStartCrc = 'C';

// The longest opening looked for: a 1K block with its header and CRC.
constexpr size_t kLongestOpening = 3 + 1024 + 2;

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Match { kNo, kMaybe, kYes };

// A ZModem hex header: "*", ZDLE, "B", then the type, four bytes and the
// CRC as fourteen hex digits.
Match ZModemHexHeaderAt(const std::vector<uint8_t>& t, size_t i) {
  const uint8_t lead[] = {'*', kCAN, 'B'};
  for (size_t k = 0; k < 3; ++k) {
    // A header cut off by the end of the data is a maybe, so the sniffer keeps those bytes for the
    // next feed.
    if (i + k >= t.size()) return Match::kMaybe;
    if (t[i + k] != lead[k]) return Match::kNo;
  }
  uint8_t bytes[7];
  // Seven bytes from fourteen digits: the type, four value bytes, then the CRC high and low bytes.
  for (size_t k = 0; k < 7; ++k) {
    const size_t at = i + 3 + 2 * k;
    if (at + 1 >= t.size()) {
      // Every digit so far must be a hex digit for the header to be possible.
      for (size_t d = i + 3; d < t.size(); ++d) {
        if (HexValue(t[d]) < 0) return Match::kNo;
      }
      return Match::kMaybe;
    }
    const int high = HexValue(t[at]);
    const int low = HexValue(t[at + 1]);
    if (high < 0 || low < 0) return Match::kNo;
    bytes[k] = uint8_t(high * 16 + low);
  }
  const uint16_t crc = Crc16(bytes, 5);
  // The CRC over the type and the four value bytes must equal the last two bytes, high byte first.
  return crc == uint16_t(bytes[5] << 8 | bytes[6]) ? Match::kYes : Match::kNo;
}

Match KermitInitAt(const std::vector<uint8_t>& t, size_t i) {
  // Kermit's Send-Init: SOH, LEN as length + 32, SEQ ' ' (packet 0), TYPE 'S', data, then the
  // one-byte check.
  if (t[i] != kSOH) return Match::kNo;
  if (i + 3 >= t.size()) {
    // A partial packet is still rejected as soon as its LEN is outside 35..126 or its SEQ is not '
    // '.
    if (i + 1 < t.size() && (t[i + 1] < 32 + 3 || t[i + 1] > 126)) return Match::kNo;
    if (i + 2 < t.size() && t[i + 2] != ' ') return Match::kNo;
    return Match::kMaybe;
  }
  const int length = t[i + 1] - 32;  // bytes after LEN up to the check
  if (length < 3 || length > 94 || t[i + 2] != ' ' || t[i + 3] != 'S') return Match::kNo;
  // For example, LEN '#' (35) gives length 3: SEQ at i+2, TYPE at i+3 and the check at i+4.
  const size_t check_at = i + 1 + size_t(length);
  if (check_at >= t.size()) return Match::kMaybe;
  unsigned sum = 0;
  for (size_t k = i + 1; k < check_at; ++k) sum += t[k];
  // The sum folded into six bits. For example, a sum of 419: 419 & 192 is 128, shifted gives 2;
  // 421 & 63 is 37; plus 32 gives 'E'.
  const uint8_t check = uint8_t(((sum + ((sum & 192) >> 6)) & 63) + 32);
  return t[check_at] == check ? Match::kYes : Match::kNo;
}

Match BlockAt(const std::vector<uint8_t>& t, size_t i, bool crc, Opening* opening) {
  if (t[i] != kSOH && t[i] != kSTX) return Match::kNo;
  if (i + 2 >= t.size()) {
    if (i + 1 < t.size() && t[i + 1] > 1) return Match::kNo;
    return Match::kMaybe;
  }
  const uint8_t number = t[i + 1];
  // Only blocks 0 and 1 count, each followed by its complement: 1 then 254.
  if (number > 1 || t[i + 2] != uint8_t(255 - number)) return Match::kNo;
  const size_t data = t[i] == kSOH ? 128 : 1024;
  // Block 0 always carries a CRC; 1K blocks too.
  const bool with_crc = crc || number == 0 || data == 1024;
  const size_t total = 3 + data + (with_crc ? 2 : 1);
  if (i + total > t.size()) return Match::kMaybe;
  const uint8_t* payload = t.data() + i + 3;
  bool good = false;
  if (with_crc) {
    const uint16_t value = Crc16(payload, data);
    good = t[i + 3 + data] == uint8_t(value >> 8) && t[i + 4 + data] == uint8_t(value);
  } else {
    unsigned sum = 0;
    for (size_t k = 0; k < data; ++k) sum += payload[k];
    // The checksum is the low 8 bits of the data's sum.
    good = t[i + 3 + data] == uint8_t(sum);
  }
  if (!good) return Match::kNo;
  *opening = number == 0 ? Opening::kYModemHeader : data == 1024 ? Opening::kXModem1KBlock : Opening::kXModemBlock;
  return Match::kYes;
}

}  // namespace

std::string OpeningName(Opening opening) {
  switch (opening) {
    case Opening::kZModemHeader:
      return "ZModem";
    case Opening::kKermitInit:
      return "Kermit";
    case Opening::kYModemHeader:
      return "YModem";
    case Opening::kXModemBlock:
      return "XModem";
    case Opening::kXModem1KBlock:
      return "XModem-1K";
    case Opening::kNone:
      break;
  }
  return {};
}

bool OpeningFits(Opening opening, ProtocolType protocol) {
  switch (opening) {
    case Opening::kZModemHeader:
      return protocol == ZModem;
    case Opening::kKermitInit:
      return protocol == Kermit;
    case Opening::kYModemHeader:
    case Opening::kXModemBlock:
    case Opening::kXModem1KBlock:
      // The three block openings fit every protocol whose ProtocolType value is at most YModemG.
      return protocol <= YModemG;
    case Opening::kNone:
      break;
  }
  // No opening fits every protocol.
  return true;
}

Opening OpeningSniffer::Feed(const uint8_t* data, size_t length) {
  // Once something is found, later data is ignored and the same result is returned.
  if (found_ != Opening::kNone) return found_;
  tail_.insert(tail_.end(), data, data + length);
  Scan();
  return found_;
}

void OpeningSniffer::Scan() {
  // Starts past the end: nothing is kept unless some offset may still begin an opening.
  size_t keep_from = tail_.size();
  for (size_t i = 0; i < tail_.size(); ++i) {
    Opening block = Opening::kNone;
    const Match zmodem = ZModemHexHeaderAt(tail_, i);
    const Match kermit = KermitInitAt(tail_, i);
    const Match xy = BlockAt(tail_, i, crc_, &block);
    Opening here = Opening::kNone;
    if (zmodem == Match::kYes) here = Opening::kZModemHeader;
    if (kermit == Match::kYes) here = Opening::kKermitInit;
    // Later matches override earlier ones, so an SOH that begins both a valid Kermit packet and a
    // valid block is taken as the block.
    if (xy == Match::kYes) here = block;
    if (here != Opening::kNone) {
      found_ = here;
      // found_at_ counts from the first byte ever fed, since consumed_ holds what earlier scans
      // erased.
      found_at_ = consumed_ + i;
      return;
    }
    // Only the first maybe is recorded; everything from it onward stays.
    if (keep_from == tail_.size() && (zmodem == Match::kMaybe || kermit == Match::kMaybe || xy == Match::kMaybe)) {
      keep_from = i;
    }
  }
  // Only what can still begin an opening is kept, and never more than the
  // longest one.
  keep_from = std::max(keep_from, tail_.size() > kLongestOpening ? tail_.size() - kLongestOpening : size_t{0});
  tail_.erase(tail_.begin(), tail_.begin() + std::ptrdiff_t(keep_from));
  consumed_ += keep_from;
}

void WatchedLine::PutBack(const std::vector<uint8_t>& bytes) { put_back_.insert(put_back_.end(), bytes.begin(), bytes.end()); }

void WatchedLine::WatchFor(ProtocolType expected, std::function<void(Opening)> on_foreign) {
  expected_ = expected;
  on_foreign_ = std::move(on_foreign);
  // Each WatchFor starts a fresh sniffer, dropping any tail from an earlier watch.
  sniffer_ = OpeningSniffer();
  // XModem blocks come only after a request; what the checksum variant
  // asks for is a checksum block.
  sniffer_.set_crc(expected != XModemChecksum);
  watching_ = true;
}

bool WatchedLine::PurgeComm(uint32_t flags) {
  // What a purge drops is still looked at: an engine that clears the line
  // before every packet would otherwise never show its watch the peer's
  // opening.
  if ((keep_input_ || watching_) && (flags & (platform::kPurgeRxAbort | platform::kPurgeRxClear)) != 0) {
    platform::ComStat stat;
    uint32_t errors = 0;
    if (device_->ClearCommError(&errors, &stat) && stat.cbInQue > 0) {
      std::vector<uint8_t> waiting(stat.cbInQue);
      uint32_t read = 0;
      device_->ReadFile(waiting.data(), uint32_t(waiting.size()), &read);
      if (keep_input_) {
        put_back_.insert(put_back_.end(), waiting.begin(), waiting.begin() + read);
      } else {
        Saw(waiting.data(), read);
      }
    }
  }
  return device_->PurgeComm(flags);
}

bool WatchedLine::ClearCommError(uint32_t* errors, platform::ComStat* stat) {
  platform::ComStat own;
  const bool ok = device_->ClearCommError(errors, stat != nullptr ? stat : &own);
  // Put-back bytes count as queued input; without a caller's stat, a local one takes the driver's
  // answer.
  if (stat != nullptr) stat->cbInQue += uint32_t(put_back_.size());
  // Reports success whenever put-back bytes wait, even if the device call failed.
  return ok || !put_back_.empty();
}

bool WatchedLine::InputQueued(uint32_t* count) {
  const bool ok = device_->InputQueued(count);
  *count += uint32_t(put_back_.size());
  return ok || !put_back_.empty();
}

bool WatchedLine::WaitForInput(uint32_t ms, int wake_fd) {
  // Put-back bytes are input ready at once, without touching the device.
  if (!put_back_.empty()) return true;
  return device_->WaitForInput(ms, wake_fd);
}

bool WatchedLine::ReadFile(uint8_t* buffer, uint32_t length, uint32_t* read) {
  uint32_t taken = 0;
  // Put-back bytes come first, oldest first, and the device supplies only the rest.
  while (taken < length && !put_back_.empty()) {
    buffer[taken++] = put_back_.front();
    put_back_.pop_front();
  }
  uint32_t more = 0;
  bool ok = true;
  if (taken < length) ok = device_->ReadFile(buffer + taken, length - taken, &more);
  *read = taken + more;
  // Saw gets every byte handed out, put-back ones included.
  Saw(buffer, *read);
  // Success if any byte came from put_back_, whatever the device returned.
  return ok || taken > 0;
}

void WatchedLine::KeepLast(std::deque<uint8_t>& kept, const uint8_t* data, size_t length) {
  // Only the tail is kept, so a long write costs no more than a short one.
  if (length > kKeptBytes) {
    data += length - kKeptBytes;
    length = kKeptBytes;
  }
  kept.insert(kept.end(), data, data + length);
  if (kept.size() > kKeptBytes) kept.erase(kept.begin(), kept.begin() + ptrdiff_t(kept.size() - kKeptBytes));
}

bool WatchedLine::WriteFile(const uint8_t* buffer, uint32_t length, uint32_t* written) {
  const bool ok = device_->WriteFile(buffer, length, written);
  // Only the bytes the device took are kept and counted.
  KeepLast(sent_, buffer, *written);
  sent_total_ += *written;
  return ok;
}

void WatchedLine::Saw(const uint8_t* data, size_t length) {
  KeepLast(received_, data, length);
  received_total_ += length;
  for (size_t i = 0; i < length; ++i) {
    // CAN and BS are left out of the meaningful count.
    if (data[i] != kCAN && data[i] != kBS) ++meaningful_received_;
  }
  if (!watching_ || length == 0) return;
  const Opening opening = sniffer_.Feed(data, length);
  if (opening == Opening::kNone) return;
  // Watching stops at the first opening, so on_foreign_ fires at most once per WatchFor.
  watching_ = false;
  if (!OpeningFits(opening, expected_) && on_foreign_) on_foreign_(opening);
}

WatchedLine::Traffic WatchedLine::TakeTraffic(size_t limit) {
  Traffic traffic;
  const auto last = [limit](const std::deque<uint8_t>& bytes) {
    const size_t from = bytes.size() > limit ? bytes.size() - limit : 0;
    return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(from), bytes.end());
  };
  traffic.sent = last(sent_);
  traffic.sent_total = sent_total_;
  traffic.received = last(received_);
  traffic.received_total = received_total_;
  // Each take starts the kept bytes and totals from zero.
  sent_.clear();
  sent_total_ = 0;
  received_.clear();
  received_total_ = 0;
  return traffic;
}

namespace {

// Reads what waits on the line, up to `size` bytes, without waiting: the
// count read, 0 when nothing waits.
uint32_t ReadWaiting(WatchedLine& line, uint8_t* buffer, uint32_t size) {
  uint32_t errors = 0;
  platform::ComStat stat;
  line.ClearCommError(&errors, &stat);
  if (stat.cbInQue == 0) return 0;
  uint32_t read = 0;
  // Never more than the buffer holds; the rest waits for the next call.
  line.ReadFile(buffer, std::min<uint32_t>(stat.cbInQue, size), &read);
  return read;
}

}  // namespace

Detection DetectSender(WatchedLine& line, platform::Clock& clock, const std::function<bool()>& stop, int listen_ms,
                       int limit_ms) {
  Detection result;
  OpeningSniffer sniffer;
  std::vector<uint8_t> seen;  // every byte read, for putting back
  const int64_t start = clock.NowUs();
  // The first request goes out only after `listen_ms` of listening.
  int64_t next_ask = start + int64_t(listen_ms) * 1000;
  int asks = 0;
  uint8_t asked_with = 0;
  uint8_t buffer[4096];
  while (true) {
    if (stop()) {
      result.stopped = true;
      return result;
    }
    result.line_lost = line.LineLost();
    if (!result.line_lost.empty()) return result;
    // While bytes arrive, the loop goes straight round, with no sleep and no request.
    if (const uint32_t read = ReadWaiting(line, buffer, sizeof buffer); read > 0) {
      seen.insert(seen.end(), buffer, buffer + read);
      if (sniffer.Feed(buffer, read) != Opening::kNone) break;
      continue;
    }
    const int64_t now = clock.NowUs();
    // The limit runs from the start, and the result then has no opening.
    if (now - start >= int64_t(limit_ms) * 1000) return result;
    if (now >= next_ask) {
      // "C" asks for CRC blocks, which YModem needs; every fourth request
      // is a NAK for a sender that knows only checksums.
      asked_with = ++asks % 4 == 0 ? kNAK : kStartCrc;
      // The sniffer judges an XModem block by the check that the last request asked for.
      sniffer.set_crc(asked_with == kStartCrc);
      uint32_t written = 0;
      line.WriteFile(&asked_with, 1, &written);
      // Requests go out one second apart.
      next_ask = now + 1000 * 1000;
    }
    clock.Sleep(5);
  }

  result.opening = sniffer.found();
  // The sniffer and `seen` got the same bytes from the same start, so found_at indexes into
  // `seen`; the min only guards the bound.
  const auto from = std::ptrdiff_t(std::min<uint64_t>(sniffer.found_at(), seen.size()));
  switch (result.opening) {
    case Opening::kZModemHeader:
      result.protocol = ZModem;
      // Bytes from the opening on are put back for the engine to read itself; any bytes before it
      // are dropped.
      line.PutBack(std::vector<uint8_t>(seen.begin() + from, seen.end()));
      return result;
    case Opening::kKermitInit:
      result.protocol = Kermit;
      line.PutBack(std::vector<uint8_t>(seen.begin() + from, seen.end()));
      return result;
    case Opening::kYModemHeader:
      result.protocol = YModem;
      break;
    case Opening::kXModem1KBlock:
      result.protocol = XModem1K;
      break;
    case Opening::kXModemBlock:
      result.protocol = sniffer.crc() ? XModemCRC : XModemChecksum;
      break;
    case Opening::kNone:
      return result;
  }
  // The block is not handed on: an engine that has not asked for it cannot
  // take it in step with its sender. The line goes quiet once the block has
  // gone by, and the engine's own request brings it again.
  int64_t last_byte = clock.NowUs();
  const int64_t settle_start = last_byte;
  // Ends after 200 ms without a byte, or after 3 s in all.
  while (clock.NowUs() - last_byte < 200 * 1000 && clock.NowUs() - settle_start < 3000 * 1000) {
    if (stop()) {
      result.stopped = true;
      return result;
    }
    if (ReadWaiting(line, buffer, sizeof buffer) > 0) {
      last_byte = clock.NowUs();
    } else {
      clock.Sleep(5);
    }
  }
  return result;
}

std::string DescribeBytes(const std::vector<uint8_t>& bytes, size_t total) {
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",
                                         "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "XON", "DC2", "XOFF", "DC4",
                                         "NAK", "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string text;
  std::string run;  // printable characters, shown together in quotes
  const auto flush = [&] {
    if (run.empty()) return;
    if (!text.empty()) text += ' ';
    text += "\"" + run + "\"";
    run.clear();
  };
  for (const uint8_t b : bytes) {
    // A double quote is left out of runs because runs are shown in quotes.
    if (b >= 32 && b < 127 && b != '"') {
      run += char(b);
      continue;
    }
    flush();
    if (!text.empty()) text += ' ';
    if (b < 32) {
      text += kNames[b];
    } else {
      char hex[8];
      // Bytes from 127 up, and the double quote, show as two hex digits: '"' as 22.
      std::snprintf(hex, sizeof hex, "%02X", b);
      text += hex;
    }
  }
  flush();
  if (text.empty()) text = "nothing";
  // For example, 3 kept bytes of 500 read as "... <bytes> (500 bytes)".
  if (total > bytes.size()) text = "... " + text + " (" + std::to_string(total) + " bytes)";
  return text;
}

}  // namespace talvex::transfer
