#pragma once
// Finding the sender's protocol from what it puts on the line, and a line
// that watches what passes.
//
// A ZModem sender speaks first (its ZRQINIT), and so does a Kermit sender
// (its Send-Init); an XModem or YModem sender waits to be asked, and its
// first block tells which: block 0 is YModem's header, block 1 XModem's
// data, STX rather than SOH a 1K block. Each opening is recognised only
// when it is whole and its check is good, so that file data that happens to
// hold a fragment of one is never taken for it.
//
// The detector reads through a WatchedLine, which also lets the engine
// that is started afterwards have the bytes the detector read: nothing of
// the sender's first frame is swallowed.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_device.h"
#include "transfer/protocol_type.h"

namespace talvex::transfer {

/// The openings a sender's bytes can show.
enum class Opening {
  kNone,
  kZModemHeader,  // a ZModem header with a good check (ZRQINIT, ZFILE, ...)
  kKermitInit,    // a Kermit Send-Init packet with a good check
  kYModemHeader,  // block 0 with a good CRC
  kXModemBlock,   // block 1 of 128 bytes with a good CRC or checksum
  kXModem1KBlock, // block 1 of 1024 bytes with a good CRC
};

/// "ZModem", "Kermit", "YModem", "XModem", "XModem-1K"; empty for kNone.
std::string OpeningName(Opening opening);
/// Whether `opening` belongs to the protocol family of `protocol`
/// (X/YModem variants are one family).
bool OpeningFits(Opening opening, ProtocolType protocol);

/// Recognises the openings in a stream of received bytes, fed in any
/// pieces. Keeps only a short tail of what it was fed.
class OpeningSniffer {
 public:
  /// Feeds bytes; returns the first opening recognised so far (and keeps
  /// returning it).
  Opening Feed(const uint8_t* data, size_t length);
  Opening found() const { return found_; }
  /// Whether a 128-byte block 1 is checked by CRC (after "C") or by the
  /// arithmetic checksum (after NAK). Block 0 and 1K blocks always carry a
  /// CRC.
  void set_crc(bool crc) { crc_ = crc; }
  bool crc() const { return crc_; }
  /// Where the opening began in the stream fed so far (bytes from the
  /// first byte fed); valid once found.
  uint64_t found_at() const { return found_at_; }

 private:
  void Scan();
  Opening found_ = Opening::kNone;
  bool crc_ = true;
  uint64_t found_at_ = 0;
  uint64_t consumed_ = 0;      // bytes dropped from the front of tail_
  std::vector<uint8_t> tail_;  // the bytes not yet ruled out as a start
};

/// A serial device seen through a watch: bytes put back are read before the
/// device's own; every byte written and read is remembered in a short log
/// for a trace; received bytes can be sniffed for another protocol's
/// opening.
class WatchedLine : public platform::SerialDevice {
 public:
  explicit WatchedLine(std::unique_ptr<platform::SerialDevice> device) : device_(std::move(device)) {}

  /// Bytes the next reads return before any from the device. A purge of
  /// the receive queue keeps them: they are the sender's frame, which an
  /// engine must see even when it clears the line before it begins.
  void PutBack(const std::vector<uint8_t>& bytes);

  /// Calls `on_foreign` once, with the opening, when received bytes show
  /// an opening outside `expected`'s family; until StopWatching.
  void WatchFor(ProtocolType expected, std::function<void(Opening)> on_foreign);
  void StopWatching() { watching_ = false; }

  /// Returns and forgets the bytes written and read since the last call,
  /// each direction cut to its last `limit` bytes.
  struct Traffic {
    std::vector<uint8_t> sent;
    size_t sent_total = 0;
    std::vector<uint8_t> received;
    size_t received_total = 0;
  };
  Traffic TakeTraffic(size_t limit = 24);
  /// Bytes received other than CAN and backspace since creation: a sender
  /// that answered, not just one that cancelled.
  uint64_t meaningful_received() const { return meaningful_received_; }

  bool SetupComm(uint32_t in_queue, uint32_t out_queue) override { return device_->SetupComm(in_queue, out_queue); }
  bool GetCommState(platform::DCB& dcb) override { return device_->GetCommState(dcb); }
  bool SetCommState(const platform::DCB& dcb) override { return device_->SetCommState(dcb); }
  bool SetCommTimeouts(const platform::CommTimeouts& timeouts) override { return device_->SetCommTimeouts(timeouts); }
  bool SetCommMask(uint32_t mask) override { return device_->SetCommMask(mask); }
  /// While `keep_input` is set, a purge of the receive queue keeps what
  /// waits there (it is read back first): a sender may have spoken before
  /// the line was opened, and its opening is what a detector looks for.
  void set_keep_input(bool keep_input) { keep_input_ = keep_input; }
  bool PurgeComm(uint32_t flags) override;
  bool ClearCommError(uint32_t* errors, platform::ComStat* stat) override;
  /// The device's own answers, with the bytes put back counted as waiting:
  /// without them the engines' waits for the line would fall back to fixed
  /// sleeps and their looks at the input would wait for a byte.
  bool InputQueued(uint32_t* count) override;
  bool WaitForInput(uint32_t ms, int wake_fd) override;
  bool ReadFile(uint8_t* buffer, uint32_t length, uint32_t* read) override;
  bool WriteFile(const uint8_t* buffer, uint32_t length, uint32_t* written) override;
  std::string RefusedSetting() const override { return device_->RefusedSetting(); }
  std::string LineLost() const override { return device_->LineLost(); }

 private:
  void Saw(const uint8_t* data, size_t length);
  /// The last bytes each way, kept for TakeTraffic.
  static constexpr size_t kKeptBytes = 256;
  static void KeepLast(std::deque<uint8_t>& kept, const uint8_t* data, size_t length);

  std::unique_ptr<platform::SerialDevice> device_;
  std::deque<uint8_t> put_back_;
  bool keep_input_ = false;
  bool watching_ = false;
  ProtocolType expected_ = XModemChecksum;
  std::function<void(Opening)> on_foreign_;
  OpeningSniffer sniffer_;
  std::deque<uint8_t> sent_;
  size_t sent_total_ = 0;
  std::deque<uint8_t> received_;
  size_t received_total_ = 0;
  uint64_t meaningful_received_ = 0;
};

/// What DetectSender found.
struct Detection {
  Opening opening = Opening::kNone;
  /// The protocol to receive with; valid when an opening was found.
  ProtocolType protocol = XModemChecksum;
  bool stopped = false;   // `stop` asked for the end
  std::string line_lost;  // the line went away
};

/// Listens on `line` (open and configured) for a sender that speaks first;
/// after `listen_ms` of nothing recognisable asks for XModem/YModem with
/// "C" (and later NAK, for checksum-only senders) once a second, until
/// `limit_ms` have passed. A ZModem or Kermit opening is put back into
/// the line for the engine; an XModem/YModem block is left to go by, and
/// the engine's own request brings it again. `stop` is polled often.
Detection DetectSender(WatchedLine& line, platform::Clock& clock, const std::function<bool()>& stop,
                       int listen_ms = 1500, int limit_ms = 30000);

/// Bytes for a trace: control characters by their names, printable ones
/// as text, others in hex; "(N bytes)" when `total` is more than shown.
std::string DescribeBytes(const std::vector<uint8_t>& bytes, size_t total);

}  // namespace talvex::transfer
