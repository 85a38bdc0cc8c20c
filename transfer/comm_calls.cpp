/*
 * Turns SharedState's port and file handles into the calls the engines make. Each port call that
 * can notice a dropped line ends in CheckLine, so a lost line surfaces as TransferError at the
 * first port call after it. Block moves go through ForEachPiece in 1200-byte pieces, each with a
 * Yield before it and one Pause. Queue counts all come from the driver's input-queue size; the
 * engine, host and peek variants differ only in how they clamp it or whether they wait.
 */
#include "transfer/comm_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/automation_error.h"
#include "platform/os_error.h"

namespace talvex::transfer {

namespace {

// Calls `move(start, length)` for each piece of a run of `length` bytes.
template <typename Move>
void ForEachPiece(int32_t start, int32_t length, Move move) {
  // For example, a length of 2500 gives the pieces (start, 1200), (start+1200, 1200) and
  // (start+2400, 100); a length of 0 or less calls `move` not at all.
  for (int32_t done = 0; done < length; done += kPieceSize) {
    move(start + done, std::min<int32_t>(kPieceSize, length - done));
  }
}

}  // namespace

void CommCalls::CheckLine() const {
  // Outside a running engine, or with no port, a lost line never throws here.
  if (!s_.EngineRunning || !s_.PortHandle) return;
  const std::string lost = s_.PortHandle->LineLost();
  if (!lost.empty()) throw TransferError("The line went away (" + lost + ").");
}

void CommCalls::ClearInput() {
  if (s_.PortHandle) s_.PortHandle->PurgeComm(platform::kPurgeRxClear);
  CheckLine();
}

void CommCalls::ClearOutput() {
  if (s_.PortHandle) s_.PortHandle->PurgeComm(platform::kPurgeTxAbort | platform::kPurgeTxClear);
  CheckLine();
}

uint32_t CommCalls::WaitingBytes() {
  if (!s_.PortHandle) return 0;
  uint32_t errors = 0;
  platform::ComStat stat;
  // A failed driver call is turned into an error only if the line is lost; otherwise it counts as
  // nothing waiting.
  if (!s_.PortHandle->ClearCommError(&errors, &stat)) {
    CheckLine();
    return 0;
  }
  return stat.cbInQue;
}

int16_t CommCalls::GetAvailDataCount() {
  constexpr uint32_t kMost = uint32_t(std::numeric_limits<int16_t>::max());
  // Clamped, not rejected: 40000 waiting bytes report as 32767, and the rest are still queued at
  // the next call.
  return int16_t(std::min(WaitingBytes(), kMost));
}

int16_t CommCalls::GetAvailDataCountForHost() {
  const uint32_t waiting = WaitingBytes();
  // The host variant throws instead of clamping, since the host would act on a wrong count.
  if (waiting > uint32_t(std::numeric_limits<int16_t>::max())) throw AutomationError(AutomationError::kOverflow);
  return int16_t(waiting);
}

int16_t CommCalls::PeekAvailDataCount() {
  // Under fixed pacing the peek takes the same path as GetAvailDataCount.
  if (!s_.EventDriven()) return GetAvailDataCount();
  if (!s_.PortHandle) return 0;
  uint32_t waiting = 0;
  // A line that went away has nothing waiting: the look ends the transfer.
  if (!s_.PortHandle->InputQueued(&waiting) || waiting == 0) {
    CheckLine();
    return 0;
  }
  return int16_t(std::min<uint32_t>(waiting, uint32_t(std::numeric_limits<int16_t>::max())));
}

void CommCalls::ReadDataVar(int32_t length) {
  if (length < 0) throw AutomationError(AutomationError::kOverflow);
  // The extra element is always there, so a length of 0 still leaves a one-element array holding
  // 0.
  std::vector<uint8_t> array(size_t(length) + 1, 0);
  if (s_.PortHandle && length > 0) {
    uint32_t read = 0;
    // The count read is not used: elements past it simply stay 0.
    s_.PortHandle->ReadFile(array.data(), uint32_t(length), &read);
  }
  s_.InputArray = std::move(array);
}

void CommCalls::WriteData() {
  // The last element stands for no byte: an array read by InputData goes
  // back out unchanged.
  const int32_t n = int32_t(s_.OutputArray.size()) - 1;
  // An empty or one-element OutputArray sends nothing.
  if (n <= 0 || !s_.PortHandle) return;
  uint8_t staging[kPieceSize];
  ForEachPiece(0, n, [&](int32_t start, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
      const int32_t element = s_.OutputArray[size_t(start + i)];
      // Elements are checked piece by piece, so a bad element in a later piece throws after the
      // earlier pieces have already been written.
      if (element < 0 || element > 255) throw AutomationError(AutomationError::kOverflow);
      staging[i] = uint8_t(element);
    }
    uint32_t written = 0;
    s_.PortHandle->WriteFile(staging, uint32_t(length), &written);
    s_.Pause(1);
  });
}

void CommCalls::ReadData(int32_t length) {
  // Never past the end of RxBuffer: what does not fit stays in the driver.
  length = std::clamp<int32_t>(length, 0, TransferBuffer::kSize);
  ForEachPiece(0, length, [&](int32_t start, int32_t piece) {
    s_.Yield();
    uint32_t read = 0;
    // Each piece lands at its own offset in RxBuffer; the count read is not used.
    if (s_.PortHandle) s_.PortHandle->ReadFile(s_.RxBuffer.Run(start, piece), uint32_t(piece), &read);
    CheckLine();
    s_.Pause(1);
  });
}

void CommCalls::TxData(int32_t /*start_index*/, int32_t length) {
  // Pieces always start at TxBuffer index 0, whatever `start_index` says.
  ForEachPiece(0, length, [&](int32_t start, int32_t piece) {
    s_.Yield();
    uint32_t written = 0;
    if (s_.PortHandle) s_.PortHandle->WriteFile(s_.TxBuffer.Run(start, piece), uint32_t(piece), &written);
    // Without a port `written` stays 0, so nothing is noted as sent.
    s_.NoteSent(int32_t(written));
    CheckLine();
    s_.Pause(1);
  });
}

int16_t CommCalls::GoodReadFile(int32_t StartPos, int32_t count, int16_t flag) {
  TransferBuffer& buffer = flag == kTrue ? s_.DataBuffer : s_.TxBuffer;
  if (count <= 0) return 0;
  buffer.Run(StartPos, count);  // the whole run must fit before anything moves
  int32_t total = 0;
  ForEachPiece(StartPos, count, [&](int32_t start, int32_t piece) {
    s_.Yield();
    uint32_t read = 0;
    // Without a FileHandle nothing is read and the total stays 0.
    if (s_.FileHandle && !s_.FileHandle->ReadFile(buffer.Run(start, piece), uint32_t(piece), &read)) {
      throw TransferError("Can not read file " + s_.CurrFileName + ".",
                          platform::OsReason(errno, platform::OsErrorContext::kFile));
    }
    s_.Pause(1);
    // A short read does not stop the loop. For example, a count of 1500 with 1000 bytes left in
    // the file reads 1000, then 0, and returns 1000.
    total += int32_t(read);
  });
  return int16_t(total);
}

void CommCalls::GoodWriteFile(int32_t StartPos, int32_t count) {
  if (count <= 0) return;
  s_.DataBuffer.Run(StartPos, count);
  // The start of the final piece. For example, StartPos 10 and count 2500 give 10 + (2499 / 1200)
  // * 1200 = 2410, after pieces at 10 and 1210.
  const int32_t last_start = StartPos + ((count - 1) / kPieceSize) * kPieceSize;
  ForEachPiece(StartPos, count, [&](int32_t start, int32_t piece) {
    s_.Yield();
    const bool last = start == last_start;
    // Each piece gets exactly one pause: before its write for every piece but the last, and after
    // it for the last.
    if (!last) s_.Pause(1);
    uint32_t written = 0;
    // errno is cleared so that a short write with no OS error gives an empty reason.
    errno = 0;
    if (s_.FileHandle && (!s_.FileHandle->WriteFile(s_.DataBuffer.Run(start, piece), uint32_t(piece), &written) ||
                          written != uint32_t(piece))) {
      throw TransferError("Can not write file " + s_.CurrFileName + ".",
                          errno != 0 ? platform::OsReason(errno, platform::OsErrorContext::kFile) : "");
    }
    if (last) s_.Pause(1);
  });
}

int32_t CommCalls::RightShift(int32_t value, int32_t offset) {
  // Division truncates toward zero, so -5 shifted by 1 gives -2, where an arithmetic shift gives
  // -3. An offset of 0 or less returns the value unchanged.
  for (int32_t i = 0; i < offset; ++i) value /= 2;
  return value;
}

int32_t CommCalls::LeftShift(int32_t value, int32_t offset) {
  for (int32_t i = 0; i < offset; ++i) {
    // Checked before every doubling: 0x40000000 exceeds INT32_MAX / 2 and throws, while
    // -0x40000000 doubles to INT32_MIN.
    if (value > std::numeric_limits<int32_t>::max() / 2 || value < std::numeric_limits<int32_t>::min() / 2) {
      throw AutomationError(AutomationError::kOverflow);
    }
    value *= 2;
  }
  return value;
}

}  // namespace talvex::transfer
