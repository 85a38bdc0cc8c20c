#pragma once
// The state every part of a transfer shares: the port handle, the raw I/O
// arrays, the three buffers, the file list and the transfer's progress. Each
// control owns one, so two controls in a process never disturb each other.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/message_loop.h"
#include "platform/serial_device.h"
#include "transfer/transfer_buffer.h"

namespace talvex::transfer {

constexpr int16_t kTrue = -1;
constexpr int16_t kFalse = 0;
constexpr int kFileListSize = 1001;

/// How the transfer primitives spend the time between pieces of I/O.
enum class PacingType : int32_t {
  /// A 1 ms pause after every piece of port and file I/O and fixed sleeps in
  /// the waits for the line: the behaviour hosts of the automation interface
  /// have always had, and the control's start value.
  kFixed = 0,
  /// No fixed pause: a wait for the line sleeps in the device's poll until
  /// bytes arrive or the same bound passes, file I/O takes no pause, and the
  /// block checks yield once per block instead of once per byte.
  kEventDriven = 1,
};

// Largest Kermit sliding window: sequence numbers run mod 64, and a window
// must stay under half of them for a repeat to be told from a new packet.
constexpr int16_t kMaxKermitWindow = 31;
// The ZModem receive buffer length travels in two bytes of the ZRINIT.
constexpr int32_t kMaxZModemReceiveBuffer = 65535;

/// Which control characters a Kermit sender prefixes in its data.
enum class KermitPrefixing : int32_t {
  /// Every control character, 8-bit ones and DEL included: the encoding
  /// every Kermit receiver reads, whatever the line does to control
  /// characters; the control's start value.
  kAll = 0,
  /// Only those a line, a program on the path or the packet framing acts on
  /// (see the Kermit data encoder); the others go as they are, which on
  /// random data saves about 12% of the bytes on the line.
  kCautious = 1,
};

struct SharedState {
  explicit SharedState(platform::Environment environment) : env(std::move(environment)) {}

  /// Yields to the message loop of the calling thread once.
  void Yield() {
    env.clock->OnYield();
    platform::MessageLoop::Current().DoEvents();
  }
  /// The yield inside a loop over a block's bytes, at byte `index`: one a
  /// byte under fixed pacing; event-driven, one every kBytesAYield, which
  /// keeps XferStop and the timer as prompt at a fraction of the cost on a
  /// fast line.
  void YieldForByte(int index) {
    if (!EventDriven() || index % kBytesAYield == 0) Yield();
  }
  static constexpr int kBytesAYield = 64;
  void Sleep(uint32_t ms) { env.clock->Sleep(ms); }
  /// The pause after a piece of port or file I/O: `ms` under fixed pacing,
  /// none when event-driven.
  void Pause(uint32_t ms) {
    if (Pacing == PacingType::kFixed) env.clock->Sleep(ms);
  }
  /// A wait for the peer's next bytes inside a polling loop: a sleep of `ms`
  /// under fixed pacing; when event-driven, a wait in the device that ends
  /// as soon as a byte arrives, within the same bound, or while our own
  /// bytes are still on their way (no answer to them can have come yet)
  /// until they should have left (see DrainingMs).
  void WaitForLine(uint32_t ms) { WaitInDevice(std::max(ms, DrainingMs()), ms); }
  /// The same wait in a loop that nothing but the peer's bytes, a task
  /// posted to this thread (a stop) and this thread's timer (the control's
  /// time-out) can end: event-driven, it lasts until one of them comes, at
  /// most kLongestPeerWaitMs, so a peer that takes a second to start or to
  /// answer costs one wake instead of one every `ms`.
  void WaitForPeer(uint32_t ms) { WaitInDevice(std::max({ms, DrainingMs(), MsUntilTimer(kLongestPeerWaitMs)}), ms); }
  static constexpr uint32_t kLongestPeerWaitMs = 1000;
  /// What a pass of a loop that waits for the peer against a quiet time did.
  enum class QuietPass {
    kCounted,   // a pass of the loop's fixed length: the loop counts it
    kTimeLeft,  // a wait in the device, with the quiet time still running
    kTimeUp,    // the quiet time is over
  };
  /// The end of a quiet time of `ms` that starts once our own bytes should
  /// have left (no answer to them can come sooner).
  int64_t QuietEndUs(uint32_t ms) const {
    return std::max(env.clock->NowUs(), line_busy_until_us_) + int64_t{ms} * 1000;
  }
  /// A pass of a loop that waits for the peer's next byte and times out
  /// after a number of passes of `pass_ms`. Event-driven, on a device that
  /// can wait so, the pass lasts until a byte comes, a task is posted, this
  /// thread's timer is due or `end_us` (from QuietEndUs) passes: the loop
  /// then measures its quiet time by the clock and wakes once in it instead
  /// of once every `pass_ms`. Otherwise it is a sleep of `pass_ms`, as
  /// WaitForLine's is there.
  QuietPass WaitForLineUntil(int64_t end_us, uint32_t pass_ms) {
    if (EventDriven()) {
      const int64_t left_us = std::max<int64_t>(end_us - env.clock->NowUs(), 0);
      const uint32_t ms = MsUntilTimer(uint32_t(std::min<int64_t>((left_us + 999) / 1000, kLongestPeerWaitMs)));
      // At the end the wait is a look that does not wait: a device that
      // cannot wait still has its passes counted.
      if (DeviceWaited(ms)) return left_us > 0 ? QuietPass::kTimeLeft : QuietPass::kTimeUp;
    }
    env.clock->Sleep(pass_ms);
    return QuietPass::kCounted;
  }
  /// A wait for `count` bytes the peer has still to send, all of them needed
  /// before anything can be done with them (the rest of a packet). On a line
  /// that runs at its configured rate they cannot come sooner than it
  /// carries them: event-driven, with the rate known, it sleeps for about
  /// that long (at most kLongestByteWaitMs), and the bytes are then taken
  /// in one read instead of one read for each millisecond's piece that a
  /// UART's FIFO, an adapter or a relay hands on. Many lines are faster than their configured rate (a
  /// USB CDC-ACM board, a pty, a socket): the first millisecond of such
  /// sleeps shows it, and once it has done so kFastProbes times in a row
  /// this transfer never sleeps here again.
  /// Returns at once when the bytes are there already, and otherwise does
  /// nothing.
  void WaitForBytes(int32_t count) {
    if (Pacing != PacingType::kEventDriven || LineBaud <= 0 || LineOutrunsRate() || !PortHandle || count <= 0) return;
    uint32_t waiting = 0;
    if (!PortHandle->InputQueued(&waiting) || waiting >= uint32_t(count)) return;
    const int64_t ms = std::min((int64_t(count) - waiting) * 10'000 / LineBaud, kLongestByteWaitMs);
    if (ms < kShortestByteWaitMs) return;
    const int64_t start_us = env.clock->NowUs();
    env.clock->Sleep(kRateProbeMs);
    uint32_t now_waiting = 0;
    if (!PortHandle->InputQueued(&now_waiting)) return;
    const int64_t carried = (env.clock->NowUs() - start_us) * LineBaud / 10'000'000;
    if (int64_t(now_waiting) - int64_t(waiting) > carried * 3 / 2 + kBurstBytes) {
      ++fast_probes_;
      return;
    }
    if (now_waiting >= uint32_t(count)) return;
    fast_probes_ = 0;
    env.clock->Sleep(uint32_t(ms - kRateProbeMs));
  }
  /// The first part of a wait for bytes, after which what arrived tells a
  /// line at its rate from a faster one. A line at its rate may hand on a
  /// burst once, after a relay or this process was held up: it takes several
  /// such first parts in a row to call a line faster than its rate.
  static constexpr uint32_t kRateProbeMs = 1;
  static constexpr int kFastProbes = 3;
  /// Bytes were seen to come faster than LineBaud carries them.
  bool LineOutrunsRate() const { return fast_probes_ >= kFastProbes; }
  /// The line's configured rate, at the start of a transfer.
  void SetLineRate(int32_t baud) {
    LineBaud = baud;
    fast_probes_ = 0;
  }
  /// Bytes a line at its rate may still hand on at once: an adapter's USB
  /// packet, a UART's FIFO, a relay's piece.
  static constexpr int64_t kBurstBytes = 64;
  /// Shorter waits for bytes are left to the device's poll, which wakes at
  /// the first byte: a sleep would add up to a millisecond to each answer.
  static constexpr int64_t kShortestByteWaitMs = 2;
  /// The longest single wait for bytes. It is a sleep, not a wait in the
  /// device: bytes that never come (a subpacket shorter than the reader
  /// supposed, a packet cut short by noise) cost this much each time.
  static constexpr int64_t kLongestByteWaitMs = 10;
  /// Notes `count` bytes handed to the port, for the estimate of when the
  /// line has carried them (at LineBaud, ten bits a byte).
  void NoteSent(int32_t count) {
    if (LineBaud <= 0 || count <= 0) return;
    const int64_t now = env.clock->NowUs();
    line_busy_until_us_ = std::max(now, line_busy_until_us_) + int64_t(count) * 10'000'000 / LineBaud;
  }
  /// Our bytes handed to the port should still be on their way.
  bool Draining() const { return line_busy_until_us_ > env.clock->NowUs(); }
  /// Milliseconds until our bytes should have left, at most kDrainingWaitMs
  /// and no later than this thread's next timer (the control's time-out).
  /// A task posted to the thread's loop (a host's or a signal's stop) ends
  /// the wait at once, so it can be long: a sender that waits for the
  /// acknowledgement of a window of 8 KiB wakes once instead of every few
  /// milliseconds while the window crosses the line.
  uint32_t DrainingMs() const {
    const int64_t left = line_busy_until_us_ - env.clock->NowUs();
    if (left <= 0) return 0;
    return MsUntilTimer(uint32_t(std::min<int64_t>((left + 999) / 1000, kDrainingWaitMs)));
  }
  /// The longest single wait for our own output to leave: a line that
  /// carries less than its rate (flow control holding it) is looked at
  /// again this often.
  static constexpr int64_t kDrainingWaitMs = 1000;
  /// True when the per-byte yields of the block checks may be taken once
  /// per block instead.
  bool EventDriven() const { return Pacing == PacingType::kEventDriven; }

  platform::Environment env;

  // Serial port and raw I/O.
  std::unique_ptr<platform::SerialDevice> PortHandle;
  std::vector<uint8_t> InputArray;
  std::vector<int32_t> OutputArray;  // elements as handed over; each must fit a byte when sent

  // Transfer buffers.
  TransferBuffer RxBuffer;
  TransferBuffer TxBuffer;
  TransferBuffer DataBuffer;

  // Transfer state.
  PacingType Pacing = PacingType::kFixed;
  int16_t YModemBlockLength = 128;   // data block length of YModem and YModem-G: 128 or 1024
  bool ZModemEscapeControls = true;  // the ZModem receiver asks the sender to escape every control character
  int16_t KermitWindow = 1;          // Kermit sliding window offered, in packets: 1 (none) to 31
  bool EightBitLine = true;          // the line carries 8 data bits without parity
  int32_t LineBaud = 0;              // the line's rate as configured; 0 when unknown
  // The receive buffer length the ZModem receiver announces: the sender
  // waits for an acknowledgement after each buffer's worth; 0 asks for a
  // continuous stream.
  int32_t ZModemReceiveBuffer = 8192;
  // The longest data subpacket the ZModem sender grows to when it streams
  // to a receiver that overlaps its I/O: 1024 to 8192.
  int16_t ZModemSubpacketLength = 1024;
  KermitPrefixing KermitPrefix = KermitPrefixing::kAll;  // control characters the Kermit sender prefixes
  int16_t StopFlag = kFalse;
  std::vector<std::string> FileList = std::vector<std::string>(kFileListSize);
  int16_t FileCount = 0;
  int16_t FileIndex = 0;
  std::string TransferFileName;
  std::string CurrFileName;
  int32_t CurrFileSize = 0;
  int32_t CurrBytes = 0;
  int32_t InfoFileSize = 0;
  int32_t PaddingTrimmed = 0;  // trailing 0x1A bytes the XModem receiver removed from the last file as padding
  int16_t BlockSize = 128;
  int16_t TimeoutCount = 0;
  int16_t ErrorCount = 0;
  std::string WorkDir;
  std::unique_ptr<platform::File> FileHandle;
  bool EngineRunning = false;  // an engine runs and has not returned yet
  // Each file's modification time and mode travel with it: a sender
  // announces its own, a receiver gives them to the file it stores.
  bool FileStamps = false;
  platform::FileStamp ReceivedStamp;  // what the sender announced for the file being received
  // A download goes on from what an earlier one kept of a file instead of
  // receiving it again from its start.
  bool Resume = false;
  // Kermit sends its files as text: CR LF line ends on the line, and a
  // type attribute that tells the receiver so.
  bool TextFiles = false;
  // What the peer did, for the host to tell after the transfer: it ended
  // the transfer with its cancel sequence or an error packet (with the
  // packet's text), or it declined files we offered.
  bool PeerCancelled = false;
  std::string PeerMessage;
  std::vector<std::string> PeerSkipped;

  // Shared by the ZModem and Kermit layers.
  int16_t TxDataLen = 0;
  int16_t RxDataLen = 0;
  std::string WorkFileName;

  // Block check results.
  int32_t CrcValue = 0;
  uint8_t CrcHigh = 0;
  uint8_t CrcLow = 0;
  std::array<int32_t, 256> Crc32Table{};

 private:
  /// Event-driven, a wait in the device of up to `device_ms` that a byte or
  /// a posted task ends; where the device cannot wait so, and under fixed
  /// pacing, a sleep of `sleep_ms`.
  void WaitInDevice(uint32_t device_ms, uint32_t sleep_ms) {
    if (!DeviceWaited(device_ms)) env.clock->Sleep(sleep_ms);
  }
  /// Event-driven, waits in the device up to `ms` for a byte or a posted
  /// task; false under fixed pacing and where the device cannot wait so.
  bool DeviceWaited(uint32_t ms) {
    return EventDriven() && PortHandle && PortHandle->WaitForInput(ms, platform::MessageLoop::Current().WakeFd());
  }
  /// `bound_ms`, or less when this thread's next timer is due sooner.
  static uint32_t MsUntilTimer(uint32_t bound_ms) {
    return uint32_t((platform::MessageLoop::Current().UsUntilTimer(int64_t(bound_ms) * 1000) + 999) / 1000);
  }

  int64_t line_busy_until_us_ = 0;  // when the bytes sent so far should have left
  int fast_probes_ = 0;             // waits for bytes in a row that saw them come faster than LineBaud
};

}  // namespace talvex::transfer
