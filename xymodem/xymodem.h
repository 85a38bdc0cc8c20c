#pragma once
// XYModem: the routines below the XModem and YModem engines (padding, the
// end-of-batch block, the abort sequence, the block checksum and the length
// of a block without its SUB padding).
#include <cstdint>

#include "transfer/comm_calls.h"
#include "transfer/shared_state.h"

namespace talvex::xymodem {

constexpr uint8_t kSOH = 1;
constexpr uint8_t kSTX = 2;
constexpr uint8_t kEOT = 4;
constexpr uint8_t kACK = 6;
constexpr uint8_t kBS = 8;
constexpr uint8_t kNAK = 21;
constexpr uint8_t kCAN = 24;
constexpr uint8_t kSUB = 26;
constexpr uint8_t kStartCrc = 'C';
constexpr uint8_t kStartG = 'G';

// The abort sequence: receivers take six CAN in a row for a cancel (a lone
// CAN may be noise), so eight leave room for a damaged one; the BS bytes
// erase them again on a terminal that displays them.
constexpr int kAbortCans = 8;

constexpr const char* kTooManyErrors = "Too many errors, action terminated.";

// Data lengths of the two block kinds: SOH blocks and STX blocks.
constexpr int16_t kShortBlock = 128;
constexpr int16_t kLongBlock = 1024;

class XYModem {
 public:
  XYModem(transfer::SharedState& state, transfer::CommCalls& comm) : s_(state), comm_(comm) {}

  /// Writes SUB into TxBuffer from `start_index` for `length` bytes, yielding
  /// once per byte. A length of 0 or less writes nothing.
  void XYPadWithZero(int32_t start_index, int32_t length);
  /// Builds the end-of-batch block (SOH 0 255, 128 NULs, CRC 0 0) in TxBuffer
  /// and sends its 133 bytes. Waits for no reply.
  void SendEmpPacket();
  /// Sends eight CAN and eight BS in one write.
  void SendAbort();
  /// Arithmetic checksum, modulo 256, over DataBuffer (`IsBuffer` -1) or
  /// TxBuffer (any other value). Yields once per byte.
  uint8_t GetCheckSum(int16_t start_index, int16_t length, int16_t IsBuffer);
  /// Length of DataBuffer[3 .. virtual_len + 2] without its trailing SUBs.
  int16_t XYGetLengthOFNonZeros(int16_t virtual_len);

 private:
  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
};

}  // namespace talvex::xymodem
