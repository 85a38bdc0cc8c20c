// The XModem and YModem sender: XModem with checksum, with CRC and with
// 1024-byte blocks, YModem and YModem-G.
//
// The sender waits for the receiver's start character, then sends each file
// as numbered blocks (YModem variants first send a header block with the
// file's name and size), waits for ACK after each block except in YModem-G,
// ends each file with EOT until it is acknowledged, and ends a YModem batch
// with an empty header block. In a batch, each header block after the first
// and the empty one go out only when the receiver asks for them.
//
// A reply that does not come in time (it was lost on the line) brings the
// block or the EOT again, as a negative reply does, and so does a reply that
// is none of the known ones (noise hit it); each resend counts toward the
// same limit of retries.
//
// On a noisy line most 1024-byte blocks are hit: a 1K block that is refused
// twice goes again as 128-byte blocks, and so does the rest of the file.
//
// Receivers empty their input right after each ACK and NAK. When the start of
// a block reaches one before it has done so, it reads the rest as garbage and
// refuses it before the whole block can have arrived; the rest of the block
// then lands on a receiver that has just emptied its input, which may take
// a byte of it for the start of a block and read on into our resend. Such an
// early refusal is no damage on the line: the sender drops what it still
// holds to send and resends once the receiver is back in step, without going
// over to short blocks; from then on, each block leaves the receiver a
// moment to empty its input first.
// A streaming YModem-G sender reads no replies, but it looks between blocks,
// without waiting, for the receiver's cancel.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "platform/file.h"
#include "transfer/comm_calls.h"
#include "transfer/file_stamp_fields.h"
#include "transfer/file_to_send.h"
#include "transfer/transfer_context.h"
#include "xymodem/xymodem.h"
#include "xymodem/xymodem_engines.h"

namespace talvex::xymodem {

namespace {

using transfer::kFalse;
using transfer::kTrue;

// Five CANs in a row are the receiver's cancel; a lone CAN may be line noise.
constexpr int kCancelLength = 5;
// Refusals and resends of one EOT before the sender gives up.
constexpr int kEotRefusalLimit = 5;
// Retries of one block, after negative replies and time-outs together.
constexpr int kRetryLimit = 5;
// Refusals of one 1024-byte block before the file goes on in 128-byte
// blocks: at one damaged byte in a thousand a 1K block gets through about
// one time in three, a 128-byte block seven times in eight.
constexpr int kLongBlockRefusals = 2;
// How long the end-of-batch block waits for its answer. A receiver answers a
// damaged block with NAK and a good one with ACK, so silence means either
// that it took the block and its ACK was lost, or that the block reached it
// while it was still emptying its input after asking for it (rb does, on a
// loaded machine) and it now waits for a block that will not come unless it
// goes once more. It does go once more; silence after that ends the batch.
constexpr int64_t kEndOfBatchWaitUs = 5'000'000;
constexpr int kEndOfBatchSilentResends = 1;
// How long the sender waits for the request for data after the ACK of a
// header block before it sends the data anyway.
constexpr int64_t kDataRequestWaitUs = 1'000'000;
// A wait for an answer in the device (event-driven pacing): the longest in
// a loop that watches the clock itself, the shortest in one that only the
// answer, a stop or the time-out ends.
constexpr uint32_t kReplyWaitMs = 10;
// The wait before a block goes again (event-driven pacing).
constexpr uint32_t kResendBackOffMs = 20;
// Our bytes that may still be on their way once the driver's queue has been
// dropped (a UART's FIFO, an adapter's or a relay's buffer), and the time
// on top for the receiver to answer them.
constexpr int64_t kInFlightBytes = 256;
constexpr int64_t kInFlightMarginUs = 20'000;
// How long a receiver that lost step may stay silent: one reading the rest
// of our block as a block of its own gives up on it after a second without
// bytes, then refuses it and empties its input.
constexpr int64_t kResyncQuietUs = 1'500'000;
// A receiver that lost step once will likely do so again while its machine
// stays as busy: from then on each block waits a moment after the answer to
// the one before, time for the receiver to empty its input first, and the
// moment doubles with each further loss. A millisecond a block costs far
// less than the second each loss costs.
constexpr uint32_t kFirstFlushGuardMs = 1;
constexpr uint32_t kLongestFlushGuardMs = 8;
// Where that first moment is less than this share of the time the receiver
// took to answer the last block, every block waits it from the start: rb
// and rx empty their input after each answer, and on a busy machine one of
// them loses step a time or two in a few hundred blocks, a second each time.
// The answer's time, not the configured rate, tells what the moment costs:
// a pty or a USB CDC-ACM board set to 9600 answers in a millisecond.
constexpr int64_t kGuardFromTheStartShare = 64;
// A refusal this long after the block can have arrived followed a silence
// on the receiver's side: a damaged block is refused as soon as it is in.
constexpr int64_t kSilentRefusalUs = 500'000;

}  // namespace

class XYSender {
 public:
  XYSender(transfer::TransferContext& context, XYModem& xy)
      : c_(context), s_(context.State()), comm_(context.Comm()), xy_(xy) {}

  void Run();

 private:
  enum class Reply { kAck, kResend, kEnded };
  /// After a time-out: the block goes again, counted as a retry. False when
  /// the run has ended.
  bool CountTimedOutReply();
  enum class Opened { kYes, kSkipped };

  void ApplyVariantSettings();
  bool WaitForReceiver();
  void SendFiles();
  Opened OpenFile(const std::string& entry);
  bool SendHeaderBlock(const std::string& entry);
  void BuildHeaderBlock(const std::string& entry);
  bool SendDataBlocks();
  bool BuildDataBlock();
  /// The block in TxBuffer, refused too often as a 1K block, goes again as
  /// 128-byte blocks from its first byte on; so does the rest of the file.
  void FallBackToShortBlocks();
  /// True when a cancel (two CANs in a row) waits in the input; looks
  /// without waiting for a byte.
  bool CancelWaiting();
  /// The receiver has given up already: the run ends without an abort
  /// sequence back.
  void EndOnReceiverCancel();
  Reply AwaitReply();
  /// The count of the receiver's bytes waiting, at most a buffer's worth,
  /// after a wait for the line that, event-driven, sleeps in the device and
  /// ends at their first byte, a stop or the time-out; at most kReplyWaitMs
  /// when the caller `watches_the_clock` itself.
  int AwaitAnswerBytes(bool watches_the_clock = false);
  bool EndOfFile();
  /// True when the `n` bytes read are nothing but start requests.
  bool OnlyLateRequests(int n) const;
  bool FinishFile();
  bool AwaitNextRequest();
  /// After the ACK of a header block: waits a little for the receiver's
  /// start character, which asks for the data. False when the run has ended.
  bool AwaitDataRequest();
  /// Before a refused block goes again: a moment's wait, or, when the
  /// refusal came before the block can have arrived, Resync. False when the
  /// run has ended.
  bool PrepareResend();
  /// From now on each block waits longer after the answer before it, for a
  /// receiver that lost step.
  void RaiseFlushGuard();
  /// How long the next block waits after the answer to the one before:
  /// the raised wait once the receiver has lost step; before that, 0, or
  /// kFirstFlushGuardMs where the receiver answers slowly enough that it
  /// costs little.
  uint32_t FlushGuardMs() const;
  /// Drops what is still queued to send and waits until the receiver is in
  /// step again: until it asks once our last bytes have reached it, or has
  /// been silent for kResyncQuietUs. False when the run has ended.
  bool Resync();
  /// True when two CANs in a row are among the `n` bytes read.
  bool HasCancel(int n) const;
  void FinishBatch();
  /// The first byte among the `n` read that is a reply the sender knows
  /// (ACK, NAK, the start character, CAN); the first byte when none is.
  uint8_t FirstReply(int n) const;
  /// Sends the end-of-batch block until the receiver takes it; false when
  /// the run has ended.
  bool SendEndOfBatch();

  bool IsYModem() const { return c_.Protocol() == YModem || c_.Protocol() == YModemG; }
  int FrameLength() const { return s_.BlockSize + CheckLen_ + 3; }

  transfer::TransferContext& c_;
  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
  XYModem& xy_;

  // Engine fields.
  int32_t BlockCount_ = 0;
  int32_t BlockNumber_ = 0;
  int16_t CheckLen_ = 0;
  int16_t DataBlockSize_ = kShortBlock;  // the length of a file's data blocks, before a short last one
  int16_t ResendBlock_ = 0;
  uint8_t StartChar_ = 0;
  int32_t file_bytes_ = 0;         // bytes of the current file read so far, padding not counted
  bool next_requested_ = false;    // the start character came along with the ACK of the EOT
  bool timed_out_resend_ = false;  // the block goes again after a time-out: its wait goes on counting
  int16_t block_got_ = 0;          // file bytes in the block in TxBuffer
  int long_refusals_ = 0;          // refusals of the 1K block in TxBuffer
  int reply_length_ = 0;           // bytes the last answer read into RxBuffer
  bool refused_early_ = false;     // the last refusal came while the block was still on its way
  // The last refusal came long after the block had arrived: the receiver
  // waited in silence, never having seen the block begin.
  bool refused_after_silence_ = false;
  uint32_t flush_guard_ms_ = 0;  // how long each block waits after the answer before it; 0: not at all
  int64_t last_answer_us_ = 0;   // from the write of the last block acknowledged to its ACK
};

void XYModemSend(transfer::TransferContext& context, XYModem& xy) { XYSender(context, xy).Run(); }

void XYSender::Run() {
  try {
    if (c_.StopRequested()) return;
    ApplyVariantSettings();
    c_.FireDoInit();
    s_.TimeoutCount = 0;
    c_.StartTimerOut();
    if (!WaitForReceiver()) return;
    SendFiles();
  } catch (const std::exception& error) {
    // A buffer index out of range, an overflow, a file that cannot be read
    // or written, or a failure in the host's event handler: the run cannot
    // go on in a known state.
    c_.EndOnError(error);
  }
}

void XYSender::ApplyVariantSettings() {
  // YModem's block length is the host's choice; its header blocks stay
  // short, as every receiver expects them.
  const bool long_blocks = c_.Protocol() == XModem1K || (IsYModem() && s_.YModemBlockLength == kLongBlock);
  DataBlockSize_ = long_blocks ? kLongBlock : kShortBlock;
  s_.BlockSize = DataBlockSize_;
  CheckLen_ = c_.Protocol() == XModemChecksum ? 1 : 2;
  switch (c_.Protocol()) {
    case XModemChecksum:
      StartChar_ = kNAK;
      break;
    case YModemG:
      StartChar_ = kStartG;
      break;
    default:
      StartChar_ = kStartCrc;
      break;
  }
  // The XModem variants send the first entry only. A list the host emptied
  // stays empty: its old first entry is no longer the host's choice.
  if (!IsYModem()) s_.FileCount = std::min<int16_t>(s_.FileCount, 1);
}

bool XYSender::WaitForReceiver() {
  while (true) {
    if (!c_.YieldAndGoOn()) return false;
    const int n = std::min<int>(comm_.GetAvailDataCount(), transfer::TransferBuffer::kSize);
    if (n >= 1) {
      comm_.ReadData(n);
      // Only the newest byte counts: a receiver repeats its start character
      // until a sender answers.
      uint8_t last = s_.RxBuffer[n - 1];
      // A cancel ends in backspaces that wipe it from a terminal's screen;
      // the CAN before them is what counts.
      for (int i = n - 1; i > 0 && last == kBS; --i) last = s_.RxBuffer[i - 1];
      bool start = last == StartChar_;
      if (!start && last == kCAN) {
        s_.PeerCancelled = true;
        c_.CancelTransfer();
        return false;
      }
      if (!start && last == kStartCrc && c_.Protocol() == YModemG) {
        // A plain YModem receiver: fall back to acknowledged blocks. It asks
        // for each later header with "C" as well.
        c_.SetProtocol(YModem);
        StartChar_ = kStartCrc;
        start = true;
      }
      if (!start && last == kStartCrc && c_.Protocol() == XModemChecksum) {
        // The receiver can do CRC; give it 1024-byte blocks as well.
        c_.SetProtocol(XModem1K);
        DataBlockSize_ = s_.BlockSize = kLongBlock;
        CheckLen_ = 2;
        start = true;
      }
      if (start) {
        c_.StopTimerOut();
        return true;
      }
    }
    if (c_.TimedOut() && c_.TimeoutGivesUp()) {
      c_.CancelTransfer();
      return false;
    }
    s_.WaitForPeer(10);
  }
}

void XYSender::SendFiles() {
  bool sent_any = false;
  for (s_.FileIndex = 0;; ++s_.FileIndex) {
    if (!c_.YieldAndGoOn()) return;
    if (s_.FileIndex >= s_.FileCount) break;
    BlockNumber_ = 1;
    ResendBlock_ = kFalse;
    file_bytes_ = 0;
    const std::string entry = s_.FileList.at(size_t(s_.FileIndex));
    if (OpenFile(entry) == Opened::kSkipped) continue;

    s_.CurrFileSize = int32_t(s_.FileHandle->GetFileSize());
    s_.CurrFileName = entry;
    s_.CurrBytes = 0;
    c_.FireStartFile(entry);
    BlockCount_ = int32_t((int64_t{s_.CurrFileSize} + DataBlockSize_ - 1) / DataBlockSize_);

    if (IsYModem()) {
      s_.BlockSize = kShortBlock;
      s_.TxBuffer[0] = kSOH;
      if (!SendHeaderBlock(entry)) return;
    }
    // The file before may have ended on a short block.
    s_.BlockSize = DataBlockSize_;
    s_.TxBuffer[0] = s_.BlockSize == kShortBlock ? kSOH : kSTX;
    if (!SendDataBlocks()) return;
    if (!EndOfFile()) return;
    if (!FinishFile()) return;
    if (IsYModem() && !AwaitNextRequest()) return;
    sent_any = true;
  }
  // A file that could not be opened was never begun on the line, so it gets
  // no EOT and no FinishFile: an XModem receiver would store an empty file
  // and report success, a YModem receiver would take the EOT for the end of
  // the file before it. A run that sent nothing at all is a failed run.
  if (!sent_any) {
    c_.CancelTransfer();
    return;
  }
  FinishBatch();
}

XYSender::Opened XYSender::OpenFile(const std::string& entry) {
  const std::string path = c_.WorkPath(entry);
  s_.FileHandle = platform::File::OpenForRead(path);
  if (!s_.FileHandle) {
    c_.FireHasError("Can not open file " + entry);
    return Opened::kSkipped;
  }
  // Sizes are signed 32-bit numbers here and in the header block; a larger
  // file would be announced with a wrong size and cut short.
  int64_t size = 0;
  if (!platform::FindOrdinaryFile(path, &size)) size = s_.FileHandle->GetFileSize();
  if (size > std::numeric_limits<int32_t>::max()) {
    s_.FileHandle.reset();
    c_.FireHasError(transfer::TooLargeToSend(entry));
    return Opened::kSkipped;
  }
  return Opened::kYes;
}

bool XYSender::SendHeaderBlock(const std::string& entry) {
  s_.ErrorCount = 0;
  BuildHeaderBlock(entry);
  while (true) {
    if (c_.StopRequested()) return false;
    comm_.TxData(0, FrameLength());
    // YModem-G streams: the receiver answers nothing until the EOT.
    if (c_.Protocol() == YModemG) return true;
    switch (AwaitReply()) {
      case Reply::kAck:
        return AwaitDataRequest();
      case Reply::kResend:
        if (!PrepareResend()) return false;
        break;
      case Reply::kEnded:
        return false;
    }
  }
}

void XYSender::BuildHeaderBlock(const std::string& entry) {
  s_.TxBuffer[1] = 0;
  s_.TxBuffer[2] = 255;
  // Name, NUL, decimal size (with the time and mode when they travel),
  // NULs to the end; what does not fit is cut off.
  std::string info = entry + std::string(1, '\0') + std::to_string(s_.CurrFileSize);
  if (s_.FileStamps && s_.FileHandle) info += transfer::StampFields(s_.FileHandle->GetStamp());
  for (int i = 0; i < s_.BlockSize; ++i) {
    s_.TxBuffer[3 + i] = i < int(info.size()) ? uint8_t(info[size_t(i)]) : 0;
  }
  comm_.CRC16(3, s_.BlockSize, false);
  s_.TxBuffer[s_.BlockSize + 3] = s_.CrcHigh;
  s_.TxBuffer[s_.BlockSize + 4] = s_.CrcLow;
}

bool XYSender::SendDataBlocks() {
  while (true) {
    if (!c_.YieldAndGoOn()) return false;
    if (BlockNumber_ > BlockCount_) {
      s_.FileHandle.reset();
      return true;
    }
    // After a negative reply TxBuffer still holds the block: it goes again
    // unchanged, and the file is not read twice.
    if (ResendBlock_ == kFalse && !BuildDataBlock()) return false;

    if (!c_.YieldAndGoOn()) return false;
    if (c_.Protocol() == YModemG && CancelWaiting()) {
      EndOnReceiverCancel();
      return false;
    }
    if (const uint32_t guard_ms = FlushGuardMs(); guard_ms > 0) s_.Sleep(guard_ms);
    comm_.ClearInput();  // a stale reply must not answer this block
    comm_.TxData(0, FrameLength());
    s_.CurrBytes = file_bytes_;
    c_.FireOneBlockDone();
    if (!c_.YieldAndGoOn()) return false;

    if (c_.Protocol() == YModemG) {
      ++BlockNumber_;
      ResendBlock_ = kFalse;
      continue;
    }
    switch (AwaitReply()) {
      case Reply::kAck:
        ResendBlock_ = kFalse;
        ++BlockNumber_;
        break;
      case Reply::kResend:
        ResendBlock_ = kTrue;
        if (!refused_early_ && s_.BlockSize == kLongBlock && ++long_refusals_ >= kLongBlockRefusals) {
          FallBackToShortBlocks();
        }
        if (!PrepareResend()) return false;
        break;
      case Reply::kEnded:
        return false;
    }
  }
}

void XYSender::FallBackToShortBlocks() {
  const int32_t block_start = file_bytes_ - block_got_;
  // A file that cannot be read again from there keeps its 1K blocks.
  if (!s_.FileHandle || !s_.FileHandle->SetFilePointer(block_start)) return;
  file_bytes_ = block_start;
  s_.BlockSize = kShortBlock;
  s_.TxBuffer[0] = kSOH;
  // The block numbers go on from the refused block's.
  const int64_t left = std::max<int64_t>(int64_t{s_.CurrFileSize} - block_start, 0);
  BlockCount_ = BlockNumber_ - 1 + int32_t((left + kShortBlock - 1) / kShortBlock);
  ResendBlock_ = kFalse;
}

bool XYSender::CancelWaiting() {
  const int n = std::min<int>(comm_.PeekAvailDataCount(), transfer::TransferBuffer::kSize);
  if (n < 1) return false;
  comm_.ReadData(n);
  return HasCancel(n);
}

bool XYSender::HasCancel(int n) const {
  for (int i = 1; i < n; ++i) {
    if (s_.RxBuffer[i - 1] == kCAN && s_.RxBuffer[i] == kCAN) return true;
  }
  return false;
}

void XYSender::EndOnReceiverCancel() {
  c_.FireAbortTransfer();
  c_.StopTimerOut();
  s_.FileHandle.reset();
  c_.EndTransferring();
}

bool XYSender::BuildDataBlock() {
  s_.ErrorCount = 0;
  long_refusals_ = 0;
  s_.TxBuffer[1] = uint8_t(BlockNumber_ % 256);
  s_.TxBuffer[2] = uint8_t(255 - s_.TxBuffer[1]);

  if (!c_.YieldAndGoOn()) return false;
  const int16_t got = comm_.GoodReadFile(3, s_.BlockSize, kFalse);
  file_bytes_ += got;
  block_got_ = got;
  // A short last piece of a 1K file goes as a 128-byte block rather than
  // filling 1024 bytes with padding.
  if (s_.BlockSize == kLongBlock && got <= kShortBlock) {
    s_.BlockSize = kShortBlock;
    s_.TxBuffer[0] = kSOH;
  }

  if (!c_.YieldAndGoOn()) return false;
  if (got < s_.BlockSize) xy_.XYPadWithZero(got + 3, s_.BlockSize - got);

  if (!c_.YieldAndGoOn()) return false;
  if (c_.Protocol() == XModemChecksum) {
    s_.TxBuffer[s_.BlockSize + 3] = xy_.GetCheckSum(3, s_.BlockSize, kFalse);
  } else {
    comm_.CRC16(3, s_.BlockSize, false);
    s_.TxBuffer[s_.BlockSize + 3] = s_.CrcHigh;
    s_.TxBuffer[s_.BlockSize + 4] = s_.CrcLow;
  }
  return true;
}

int XYSender::AwaitAnswerBytes(bool watches_the_clock) {
  // Under fixed pacing the count itself waits its millisecond.
  if (s_.EventDriven()) {
    if (watches_the_clock) {
      s_.WaitForLine(kReplyWaitMs);
    } else {
      s_.WaitForPeer(kReplyWaitMs);
    }
  }
  return std::min<int>(comm_.PeekAvailDataCount(), transfer::TransferBuffer::kSize);
}

XYSender::Reply XYSender::AwaitReply() {
  // Six time-outs in a row end the run, resends or not.
  if (!timed_out_resend_) s_.TimeoutCount = 0;
  timed_out_resend_ = false;
  refused_early_ = false;
  refused_after_silence_ = false;
  const int64_t asked_us = s_.env.clock->NowUs();
  c_.StartTimerOut();
  // No fixed sleep in this loop: the answer to a block is due at once.
  // Event-driven, the wait for it sleeps in the device, which wakes at its
  // first byte, rather than asking every millisecond through a slow
  // receiver's answer.
  while (true) {
    if (!c_.YieldAndGoOn()) return Reply::kEnded;
    const int n = AwaitAnswerBytes();
    if (n >= 1) {
      comm_.ReadData(n);
      reply_length_ = n;
      const uint8_t reply = FirstReply(n);
      if (reply == kACK) {
        s_.TimeoutCount = 0;
        s_.ErrorCount = 0;
        c_.StopTimerOut();
        last_answer_us_ = s_.env.clock->NowUs() - asked_us;
        return Reply::kAck;
      }
      if (reply == kCAN) {
        // RxBuffer keeps what an earlier read left behind the new bytes, so
        // the CANs of the first read count toward the five.
        comm_.ReadData(kCancelLength);
        bool cancelled = true;
        for (int i = 0; i < kCancelLength; ++i) cancelled = cancelled && s_.RxBuffer[i] == kCAN;
        if (cancelled) {
          EndOnReceiverCancel();
          return Reply::kEnded;
        }
      }
      // NAK, the start character, or a reply that noise damaged (a CAN that
      // is no cancel among them): it may have been an ACK or a NAK, and
      // sending the block again is right either way, as the receiver
      // acknowledges a repeat.
      refused_early_ = s_.EventDriven() && s_.Draining();
      refused_after_silence_ =
          s_.EventDriven() && s_.LineBaud > 0 &&
          s_.env.clock->NowUs() - asked_us > int64_t(FrameLength()) * 10'000'000 / s_.LineBaud + kSilentRefusalUs;
      if (c_.CountDataError() == kFalse) {
        c_.CancelTransfer();
        return Reply::kEnded;
      }
      s_.TimeoutCount = 0;
      c_.StopTimerOut();
      return Reply::kResend;
    }
    if (c_.TimedOut()) {
      if (c_.TimeoutGivesUp()) {
        c_.CancelTransfer();
        return Reply::kEnded;
      }
      if (!CountTimedOutReply()) return Reply::kEnded;
      timed_out_resend_ = true;
      return Reply::kResend;
    }
  }
}

bool XYSender::CountTimedOutReply() {
  // The time-out has raised its own notice; the retry adds none.
  c_.ClearTimedOut();
  if (++s_.ErrorCount > kRetryLimit) {
    c_.FireHasError(kTooManyErrors);
    c_.CancelTransfer();
    return false;
  }
  return true;
}

bool XYSender::EndOfFile() {
  // A receiver that never accepts the EOT would otherwise hold the sender
  // here for good: the refusals are bounded. Some receivers refuse the first
  // EOT on purpose, so a refusal is no data error and raises no notice.
  int refusals = 0;
  while (true) {
    if (!c_.YieldAndGoOn()) return false;
    s_.TxBuffer[0] = kEOT;
    comm_.ClearInput();
    comm_.TxData(0, 1);
    s_.Pause(10);
    c_.ClearTimedOut();
    c_.StartTimerOut();
    // TimeoutCount goes on from the wait before: six expiries in all end it.
    while (true) {
      if (!c_.YieldAndGoOn()) return false;
      // A receiver may take a second to answer (rx waits to see that no
      // block follows): the wait must not ask every millisecond.
      const int n = AwaitAnswerBytes();
      if (n >= 1) {
        comm_.ReadData(n);
        if (OnlyLateRequests(n)) continue;
        c_.StopTimerOut();
        if (s_.RxBuffer[0] == kACK) {
          next_requested_ = false;
          for (int i = 1; i < n; ++i) next_requested_ = next_requested_ || s_.RxBuffer[i] == StartChar_;
          return true;
        }
        if (++refusals > kEotRefusalLimit) {
          c_.FireHasError(kTooManyErrors);
          c_.CancelTransfer();
          return false;
        }
        break;
      }
      if (c_.TimedOut()) {
        if (c_.TimeoutGivesUp()) {
          c_.CancelTransfer();
          return false;
        }
        if (++refusals > kEotRefusalLimit) {
          c_.FireHasError(kTooManyErrors);
          c_.CancelTransfer();
          return false;
        }
        s_.Sleep(10);
        break;
      }
    }
  }
}

bool XYSender::OnlyLateRequests(int n) const {
  // A YModem-G receiver asks for the data with "G" after the header block;
  // streaming goes on without waiting for it, so it may arrive only now. It
  // answers nothing about the EOT: neither a refusal nor an error.
  for (int i = 0; i < n; ++i) {
    if (s_.RxBuffer[i] != kStartCrc && s_.RxBuffer[i] != kStartG) return false;
  }
  return true;
}

bool XYSender::FinishFile() {
  if (!c_.YieldAndGoOn()) return false;
  c_.FireFinishFile(s_.FileList.at(size_t(s_.FileIndex)));
  return !c_.StopRequested();
}

bool XYSender::AwaitNextRequest() {
  // A YModem receiver empties its input after acknowledging the EOT and then
  // asks for the next header block with its start character; a block sent
  // before that request is lost, and the receiver waits for good.
  if (next_requested_) return true;
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  return WaitForReceiver();
}

bool XYSender::PrepareResend() {
  if (refused_early_) return Resync();
  // A receiver that lost the start of the block to its emptying of the
  // input reads the rest as noise and refuses only after a silence.
  if (refused_after_silence_) RaiseFlushGuard();
  // A receiver empties its input after its negative reply. Event-driven, a
  // block sent again at once can reach it before it has done so, where the
  // line adds no delay of its own (a pty, a fast USB adapter) and the
  // receiver's process is slow to run, and is then lost again. Fixed pacing
  // pauses on its own.
  if (s_.EventDriven()) s_.Sleep(kResendBackOffMs);
  return true;
}

uint32_t XYSender::FlushGuardMs() const {
  if (flush_guard_ms_ > 0) return flush_guard_ms_;
  // Fixed pacing pauses on its own; YModem-G waits for no answer, so it
  // has no answer's time.
  const bool slow_answers = last_answer_us_ >= kGuardFromTheStartShare * kFirstFlushGuardMs * 1000;
  return s_.EventDriven() && slow_answers ? kFirstFlushGuardMs : 0;
}

void XYSender::RaiseFlushGuard() {
  // A receiver that lost step in spite of the moment from the start gets twice that.
  const uint32_t guard_ms = FlushGuardMs();
  flush_guard_ms_ = guard_ms == 0 ? kFirstFlushGuardMs : std::min(2 * guard_ms, kLongestFlushGuardMs);
}

bool XYSender::Resync() {
  RaiseFlushGuard();
  comm_.ClearOutput();
  const platform::Clock& clock = *s_.env.clock;
  const int64_t in_flight_us = s_.LineBaud > 0 ? kInFlightBytes * 10'000'000 / s_.LineBaud : 0;
  // Until our last bytes have arrived, the receiver's answers are to them.
  const int64_t settled_us = clock.NowUs() + in_flight_us + kInFlightMarginUs;
  while (clock.NowUs() < settled_us + kResyncQuietUs) {
    if (!c_.YieldAndGoOn()) return false;
    // Only event-driven senders resynchronise: the wait wakes at a byte.
    const int n = AwaitAnswerBytes(/*watches_the_clock=*/true);
    if (n < 1) continue;
    comm_.ReadData(n);
    if (HasCancel(n)) {
      EndOnReceiverCancel();
      return false;
    }
    const uint8_t last = s_.RxBuffer[n - 1];
    if (clock.NowUs() >= settled_us && (last == kNAK || last == StartChar_)) break;
  }
  comm_.ClearInput();
  return true;
}

bool XYSender::AwaitDataRequest() {
  // A YModem receiver answers the header with ACK and then asks for the data
  // with its start character, emptying its input in between: data sent on
  // the ACK alone can be thrown away, and the receiver then reads the rest
  // of the block as garbage. One that never asks still gets the data.
  for (int i = 0; i < reply_length_; ++i) {
    if (s_.RxBuffer[i] == kACK) {
      for (int j = i + 1; j < reply_length_; ++j) {
        if (s_.RxBuffer[j] == StartChar_) return true;
      }
      break;
    }
  }
  const platform::Clock& clock = *s_.env.clock;
  const int64_t start_us = clock.NowUs();
  while (clock.NowUs() - start_us < kDataRequestWaitUs) {
    if (!c_.YieldAndGoOn()) return false;
    const int n = std::min<int>(comm_.GetAvailDataCount(), transfer::TransferBuffer::kSize);
    if (n < 1) continue;
    comm_.ReadData(n);
    if (s_.RxBuffer[n - 1] == StartChar_) return true;
  }
  return true;
}

uint8_t XYSender::FirstReply(int n) const {
  for (int i = 0; i < n; ++i) {
    const uint8_t byte = s_.RxBuffer[i];
    if (byte == kACK || byte == kNAK || byte == StartChar_ || byte == kCAN) return byte;
  }
  return s_.RxBuffer[0];
}

void XYSender::FinishBatch() {
  if (c_.Protocol() == YModem && !SendEndOfBatch()) return;
  if (c_.Protocol() == YModemG) xy_.SendEmpPacket();
  c_.FireFinishTransfer();
  c_.StopTimerOut();
  c_.EndTransferring();
}

bool XYSender::SendEndOfBatch() {
  // Noise can damage the end-of-batch block like any other, and a receiver
  // that never gets it waits until it gives up over a batch it received
  // whole: it goes again when the receiver asks for it.
  const platform::Clock& clock = *s_.env.clock;
  int silent = 0;
  for (int sends = 0; sends <= kRetryLimit; ++sends) {
    comm_.ClearInput();
    xy_.SendEmpPacket();
    const int64_t start_us = clock.NowUs();
    bool again = false;
    while (!again && clock.NowUs() - start_us < kEndOfBatchWaitUs) {
      if (!c_.YieldAndGoOn()) return false;
      const int n = std::min<int>(comm_.GetAvailDataCount(), transfer::TransferBuffer::kSize);
      if (n < 1) continue;
      comm_.ReadData(n);
      const uint8_t reply = FirstReply(n);
      if (reply == kACK || reply == kCAN) return true;
      again = true;
    }
    if (!again && ++silent > kEndOfBatchSilentResends) return true;
  }
  return true;
}

}  // namespace talvex::xymodem
