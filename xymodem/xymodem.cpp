#include "xymodem/xymodem.h"

namespace talvex::xymodem {

namespace {
constexpr int kEmptyBlockLength = 128;
// A receiver empties its input right after each answer: an abort that
// reaches it in between is lost, and it then waits for a block that never
// comes. Event-driven, a sender stopped just after an answer would send its
// abort within that moment; it waits this long first.
constexpr uint32_t kAbortAfterAnswerMs = 10;
}  // namespace

void XYModem::XYPadWithZero(int32_t start_index, int32_t length) {
  // The last data block of a file is filled up with SUB, which receivers
  // strip again; a zero byte could be part of the file.
  for (int32_t i = 0; i < length; ++i) {
    s_.Yield();
    s_.TxBuffer[start_index + i] = kSUB;
  }
}

void XYModem::SendEmpPacket() {
  // A header block with an empty name tells the receiver the batch is over.
  s_.TxBuffer[0] = kSOH;
  s_.TxBuffer[1] = 0;
  s_.TxBuffer[2] = 255;
  for (int i = 0; i < kEmptyBlockLength; ++i) s_.TxBuffer[3 + i] = 0;
  comm_.CRC16(3, kEmptyBlockLength, false);
  s_.TxBuffer[3 + kEmptyBlockLength] = s_.CrcHigh;
  s_.TxBuffer[4 + kEmptyBlockLength] = s_.CrcLow;
  comm_.TxData(0, kEmptyBlockLength + 5);
}

void XYModem::SendAbort() {
  if (s_.EventDriven()) s_.Sleep(kAbortAfterAnswerMs);
  for (int i = 0; i < kAbortCans; ++i) s_.TxBuffer[i] = kCAN;
  for (int i = kAbortCans; i < 2 * kAbortCans; ++i) s_.TxBuffer[i] = kBS;
  comm_.TxData(0, 2 * kAbortCans);
}

uint8_t XYModem::GetCheckSum(int16_t start_index, int16_t length, int16_t IsBuffer) {
  transfer::TransferBuffer& buffer = IsBuffer == transfer::kTrue ? s_.DataBuffer : s_.TxBuffer;
  int32_t sum = 0;
  for (int16_t i = 0; i < length; ++i) {
    s_.Yield();
    sum += buffer[start_index + i];
  }
  return uint8_t(sum % 256);
}

int16_t XYModem::XYGetLengthOFNonZeros(int16_t virtual_len) {
  for (int32_t i = int32_t{virtual_len} + 2; i >= 3; --i) {
    s_.Yield();
    if (s_.DataBuffer[i] != kSUB) return int16_t(i - 2);
  }
  return 0;
}

}  // namespace talvex::xymodem
