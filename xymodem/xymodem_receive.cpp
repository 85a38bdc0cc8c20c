// The XModem and YModem receiver: XModem with checksum, with CRC and with
// 1024-byte blocks, YModem and YModem-G.
//
// The receiver asks the sender to start with its start character, then takes
// numbered packets. An accepted data block is held in DataBuffer as the
// pending block and written when the next packet's header byte arrives, or at
// EOT. XModem stores one file under the name the host set; the YModem
// variants take each file's name and size from a header block numbered 0 and
// end the batch at a header block of zero bytes.
//
// What arrives on the line is never trusted: received names lose every
// directory part, sizes are checked, and a stream that has lost a block ends
// the transfer instead of producing a file that silently lacks it.
//
// On a noisy line the receiver gets back in step before it answers: after a
// damaged byte or packet the rest of what the sender sent is still arriving,
// so it lets the line fall quiet, drops what came, and only then sends NAK.
// Otherwise a data byte 4 of that rest would be taken for an EOT. A packet
// that stops short (a byte was lost) and a sender that falls silent get a
// NAK too. Errors in a row are counted: a line that delivers only garbage
// ends the transfer with a message instead of being answered for ever.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "platform/file.h"
#include "transfer/comm_calls.h"
#include "transfer/file_stamp_fields.h"
#include "transfer/received_file.h"
#include "transfer/transfer_context.h"
#include "xymodem/xymodem.h"
#include "xymodem/xymodem_engines.h"

namespace talvex::xymodem {

namespace {

using transfer::kFalse;
using transfer::kTrue;

// A CAN is a cancel only when five more follow it; a lone CAN may be noise.
constexpr int kCancelFollowers = 5;
// Packet layout in DataBuffer: header byte, block number, its complement, data.
constexpr int kNumberAt = 1;
constexpr int kComplementAt = 2;
constexpr int kDataAt = 3;
// Where the pending block's data waits in DataBuffer while the next packet is
// gathered: it is written only once that packet proves to be the next block,
// so a repeat of the last block leaves it pending and trimmed at EOT.
constexpr int kPendingAt = 4096;

// The line counts as quiet after this long without a byte: far longer than
// the gap between two bytes of one packet at any line rate, even when a
// loaded machine delays a relay or a driver.
constexpr int64_t kQuietUs = 50'000;
// A line that never falls quiet (a stream of garbage) is answered anyway.
constexpr int64_t kQuietLimitUs = 5'000'000;
// How often an event-driven receiver repeats its start character while no
// sender has answered.
constexpr int64_t kRepeatStartUs = 1'000'000;
// A packet whose bytes stop coming for this long will not be completed: a
// byte of it was lost. It is dropped and asked for again.
constexpr int64_t kPacketGapUs = 300'000;
// The shortest wait for the sender's next packet in the device; it lasts
// until a byte, a stop or the time-out.
constexpr uint32_t kReplyWaitMs = 10;
// Errors in a row (damaged packets, strays, time-outs) before giving up.
constexpr int kErrorLimit = 5;

constexpr const char* kCanNotCreate = "Can not create file ";
constexpr const char* kDataErrorRetry = "Data error, try again...";
// YModem-G cannot ask for a packet again: a packet it cannot take is lost.
constexpr const char* kStreamDataError = "Data error, action terminated.";
// A block that is neither the next one nor a repeat means one was lost.
constexpr const char* kOutOfSequence = "Block out of sequence, action terminated.";
// A data block with no file open has nowhere to go; acknowledging it would
// tell the sender it was stored.
constexpr const char* kNoFileOpen = "Data block outside a file, action terminated.";

std::string EndedEarlyMessage(int32_t received, int32_t announced) {
  return "File ended early: " + std::to_string(received) + " of " + std::to_string(announced) +
         " bytes received, action terminated.";
}

// The announced size, when the field holds only decimal digits. A field
// that is empty or holds anything else announces nothing, so nothing is cut
// at a length the sender never meant. A size beyond 32 bits is an overflow.
std::optional<int32_t> ParseFileSize(const std::string& field) {
  if (field.empty()) return std::nullopt;
  for (const char ch : field) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  int32_t size = 0;
  for (const char ch : field) {
    const int32_t digit = ch - '0';
    if (size > (std::numeric_limits<int32_t>::max() - digit) / 10) throw AutomationError(AutomationError::kOverflow);
    size = size * 10 + digit;
  }
  return size;
}

int32_t CheckedAdd(int32_t a, int32_t b) {
  int32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw AutomationError(AutomationError::kOverflow);
  return sum;
}

}  // namespace

class XYReceiver {
 public:
  XYReceiver(transfer::TransferContext& context, XYModem& xy)
      : c_(context), s_(context.State()), comm_(context.Comm()), xy_(xy) {}

  void Run();

 private:
  // Where the packet loop goes after a packet or a byte has been answered.
  enum class Next { kReplyWait, kEnded };
  // What the line did while the receiver listened for silence.
  enum class Quiet { kQuiet, kBytes, kStopped };
  // How gathering a packet ended.
  enum class Gathered { kComplete, kIncomplete, kEnded };

  void ApplyVariantSettings();
  bool AskSenderToStart();
  bool BeginFirstData();
  void PacketLoop();
  Next OnCancel();
  Next OnEndOfFile();
  Next OnPacket();
  bool ReplyWait();

  // Getting back in step.
  /// A damaged packet, a stray byte or a CAN that is no cancel: lets the rest
  /// of what the sender sent go by, then asks for the packet again.
  Next OnLineError();
  /// Discards input until the line has been quiet for kQuietUs; false when
  /// the run has ended.
  bool LetTheRestGoBy();
  /// Listens for kQuietUs without reading.
  Quiet AwaitQuiet();
  /// Counts an error in a row: false (after "Too many errors, action
  /// terminated." and the cancel) past the limit. `notice` raises "Data
  /// error, try again..." first; a time-out has raised its own notice.
  bool CountError(bool notice);
  /// A wait's time-out that did not give up: asks the sender again.
  Next OnTimedOut();

  // Packets.
  Gathered GatherPacket();
  bool CheckIsGood();
  Next OnDataBlock();
  Next OnHeaderBlock();
  bool IsEndOfBatch() const;
  void AnswerHeader();

  // Files.
  bool CreateFile(const std::string& name);
  void BeginFileState();
  void KeepAsPending();
  void WritePendingBlock();
  int32_t LastBlockLength();
  int32_t CutAtAnnouncedSize(int32_t length) const;

  // Input: RxBuffer[rx_pos_ .. rx_len_ - 1] were taken off the line but not
  // used yet. A streaming sender's next packet often arrives in the same
  // read as the one before it; it is kept here instead of being lost.
  bool HasUnusedInput() const { return rx_pos_ < rx_len_; }
  void DropUnusedInput() { rx_pos_ = rx_len_ = 0; }
  void ReadFromLine(int32_t count);

  void Send(std::initializer_list<uint8_t> bytes);
  /// Ends the transfer with a notice: the file on disk would lack data.
  Next EndOnLostData(const std::string& message);

  bool IsYModemG() const { return c_.Protocol() == YModemG; }
  // A file refused by the host's skip policy is still received, into
  // nothing: YModem cannot refuse one file of a batch.
  bool FileOpen() const { return s_.FileHandle != nullptr || discarding_; }
  int PacketLength() const { return s_.BlockSize + CheckLen_ + 3; }

  transfer::TransferContext& c_;
  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
  XYModem& xy_;

  // Engine fields.
  int16_t AvailCount_ = 0;
  int16_t BlockPending_ = 0;
  int16_t CheckLen_ = 0;
  uint8_t HeadByte1_ = 0;
  uint8_t HeadByte2_ = 0;
  int32_t LastBlockNo_ = 0;
  int16_t PendingLen_ = 0;
  int32_t RecvBytes_ = 0;
  uint8_t StartChar_ = 0;

  int32_t rx_pos_ = 0;
  int32_t rx_len_ = 0;
  bool file_has_data_ = false;  // a data block of the current file was accepted
  bool discarding_ = false;     // the current file is received and thrown away
  bool size_known_ = false;     // the header announced the current file's size
  int32_t announced_size_ = 0;
};

void XYModemReceive(transfer::TransferContext& context, XYModem& xy) { XYReceiver(context, xy).Run(); }

void XYReceiver::Run() {
  try {
    // Start.
    if (c_.StopRequested()) return;
    ApplyVariantSettings();
    s_.PaddingTrimmed = 0;
    s_.ErrorCount = 0;
    c_.Yield();
    c_.FireDoInit();
    s_.TimeoutCount = 0;

    if (!AskSenderToStart()) return;
    if (!BeginFirstData()) return;
    PacketLoop();
  } catch (const std::exception& error) {
    // A buffer index out of range, an overflow, a file that cannot be read
    // or written, or a failure in the host's event handler: the run cannot
    // go on in a known state.
    c_.EndOnError(error);
  }
}

void XYReceiver::ApplyVariantSettings() {
  HeadByte1_ = kSOH;
  HeadByte2_ = kSTX;
  CheckLen_ = 2;
  switch (c_.Protocol()) {
    case XModemChecksum:
      StartChar_ = kNAK;
      HeadByte2_ = kSOH;
      CheckLen_ = 1;
      s_.CurrFileSize = 0;
      break;
    case XModemCRC:
    case XModem1K:
      // Senders that hear "C" often send 1K blocks without asking whether
      // the receiver takes them; a CRC receiver takes both kinds.
      StartChar_ = kStartCrc;
      s_.CurrFileSize = 0;
      break;
    case YModemG:
      StartChar_ = kStartG;
      break;
    default:
      StartChar_ = kStartCrc;
      break;
  }
}

bool XYReceiver::AskSenderToStart() {
  // The start character goes out every 5 s; the sixth expiry, 30 s after the
  // first one, ends the transfer. Event-driven, it also goes out every second
  // in between: a receiver started before its sender would otherwise leave
  // the sender waiting most of those 5 s for the first request it can see.
  const platform::Clock& clock = *s_.env.clock;
  while (true) {
    if (!c_.YieldAndGoOn()) return false;
    comm_.ClearInput();
    Send({StartChar_});
    int64_t asked_us = clock.NowUs();
    c_.ClearTimedOut();
    c_.StartTimerOut();

    while (true) {
      if (!c_.YieldAndGoOn()) return false;
      if (s_.EventDriven() && clock.NowUs() - asked_us >= kRepeatStartUs) {
        Send({StartChar_});
        asked_us = clock.NowUs();
      }
      AvailCount_ = comm_.GetAvailDataCount();
      if (AvailCount_ >= 1) {
        c_.StopTimerOut();
        return true;
      }
      if (c_.TimedOut()) {
        if (c_.TimeoutGivesUp()) {
          c_.CancelTransfer();
          return false;
        }
        s_.Sleep(10);
        break;  // ask again
      }
      s_.WaitForLine(10);
    }
  }
}

bool XYReceiver::BeginFirstData() {
  if (!c_.YieldAndGoOn()) return false;
  if (c_.IsXModemProtocol()) {
    // The host chose this name; it is not the sender's to change.
    if (!CreateFile(s_.TransferFileName)) {
      c_.FireHasError(kCanNotCreate + s_.TransferFileName);
      c_.CancelTransfer();
      return false;
    }
    s_.CurrFileName = s_.TransferFileName;
    s_.CurrBytes = 0;
    size_known_ = false;
    c_.FireStartFile(s_.TransferFileName);
  }
  BeginFileState();
  return true;
}

void XYReceiver::PacketLoop() {
  while (true) {
    if (!c_.YieldAndGoOn()) return;
    if (!HasUnusedInput()) ReadFromLine(AvailCount_);

    const uint8_t first = s_.RxBuffer[rx_pos_];
    Next next;
    if (first == kCAN) {
      next = OnCancel();
    } else if (first == kEOT) {
      next = OnEndOfFile();
    } else if (first == HeadByte1_ || first == HeadByte2_) {
      next = OnPacket();
    } else {
      next = OnLineError();
    }
    if (next == Next::kEnded) return;
    if (!ReplyWait()) return;
  }
}

void XYReceiver::ReadFromLine(int32_t count) {
  // What does not fit RxBuffer stays waiting in the driver.
  count = std::clamp<int32_t>(count, 0, transfer::TransferBuffer::kSize);
  comm_.ReadData(count);
  rx_pos_ = 0;
  rx_len_ = count;
}

XYReceiver::Next XYReceiver::OnCancel() {
  ++rx_pos_;  // the CAN itself
  int followers = 0;
  int cans = 0;
  while (followers < kCancelFollowers && HasUnusedInput()) {
    if (s_.RxBuffer[rx_pos_++] == kCAN) ++cans;
    ++followers;
  }
  if (followers < kCancelFollowers) {
    // Only bytes that arrive count: a byte the read does not fill must not
    // pass for a CAN left over from an earlier packet's data.
    const int missing = kCancelFollowers - followers;
    std::fill_n(s_.RxBuffer.Run(0, missing), missing, uint8_t{0});
    comm_.ReadData(missing);
    for (int i = 0; i < missing; ++i) {
      if (s_.RxBuffer[i] == kCAN) ++cans;
    }
  }
  DropUnusedInput();
  // A CAN that is no cancel is a damaged header byte: its block follows.
  if (cans < kCancelFollowers) return OnLineError();

  // The sender cancelled: nothing is sent back.
  s_.PeerCancelled = true;
  c_.FireAbortTransfer();
  c_.StopTimerOut();
  c_.DropReceivedFile();
  c_.EndTransferring();
  return Next::kEnded;
}

XYReceiver::Next XYReceiver::OnEndOfFile() {
  // A sender sends EOT alone and waits for the answer; an EOT with bytes
  // behind it is a data byte or a damaged header byte.
  ++rx_pos_;
  if (HasUnusedInput()) return OnLineError();
  switch (AwaitQuiet()) {
    case Quiet::kStopped:
      return Next::kEnded;
    case Quiet::kBytes:
      return OnLineError();
    case Quiet::kQuiet:
      break;
  }
  DropUnusedInput();
  const uint8_t go_on = IsYModemG() ? kStartG : kStartCrc;
  if (!FileOpen() && !c_.IsXModemProtocol()) {
    // A repeated EOT whose first ACK was lost, or one before any header:
    // there is no file to finish, only the sender to answer.
    Send({kACK, go_on});
  } else {
    const int32_t length = BlockPending_ != kFalse ? LastBlockLength() : 0;
    if (size_known_ && int64_t{RecvBytes_} + length < announced_size_) {
      return EndOnLostData(EndedEarlyMessage(RecvBytes_ + length, announced_size_));
    }
    RecvBytes_ = CheckedAdd(RecvBytes_, length);
    s_.CurrBytes = RecvBytes_;
    comm_.GoodWriteFile(kDataAt, length);
    c_.KeepReceivedFile();
    c_.FireOneBlockDone();
    c_.FireFinishFile(s_.TransferFileName);
    discarding_ = false;

    if (c_.IsXModemProtocol()) {
      Send({kACK});
      c_.StopTimerOut();
      c_.FireFinishTransfer();
      c_.EndTransferring();
      return Next::kEnded;
    }
    Send({kACK, go_on});
  }
  BeginFileState();
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  return Next::kReplyWait;
}

XYReceiver::Next XYReceiver::OnPacket() {
  s_.BlockSize = s_.RxBuffer[rx_pos_] == kSOH ? kShortBlock : kLongBlock;
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  switch (GatherPacket()) {
    case Gathered::kEnded:
      return Next::kEnded;
    case Gathered::kIncomplete:
      return OnLineError();
    case Gathered::kComplete:
      break;
  }
  c_.StopTimerOut();
  if (!c_.YieldAndGoOn()) return Next::kEnded;

  if (!CheckIsGood()) return OnLineError();
  // Header blocks exist only in YModem; in XModem a block 0 is out of place.
  const bool header = s_.DataBuffer[kNumberAt] == 0 && !file_has_data_ && !c_.IsXModemProtocol();
  return header ? OnHeaderBlock() : OnDataBlock();
}

XYReceiver::Gathered XYReceiver::GatherPacket() {
  const int need = PacketLength();
  int have = 0;
  const platform::Clock& clock = *s_.env.clock;
  int64_t last_byte_us = clock.NowUs();
  while (true) {
    if (c_.StopRequested()) return Gathered::kEnded;
    // Take what was read, up to what the packet needs; the rest belongs to
    // the next packet.
    const int take = std::min(rx_len_ - rx_pos_, need - have);
    if (s_.EventDriven()) {
      std::copy_n(s_.RxBuffer.Run(rx_pos_, take), take, s_.DataBuffer.Run(have, take));
      have += take;
      rx_pos_ += take;
    } else {
      for (int k = 0; k < take; ++k) {
        c_.Yield();
        s_.DataBuffer[have++] = s_.RxBuffer[rx_pos_++];
      }
    }
    if (have == need) return Gathered::kComplete;

    c_.Yield();  // a pass without bytes must still let the timer fire
    s_.WaitForBytes(need - have);
    AvailCount_ = comm_.GetAvailDataCount();
    if (AvailCount_ >= 1) {
      ReadFromLine(std::min<int32_t>(AvailCount_, need - have));
      last_byte_us = clock.NowUs();
    } else if (c_.TimedOut()) {
      if (c_.TimeoutGivesUp()) {
        c_.CancelTransfer();
        return Gathered::kEnded;
      }
      c_.ClearTimedOut();
      return Gathered::kIncomplete;
    } else if (clock.NowUs() - last_byte_us >= kPacketGapUs) {
      return Gathered::kIncomplete;
    }
  }
}

bool XYReceiver::CheckIsGood() {
  const int block_size = s_.BlockSize;
  // The check covers the data only; the complement guards the block number,
  // whose corruption would otherwise make a good block look like another one.
  const uint8_t number = s_.DataBuffer[kNumberAt];
  if (s_.DataBuffer[kComplementAt] != uint8_t(255 - number)) return false;
  if (CheckLen_ == 1) {
    return s_.DataBuffer[block_size + kDataAt] == xy_.GetCheckSum(kDataAt, s_.BlockSize, kTrue);
  }
  comm_.CRC16(kDataAt, block_size, true);
  return s_.DataBuffer[block_size + kDataAt] == s_.CrcHigh && s_.DataBuffer[block_size + kDataAt + 1] == s_.CrcLow;
}

XYReceiver::Next XYReceiver::OnDataBlock() {
  const int32_t number = s_.DataBuffer[kNumberAt];
  if (!FileOpen()) return EndOnLostData(kNoFileOpen);
  const int32_t expected = (LastBlockNo_ + 1) % 256;
  if (number == expected) {
    // The block before is complete: the sender has gone on.
    if (BlockPending_ != kFalse) WritePendingBlock();
    KeepAsPending();
    s_.ErrorCount = 0;
  } else if (file_has_data_ && number == LastBlockNo_) {
    // A repeat: our ACK was lost. The block is pending already.
  } else {
    return EndOnLostData(kOutOfSequence);
  }
  if (!IsYModemG()) Send({kACK});
  return Next::kReplyWait;
}

bool XYReceiver::IsEndOfBatch() const {
  // An empty name ends the batch. lrzsz's sb leaves bytes of its own behind
  // the empty name, so the rest of the block is not required to be zero; a
  // file without a name could not be stored anyway.
  return s_.DataBuffer[kDataAt] == 0;
}

XYReceiver::Next XYReceiver::OnHeaderBlock() {
  BlockPending_ = kFalse;
  if (IsEndOfBatch()) {
    Send({kACK});
    c_.StopTimerOut();
    c_.DropReceivedFile();  // a file announced but never given data
    c_.FireFinishTransfer();
    c_.EndTransferring();
    return Next::kEnded;
  }

  // Name, then size: the name ends at a NUL, the size at a NUL or a space,
  // and neither runs past the block's data.
  const int end = kDataAt + s_.BlockSize;
  const auto field_end = [&](int from) {
    while (from < end && s_.DataBuffer[from] != 0 && s_.DataBuffer[from] != ' ') ++from;
    return from;
  };
  // The name runs to its NUL: a space is part of it ("my file.txt"). Only
  // a header with nothing behind that NUL has its fields after a space.
  int name_end = kDataAt;
  while (name_end < end && s_.DataBuffer[name_end] != 0) ++name_end;
  if (name_end + 1 >= end || s_.DataBuffer[name_end + 1] == 0) name_end = field_end(kDataAt);
  const std::string received(reinterpret_cast<const char*>(s_.DataBuffer.Run(kDataAt, name_end - kDataAt)),
                             size_t(name_end - kDataAt));
  const int size_begin = std::min(name_end + 1, end);
  const int size_end = field_end(size_begin);
  const std::string size_field(reinterpret_cast<const char*>(s_.DataBuffer.Run(size_begin, size_end - size_begin)),
                               size_t(size_end - size_begin));
  int fields_end = size_end;
  while (fields_end < end && s_.DataBuffer[fields_end] != 0) ++fields_end;
  const std::string stamp_fields(reinterpret_cast<const char*>(s_.DataBuffer.Run(size_end, fields_end - size_end)),
                                 size_t(fields_end - size_end));

  const std::string name = transfer::StoredName(received);
  if (FileOpen() && !file_has_data_ && !name.empty() && name == s_.TransferFileName) {
    // The header again: our answer to it was lost. The file is open already.
    AnswerHeader();
    return Next::kReplyWait;
  }
  s_.TransferFileName = name.empty() ? received : name;
  s_.CurrFileName = s_.TransferFileName;
  const std::optional<int32_t> size = ParseFileSize(size_field);
  size_known_ = size.has_value();
  announced_size_ = size.value_or(0);
  s_.CurrFileSize = announced_size_;
  s_.ReceivedStamp = transfer::ParseStampFields(stamp_fields);

  const transfer::FileAccept accept = name.empty() ? transfer::FileAccept::kFailed : c_.OpenReceivedFile(name);
  if (accept == transfer::FileAccept::kFailed || (accept == transfer::FileAccept::kOpened && !s_.FileHandle)) {
    c_.FireHasError(kCanNotCreate + s_.TransferFileName + ".");
    c_.CancelTransfer();
    return Next::kEnded;
  }
  discarding_ = accept == transfer::FileAccept::kSkipped;
  BeginFileState();
  s_.PaddingTrimmed = 0;
  s_.ErrorCount = 0;
  c_.FireStartFile(s_.TransferFileName);
  AnswerHeader();
  return Next::kReplyWait;
}

void XYReceiver::AnswerHeader() {
  if (c_.Protocol() == YModem) {
    Send({kACK, kStartCrc});
  } else if (IsYModemG()) {
    Send({kStartG});
  }
}

XYReceiver::Next XYReceiver::OnLineError() {
  // YModem-G cannot ask for a packet again.
  if (IsYModemG()) return EndOnLostData(kStreamDataError);
  if (!LetTheRestGoBy()) return Next::kEnded;
  if (!CountError(true)) return Next::kEnded;
  // The pending block stays: it was acknowledged, and the sender will not
  // send it again.
  Send({kNAK});
  return Next::kReplyWait;
}

bool XYReceiver::CountError(bool notice) {
  if (++s_.ErrorCount > kErrorLimit) {
    c_.FireHasError(kTooManyErrors);
    c_.CancelTransfer();
    return false;
  }
  if (notice) c_.FireHasError(kDataErrorRetry);
  return true;
}

XYReceiver::Next XYReceiver::OnTimedOut() {
  c_.ClearTimedOut();
  const bool between_files = !FileOpen() && !c_.IsXModemProtocol();
  if (IsYModemG() && !between_files) return EndOnLostData(kStreamDataError);
  if (!CountError(false)) return Next::kEnded;
  // Between files the sender waits for the request for the next header.
  Send({between_files ? StartChar_ : kNAK});
  return Next::kReplyWait;
}

bool XYReceiver::LetTheRestGoBy() {
  DropUnusedInput();
  const platform::Clock& clock = *s_.env.clock;
  const int64_t start_us = clock.NowUs();
  int64_t last_byte_us = start_us;
  while (true) {
    if (!c_.YieldAndGoOn()) return false;
    // On a real port an empty poll waits about a millisecond for a byte, so
    // this loop does not spin.
    AvailCount_ = comm_.GetAvailDataCount();
    const int64_t now_us = clock.NowUs();
    if (AvailCount_ >= 1) {
      ReadFromLine(AvailCount_);
      DropUnusedInput();
      last_byte_us = now_us;
    } else if (now_us - last_byte_us >= kQuietUs) {
      return true;
    }
    if (now_us - start_us >= kQuietLimitUs) return true;
  }
}

XYReceiver::Quiet XYReceiver::AwaitQuiet() {
  const platform::Clock& clock = *s_.env.clock;
  const int64_t start_us = clock.NowUs();
  while (clock.NowUs() - start_us < kQuietUs) {
    if (!c_.YieldAndGoOn()) return Quiet::kStopped;
    AvailCount_ = comm_.GetAvailDataCount();
    if (AvailCount_ >= 1) return Quiet::kBytes;
  }
  return Quiet::kQuiet;
}

bool XYReceiver::ReplyWait() {
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  while (true) {
    if (!c_.YieldAndGoOn()) return false;
    if (!HasUnusedInput()) AvailCount_ = comm_.GetAvailDataCount();
    if (HasUnusedInput() || AvailCount_ >= 1) {
      s_.TimeoutCount = 0;
      c_.StopTimerOut();
      return true;
    }
    if (c_.TimedOut()) {
      if (c_.TimeoutGivesUp()) {
        c_.CancelTransfer();
        return false;
      }
      if (OnTimedOut() == Next::kEnded) return false;
    }
    // Event-driven, the wait sleeps in the device, which wakes at the first
    // byte, a stop or the time-out, rather than asking every few
    // milliseconds while a slow sender thinks.
    if (s_.EventDriven()) s_.WaitForPeer(kReplyWaitMs);
  }
}

bool XYReceiver::CreateFile(const std::string& name) {
  if (c_.OpenReceivedFile(name) != transfer::FileAccept::kOpened) return false;
  return FileOpen();
}

void XYReceiver::BeginFileState() {
  RecvBytes_ = 0;
  BlockPending_ = kFalse;
  LastBlockNo_ = 0;
  file_has_data_ = false;
}

void XYReceiver::KeepAsPending() {
  std::copy_n(s_.DataBuffer.Run(kDataAt, s_.BlockSize), s_.BlockSize, s_.DataBuffer.Run(kPendingAt, s_.BlockSize));
  LastBlockNo_ = s_.DataBuffer[kNumberAt];
  BlockPending_ = kTrue;
  PendingLen_ = s_.BlockSize;
  file_has_data_ = true;
}

void XYReceiver::WritePendingBlock() {
  const int32_t length = CutAtAnnouncedSize(PendingLen_);
  RecvBytes_ = CheckedAdd(RecvBytes_, length);
  s_.CurrBytes = RecvBytes_;
  c_.FireOneBlockDone();
  comm_.GoodWriteFile(kPendingAt, length);
  BlockPending_ = kFalse;
}

int32_t XYReceiver::CutAtAnnouncedSize(int32_t length) const {
  if (!size_known_) return length;
  return std::clamp<int32_t>(announced_size_ - RecvBytes_, 0, length);
}

int32_t XYReceiver::LastBlockLength() {
  // The packet area is free at EOT: the last block goes back there, where
  // the trimming and the write look for it.
  std::copy_n(s_.DataBuffer.Run(kPendingAt, PendingLen_), PendingLen_, s_.DataBuffer.Run(kDataAt, PendingLen_));
  // A known size says where the file ends, SUB bytes of its own included.
  // Without one the SUB padding is all there is to go by.
  if (size_known_) return CutAtAnnouncedSize(PendingLen_);
  const int16_t length = xy_.XYGetLengthOFNonZeros(PendingLen_);
  s_.PaddingTrimmed = PendingLen_ - length;
  return length;
}

void XYReceiver::Send(std::initializer_list<uint8_t> bytes) {
  int length = 0;
  for (const uint8_t byte : bytes) s_.TxBuffer[length++] = byte;
  comm_.TxData(0, length);
}

XYReceiver::Next XYReceiver::EndOnLostData(const std::string& message) {
  c_.FireHasError(message);
  c_.CancelTransfer();
  return Next::kEnded;
}

}  // namespace talvex::xymodem
