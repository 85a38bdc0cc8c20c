#pragma once
// CommCalls: the port and file primitives every engine moves its bytes with,
// the shifts that take 32-bit values apart, and the block checks.
//
// Block transfers move in pieces of at most 1200 bytes, with a yield to the
// message loop before each piece, so that a long block never holds the host's
// loop for more than one piece; under fixed pacing each piece also takes a
// 1 ms pause (SharedState::Pacing).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "transfer/shared_state.h"

namespace talvex::transfer {

constexpr int kPieceSize = 1200;

/// A failure that ends a transfer and that the host must hear about: its
/// text is the sentence for HasError, and `reason` the operating system's
/// reason behind it, when there is one ("no space left on device").
class TransferError : public std::runtime_error {
 public:
  explicit TransferError(const std::string& message, std::string reason = {})
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class CommCalls {
 public:
  explicit CommCalls(SharedState& state) : s_(state) {}

  // Port primitives. While an engine runs, each of them throws TransferError
  // as soon as the device reports that the line went away (a hang-up, an
  // adapter pulled out, the far end of a pipe closed), so that every
  // protocol ends at once with that reason instead of timing out.

  /// Discards the driver's receive queue.
  void ClearInput();
  /// Discards what the driver still holds to send: a sender that starts
  /// over need not wait for the line to carry data that the receiver will
  /// ignore.
  void ClearOutput();
  /// Received bytes waiting in the driver, at most 32767; 0 when no port is
  /// open or the driver call fails. An engine reads what waits in pieces,
  /// and what a longer queue holds beyond the count is there at its next
  /// call: a pipe or a fast line can hold far more than 32767 bytes.
  int16_t GetAvailDataCount();
  /// The same count for the host's AvailDataCount and InputData, which
  /// cannot represent more than 32767 waiting bytes: throws
  /// AutomationError(kOverflow) above that.
  int16_t GetAvailDataCountForHost();
  /// The same count for a check made between pieces of output (a streaming
  /// sender looking for the receiver's cancel or answer): under fixed
  /// pacing it is GetAvailDataCount; event-driven it never waits for a
  /// byte, so the stream loses no time.
  int16_t PeekAvailDataCount();
  /// Reads `length` bytes into a new array of `length` + 1 elements kept in
  /// InputArray; elements the read did not fill stay 0.
  void ReadDataVar(int32_t length);
  /// Sends OutputArray (all but its last element) in 1200-byte writes, each
  /// followed by the pacing's pause.
  void WriteData();

  // Block I/O between the buffers and the port or the transfer file.

  /// Port into RxBuffer from index 0. A request larger than the buffer reads
  /// only what fits; the rest stays waiting in the driver.
  void ReadData(int32_t length);
  /// TxBuffer from index 0 to the port; `start_index` takes no part.
  void TxData(int32_t start_index, int32_t length);
  /// File into DataBuffer (`flag` True) or TxBuffer (any other flag) from
  /// `StartPos`; returns the bytes read (less than `count` at end of file).
  /// Throws TransferError when the file cannot be read: a short file must
  /// never pass for a whole one.
  int16_t GoodReadFile(int32_t StartPos, int32_t count, int16_t flag);
  /// DataBuffer from `StartPos` to the file. Throws TransferError when the
  /// bytes cannot all be written (a full disk): a received file with a hole
  /// in it must never be reported as received.
  void GoodWriteFile(int32_t StartPos, int32_t count);

  // Shifts.

  /// value / 2^offset, truncated toward zero.
  static int32_t RightShift(int32_t value, int32_t offset);
  /// value * 2^offset; throws AutomationError(kOverflow) when a doubling
  /// leaves the 32-bit signed range.
  static int32_t LeftShift(int32_t value, int32_t offset);

  // Block checks.

  /// CRC-16/XMODEM over DataBuffer (`InCRC` true) or TxBuffer; leaves the
  /// result in CrcValue, CrcHigh and CrcLow. Yields once per byte under
  /// fixed pacing, once per check when event-driven.
  void CRC16(int32_t start_index, int32_t length, bool InCRC);
  /// Fills Crc32Table for the bit-reversed polynomial `Seed` (once: a table
  /// already built for the same seed stays); returns `Precondition`.
  int32_t InitCrc32(int32_t Seed, int32_t Precondition);
  /// Runs the CRC-32 register `Crc32` over DataBuffer; no complement.
  int32_t AddCrc32(int16_t start_index, int16_t length, int32_t Crc32);

 private:
  /// Throws TransferError when an engine runs and the line went away.
  void CheckLine() const;
  /// Received bytes waiting in the driver, unclamped.
  uint32_t WaitingBytes();

  SharedState& s_;
  std::optional<int32_t> crc32_seed_;  // the seed Crc32Table was built for
};

}  // namespace talvex::transfer
