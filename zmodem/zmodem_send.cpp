// The ZModem sender.
//
// A: ZRQINIT until the receiver's ZRINIT tells its buffer length and whether
// it wants control characters escaped. B: per file a ZFILE header and the
// file information, answered by ZRPOS (send from there) or ZSKIP. C: a
// binary ZDATA header and the data in subpackets of up to 1024 bytes (up to
// XferZModemSubpacket to a streaming receiver that can overlap its I/O),
// both with a CRC-32 when the receiver offers it and a CRC-16 otherwise:
// streamed (ZCRCG) to a receiver with no buffer limit, in windows that end
// in ZCRCW and wait for ZACK to one that has a limit, restarted at the
// position of any ZRPOS, closed with ZCRCE and ZEOF, which the receiver
// answers with ZRINIT. D: ZFIN both ways and "OO".
//
// ZCRCQ is never sent: a receiver that takes a subpacket ending in it for
// a damaged one, and goes on with the next, would store the file with a
// piece missing; and a window's wait for its ZACK costs one round trip per
// receive buffer, too little to matter on a serial line.
//
// Every wait for the receiver lasts as long as the time-out timer allows,
// not one header read: a line whose round trip is longer than that would
// otherwise see the same data sent again for ever.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/file.h"
#include "transfer/comm_calls.h"
#include "transfer/transfer_context.h"
#include "zmodem/zmodem.h"
#include "zmodem/zmodem_engines.h"

namespace talvex::zmodem {

namespace {

constexpr int16_t kBlockLength = 1024;
// On a line that damages subpackets the sender halves them at each restart
// (a longer streaming subpacket goes straight back to kBlockLength), down to
// this length: a shorter subpacket is likelier to arrive whole, and costs
// less to send again. It doubles them again after each window acknowledged
// without a restart, or, streaming, after kBlocksBeforeGrowing subpackets
// that went out without one, up to XferZModemSubpacket. (Subpackets sent
// are no evidence while a window is unacknowledged: the sender is a window
// ahead of what the receiver has checked.)
constexpr int16_t kShortestBlock = 128;
constexpr int kBlocksBeforeGrowing = 8;
// ZRPOS for a position already asked for this many times, with no progress
// in between, means the line is not getting anything through.
constexpr int kMaxRestartsWithoutProgress = 20;
// ZFIN is sent this many times (one timer period each) before the sender
// gives up on the receiver's ZFIN.
constexpr int kZFinTries = 2;

constexpr const char* kCanNotOpen = "Can not open file ";
constexpr const char* kResending = "The receiver side of ZModem is asking resending data.";
constexpr const char* kTooManyErrors = "Too many errors, action terminated.";
constexpr const char* kMiscounted = "The receiver counts more data than was sent, action terminated.";

}  // namespace

class ZModemSender {
 public:
  ZModemSender(transfer::TransferContext& context, ZModem& z)
      : c_(context), s_(context.State()), comm_(context.Comm()), z_(z) {}

  void Run();

 private:
  // How a step ended: go on, or the transfer has ended (cancelled).
  enum class Step { kGoOn, kEnded };
  // Where the data of a file ended.
  enum class FileEnd { kDone, kSendAgain, kEnded };

  Step Handshake();
  Step SendFiles();
  Step OfferFile(const std::string& entry, bool* skipped);
  void SendOffer();
  FileEnd SendFileData();
  Step Restart(int32_t position, bool notice);
  Step AwaitAck(bool* restarted);
  FileEnd AwaitEofAnswer();
  Step CheckForRestart(bool* restarted);
  void Close();

  void SendHex(uint8_t type, int32_t value);
  void SendDataHeader(int32_t position);
  /// Doubles the subpacket length, up to the longest allowed.
  void Grow() { block_ = std::min(max_block_, int16_t(block_ * 2)); }
  /// A wait that found nothing: true to go on waiting (and `expired` says
  /// whether the timer ran out once more), false when it gave up.
  bool KeepWaiting(bool* expired);
  Step Cancel() {
    c_.CancelTransfer();
    return Step::kEnded;
  }
  /// A receiver that counts more of the file than was ever sent has taken
  /// something for data that was not (with a CRC-16, a subpacket whose
  /// frame-end ZDLE was lost reads as good together with the next one): its
  /// copy is wrong, and going on from its count would hide that.
  Step Miscounted() {
    c_.FireHasError(kMiscounted);
    return Cancel();
  }

  transfer::TransferContext& c_;
  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
  ZModem& z_;

  // Engine state.
  int32_t ReceiverBufLen_ = 0;
  int32_t RequestedPos_ = 0;
  int32_t FileStartPos_ = 0;
  int32_t SentPos_ = 0;
  int32_t UnackedBytes_ = 0;
  int32_t HighestSentPos_ = 0;  // the furthest any subpacket of this file reached
  bool crc32_ = false;          // the receiver reads CRC-32 subpackets
  // The receiver reads the line while it writes its file (CANFDX and
  // CANOVIO): when it streams, it may be sent longer subpackets.
  bool overlapped_ = false;

  std::vector<uint8_t> offer_;  // the file information, for sending it again
  int restarts_at_same_pos_ = 0;
  int16_t block_ = kBlockLength;      // data bytes of the next subpacket
  int16_t max_block_ = kBlockLength;  // never more than the receiver's buffer
  int blocks_without_restart_ = 0;
};

void ZModemSend(transfer::TransferContext& context, ZModem& z) { ZModemSender(context, z).Run(); }

void ZModemSender::Run() {
  try {
    if (c_.StopRequested()) return;
    s_.TimeoutCount = 0;
    c_.StartTimerOut();
    c_.FireDoInit();
    if (Handshake() == Step::kEnded) return;
    if (SendFiles() == Step::kEnded) return;
    Close();
  } catch (const std::exception& error) {
    c_.EndOnError(error);
  }
}

void ZModemSender::SendHex(uint8_t type, int32_t value) {
  z_.TxHeaderType = type;
  z_.PutLongIntoHeader(value);
  z_.SendHexHeader();
}

void ZModemSender::SendDataHeader(int32_t position) {
  z_.TxHeaderType = kZDATA;
  z_.PutLongIntoHeader(position);
  if (crc32_) {
    z_.SendBinaryHeader32();
  } else {
    z_.SendBinaryHeader();
  }
}

bool ZModemSender::KeepWaiting(bool* expired) {
  *expired = false;
  if (!c_.TimedOut()) return true;
  if (c_.TimeoutGivesUp()) return false;
  // One expiry, one answer: the flag is cleared so that the next failed
  // read is not taken for another expiry.
  c_.ClearTimedOut();
  *expired = true;
  return true;
}

// --- A: handshake ------------------------------------------------------------

ZModemSender::Step ZModemSender::Handshake() {
  while (true) {
    if (!c_.YieldAndGoOn()) return Step::kEnded;
    comm_.ClearInput();
    SendHex(kZRQINIT, 0);
    bool send_again = false;
    while (!send_again) {
      if (!c_.YieldAndGoOn()) return Step::kEnded;
      switch (z_.GetHeader()) {
        case kBadRead: {
          bool expired = false;
          if (!KeepWaiting(&expired)) return Cancel();
          if (expired) send_again = true;
          s_.WaitForLine(10);
          break;
        }
        case kZCHALLENGE:
          // The value goes back as it came: no need to read it as a number.
          z_.TxHeaderType = kZACK;
          z_.SendHexHeader();
          send_again = true;
          break;
        case kZRINIT:
          ReceiverBufLen_ = z_.HeaderBytes[1] * 256 + z_.HeaderBytes[0];
          z_.EscapeCtl = (z_.HeaderBytes[3] & kESCCTL) != 0;
          crc32_ = (z_.HeaderBytes[3] & kCANFC32) != 0;
          overlapped_ = (z_.HeaderBytes[3] & (kCANFDX | kCANOVIO)) == (kCANFDX | kCANOVIO);
          c_.StopTimerOut();
          return Step::kGoOn;
        case kZCAN:
          s_.TimeoutCount = 0;
          return Cancel();
        default:
          send_again = true;
      }
    }
  }
}

// --- B: files ----------------------------------------------------------------

ZModemSender::Step ZModemSender::SendFiles() {
  if (!c_.YieldAndGoOn()) return Step::kEnded;
  // The first entry is offered even when the list is empty: it names no
  // file that can be opened, and the transfer fails loudly.
  const int count = std::max<int>(s_.FileCount, 1);
  for (s_.FileIndex = 0; s_.FileIndex < count; ++s_.FileIndex) {
    if (!c_.YieldAndGoOn()) return Step::kEnded;
    const std::string entry = s_.FileList.at(size_t(s_.FileIndex));
    bool skipped = false;
    if (OfferFile(entry, &skipped) == Step::kEnded) return Step::kEnded;
    if (!skipped) {
      const FileEnd end = SendFileData();
      if (end == FileEnd::kEnded) return Step::kEnded;
    }
    c_.FireFinishFile(entry);
    s_.FileHandle.reset();
  }
  return Step::kGoOn;
}

void ZModemSender::SendOffer() {
  z_.TxHeaderType = kZFILE;
  z_.PutLongIntoHeader(0);
  z_.HeaderBytes[2] = kZMCLOB;
  z_.SendHexHeader();
  uint8_t* info = s_.DataBuffer.Run(0, int(offer_.size()));
  std::copy(offer_.begin(), offer_.end(), info);
  s_.TxDataLen = int16_t(offer_.size());
  z_.TxFrameEnd = kZCRCW;
  comm_.ClearInput();
  z_.SendData16();
}

ZModemSender::Step ZModemSender::OfferFile(const std::string& entry, bool* skipped) {
  if (!z_.CreateFileInfo(s_.FileIndex)) {
    c_.FireHasError(kCanNotOpen + entry);
    return Cancel();
  }
  offer_.assign(s_.DataBuffer.Run(0, s_.TxDataLen), s_.DataBuffer.Run(0, s_.TxDataLen) + s_.TxDataLen);
  c_.FireStartFile(entry);
  SendOffer();
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  while (true) {
    if (!c_.YieldAndGoOn()) return Step::kEnded;
    switch (z_.GetHeader()) {
      case kZCAN:
      case kZFIN:
      case kZABORT:
        return Cancel();
      case kBadRead: {
        bool expired = false;
        if (!KeepWaiting(&expired)) return Cancel();
        if (expired) SendOffer();  // the offer or its answer was lost
        break;
      }
      case kZRPOS:
        RequestedPos_ = z_.GetLongFromHeader();
        FileStartPos_ = RequestedPos_;
        c_.StopTimerOut();
        return Step::kGoOn;
      case kZSKIP:
        c_.StopTimerOut();
        *skipped = true;
        s_.PeerSkipped.push_back(entry);
        return Step::kGoOn;
      case kZNAK:
        SendOffer();  // the receiver could not read the offer
        break;
      case kZCRC: {
        // A receiver that kept the start of this file asks whether its
        // bytes are ours before it asks for the rest: the CRC of as many
        // bytes as it names (0: the whole file).
        const int32_t length = z_.GetLongFromHeader();
        const uint32_t crc = z_.FileCrc32(*s_.FileHandle, length > 0 ? length : s_.InfoFileSize);
        z_.TxHeaderType = kZCRC;
        z_.PutCrcIntoHeader(crc);
        z_.SendHexHeader();
        s_.TimeoutCount = 0;
        c_.StartTimerOut();
        break;
      }
      default:
        // A ZRINIT here is the receiver's answer to an earlier ZRQINIT, or
        // it lost the offer: either way the offer stands, and a lost one is
        // sent again when the timer runs out. Ending the batch here would
        // report files as sent that were never offered.
        break;
    }
  }
}

// --- C: data -----------------------------------------------------------------

ZModemSender::Step ZModemSender::Restart(int32_t position, bool notice) {
  if (notice && position > HighestSentPos_) return Miscounted();
  if (position == RequestedPos_) {
    if (++restarts_at_same_pos_ > kMaxRestartsWithoutProgress) {
      c_.FireHasError(kTooManyErrors);
      return Cancel();
    }
  } else {
    restarts_at_same_pos_ = 0;
  }
  if (position < 0 || position > s_.InfoFileSize) {
    // No receiver asks for data past the file's end; a restart there would
    // send nothing and wait for ever.
    position = RequestedPos_;
  }
  RequestedPos_ = position;
  s_.CurrBytes = std::max(0, RequestedPos_ - FileStartPos_);
  if (notice) {
    // Whatever still waits in the port's queue is data the receiver will
    // ignore until the new data header: dropping it lets the restart reach
    // the line at once instead of after up to a window of dead data.
    comm_.ClearOutput();
    c_.FireHasError(kResending);
    block_ = std::max(kShortestBlock, std::min(kBlockLength, int16_t(block_ / 2)));
    // A line that damages data may well damage the next long subpacket:
    // each restart also halves how long they may grow for this file.
    if (max_block_ > kBlockLength) max_block_ = int16_t(max_block_ / 2);
  }
  blocks_without_restart_ = 0;
  c_.StopTimerOut();
  return Step::kGoOn;
}

ZModemSender::FileEnd ZModemSender::SendFileData() {
  restarts_at_same_pos_ = 0;
  HighestSentPos_ = RequestedPos_;
  s_.CurrBytes = 0;
  // A receiver with a buffer limit never gets more than it can hold
  // unacknowledged, so a buffer smaller than a subpacket shortens the
  // subpackets. Longer ones go only to a streaming receiver that overlaps
  // its I/O, and only once a clean stretch has earned them.
  if (ReceiverBufLen_ > 0) {
    max_block_ = int16_t(std::min<int32_t>(kBlockLength, ReceiverBufLen_));
  } else {
    max_block_ = overlapped_ ? std::max(kBlockLength, s_.ZModemSubpacketLength) : kBlockLength;
  }
  block_ = std::min(kBlockLength, max_block_);
  blocks_without_restart_ = 0;
  while (true) {
    // Restart point.
    SentPos_ = RequestedPos_;
    // Stale answers to the data before the restart go first; an answer to
    // the new data header must not be thrown away with them.
    if (ReceiverBufLen_ == 0) comm_.ClearInput();
    SendDataHeader(SentPos_);
    UnackedBytes_ = 0;
    if (!s_.FileHandle || !s_.FileHandle->SetFilePointer(RequestedPos_)) {
      throw transfer::TransferError("Can not read file " + s_.CurrFileName + ".");
    }

    bool restarted = false;
    while (!restarted) {
      c_.Yield();
      if (!c_.YieldAndGoOn()) return FileEnd::kEnded;
      if (ReceiverBufLen_ == 0 && ++blocks_without_restart_ > kBlocksBeforeGrowing) {
        Grow();
        blocks_without_restart_ = 0;
      }
      const int16_t block = std::min(block_, max_block_);
      const int16_t n = comm_.GoodReadFile(0, block, transfer::kTrue);
      s_.CurrBytes += n;
      s_.TxDataLen = n;
      SentPos_ += n;
      if (ReceiverBufLen_ > 0) UnackedBytes_ += n;
      // The file ends at its announced size, or earlier where a read comes
      // back short: a file that shrank while it was sent must not yield
      // empty subpackets for ever.
      if (SentPos_ >= s_.InfoFileSize || n < block) {
        z_.TxFrameEnd = kZCRCE;
      } else if (ReceiverBufLen_ > 0 && UnackedBytes_ + block > ReceiverBufLen_) {
        z_.TxFrameEnd = kZCRCW;
      } else {
        z_.TxFrameEnd = kZCRCG;
      }
      c_.Yield();
      if (crc32_) {
        z_.SendData32();
      } else {
        z_.SendData16();
      }
      HighestSentPos_ = std::max(HighestSentPos_, SentPos_);
      c_.FireOneBlockDone();

      if (z_.TxFrameEnd == kZCRCE) {
        const FileEnd end = AwaitEofAnswer();
        if (end != FileEnd::kSendAgain) return end;
        restarted = true;
      } else if (z_.TxFrameEnd == kZCRCW) {
        if (AwaitAck(&restarted) == Step::kEnded) return FileEnd::kEnded;
      } else if (CheckForRestart(&restarted) == Step::kEnded) {
        return FileEnd::kEnded;
      }
    }
  }
}

ZModemSender::Step ZModemSender::AwaitAck(bool* restarted) {
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  while (true) {
    if (!c_.YieldAndGoOn()) return Step::kEnded;
    switch (z_.GetHeader()) {
      case kZACK:
        if (z_.GetLongFromHeader() > HighestSentPos_) return Miscounted();
        Grow();
        UnackedBytes_ = 0;
        c_.StopTimerOut();
        SendDataHeader(SentPos_);
        c_.StopTimerOut();
        return Step::kGoOn;
      case kZRPOS:
        *restarted = true;
        return Restart(z_.GetLongFromHeader(), true);
      case kZCAN:
      case kZABORT:
        return Cancel();
      case kBadRead: {
        bool expired = false;
        if (!KeepWaiting(&expired)) return Cancel();
        if (expired) {
          // The window's end or its ZACK was lost: send again from the last
          // position the receiver asked for.
          *restarted = true;
          return Restart(RequestedPos_, false);
        }
        break;
      }
      default:
        break;
    }
  }
}

ZModemSender::FileEnd ZModemSender::AwaitEofAnswer() {
  SendHex(kZEOF, SentPos_);
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  while (true) {
    if (!c_.YieldAndGoOn()) return FileEnd::kEnded;
    s_.Pause(1);
    switch (z_.GetHeader()) {
      case kZRINIT:
        c_.StopTimerOut();
        return FileEnd::kDone;
      case kZSKIP:
        c_.StopTimerOut();
        return FileEnd::kDone;
      case kZRPOS:
        if (Restart(z_.GetLongFromHeader(), true) == Step::kEnded) return FileEnd::kEnded;
        return FileEnd::kSendAgain;
      case kZCAN:
      case kZABORT:
        Cancel();
        return FileEnd::kEnded;
      case kBadRead: {
        bool expired = false;
        if (!KeepWaiting(&expired)) {
          Cancel();
          return FileEnd::kEnded;
        }
        if (expired) {
          // The receiver is still waiting for data: its ZRPOS may have been
          // lost, and it ignores a ZEOF at a position it has not reached.
          // Data from the last position it asked for makes it say where it
          // is; one that has the whole file answers the next ZEOF.
          if (Restart(RequestedPos_, false) == Step::kEnded) return FileEnd::kEnded;
          return FileEnd::kSendAgain;
        }
        break;
      }
      default:
        break;
    }
  }
}

ZModemSender::Step ZModemSender::CheckForRestart(bool* restarted) {
  if (!z_.InputWaiting()) return Step::kGoOn;
  s_.Pause(1);
  switch (z_.GetHeader()) {
    case kZRPOS:
      *restarted = true;
      return Restart(z_.GetLongFromHeader(), true);
    case kZCAN:
    case kZABORT:
      return Cancel();
    default:
      return Step::kGoOn;
  }
}

// --- D: closing --------------------------------------------------------------

void ZModemSender::Close() {
  if (!c_.YieldAndGoOn()) return;
  SendHex(kZFIN, 0);
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  int sent = 1;
  while (true) {
    if (!c_.YieldAndGoOn()) return;
    const int16_t type = z_.GetHeader();
    if (type == kZFIN) break;
    if (type == kZCAN) {
      Cancel();
      return;
    }
    if (type == kBadRead && c_.TimedOut()) {
      c_.ClearTimedOut();
      // Every file was answered with ZRINIT after its ZEOF, so each one is
      // whole at the receiver: a receiver that never answers ZFIN costs the
      // "OO", not the transfer.
      if (sent >= kZFinTries) {
        c_.StopTimerOut();
        c_.FireFinishTransfer();
        c_.EndTransferring();
        return;
      }
      c_.StartTimerOut();
      SendHex(kZFIN, 0);
      ++sent;
    }
  }
  s_.Pause(1);
  s_.TxBuffer[0] = 'O';
  s_.TxBuffer[1] = 'O';
  comm_.TxData(0, 2);
  c_.FireFinishTransfer();
  c_.StopTimerOut();
  c_.EndTransferring();
}

}  // namespace talvex::zmodem
