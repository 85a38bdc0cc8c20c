// The ZModem receiver.
//
// It says ZRINIT (at once, and again to every ZRQINIT), then answers headers:
// ZFILE with the file information creates the file and asks for it from 0
// with ZRPOS (or, resuming, from the end of what an earlier download kept,
// after a ZCRC has shown those bytes to be the sender's); ZDATA at the position reached starts the data subpackets, each
// written as soon as its CRC is good; ZEOF at that position finishes the
// file and is answered by ZRINIT; ZFIN is answered by ZFIN and ends the
// transfer after the sender's "OO".
//
// A file never gets a hole: a damaged or cut-off subpacket is answered by
// ZRPOS at the count of good bytes written, and data is ignored until a
// ZDATA header at that position. Nor does it get stray bytes: a CRC-16
// subpacket that may be two run together (a frame end whose ZDLE was lost)
// and one that runs past the announced size are asked for again, and taken
// only when the same subpacket comes again at the same position. A ZEOF
// that counts less than was received ends the transfer. Subpackets carry the CRC their header
// announced: CRC-32 after a CRC-32 binary header, CRC-16 otherwise. When the
// sender goes quiet the receiver says its last word again (ZRINIT or ZRPOS)
// at each expiry of the timer.
#include <cstdint>
#include <exception>
#include <string>

#include "platform/file.h"
#include "transfer/comm_calls.h"
#include "transfer/transfer_context.h"
#include "zmodem/zmodem.h"
#include "zmodem/zmodem_engines.h"

namespace talvex::zmodem {

namespace {

// The first ZRINIT offers the host's receive buffer (8192 bytes unless it
// chose otherwise; the sender waits for a ZACK every buffer's worth) and
// asks for full duplex, overlapped I/O, break and every control character
// escaped (ESCCTL), so that a line or a terminal program in between that
// acts on control characters never sees one. It also offers CRC-32
// (CANFC32): with a CRC-16, a subpacket whose frame-end ZDLE is lost reads
// as good together with the next one, and the file silently gets three
// stray bytes.
constexpr uint8_t kReceiverFlags = kCANFDX | kCANOVIO | kCANBRK | kCANFC32 | kESCCTL;

// The bytes that may follow the end of a window on the line: its CRC-32,
// each byte escaped, and a stray byte or two.
constexpr int kWindowEndTail = 10;
// Quiet header reads (about a quarter of a second each) after a skipped
// window end before the receiver takes the sender for waiting on it: far
// less than the time-out, more than a sender takes to start over.
constexpr int kQuietReadsBeforeAnswer = 4;

constexpr const char* kCanNotCreate = "Can not create file ";

}  // namespace

class ZModemReceiver {
 public:
  ZModemReceiver(transfer::TransferContext& context, ZModem& z) : c_(context), s_(context.State()), z_(z) {}

  void Run();

 private:
  enum class Step { kGoOn, kEnded };
  // What the receiver says again when the sender goes quiet.
  enum class Prompt { kInit, kPosition, kAfterFile };

  Step HeaderLoop();
  Step OnFileOffer();
  /// With resume on, the position the file goes on from: the length of
  /// what an earlier download kept of it, once the sender's CRC of as many
  /// bytes agrees (or the sender cannot give one). 0 otherwise.
  int32_t ResumePosition(const std::string& name);
  enum class Check { kSame, kDiffers, kUnknown, kEnded };
  Check AskSenderCrc(int32_t length, uint32_t ours);
  Step OnData(int32_t position);
  Step OnEndOfFile(int32_t position);
  Step ReceiveData();
  /// Watches what the header reads skip while the receiver waits for data
  /// at its position.
  void WatchSkippedData();
  void OnSenderInit();
  void Close();

  /// Whether the subpacket just read may be taken: false when it is in
  /// doubt and comes for the first time at this position.
  bool Trusted();

  void SendHex(uint8_t type, int32_t value);
  void SendInit();
  void SendPrompt();
  Step Cancel();
  bool FileOpen() const { return file_open_; }

  transfer::TransferContext& c_;
  transfer::SharedState& s_;
  ZModem& z_;

  // Engine state.
  int32_t FilePos_ = 0;

  bool file_open_ = false;
  int files_done_ = 0;
  Prompt prompt_ = Prompt::kInit;
  bool window_end_skipped_ = false;  // the end of a window went by unread
  int quiet_reads_ = 0;              // quiet header reads since then
  int bytes_after_window_end_ = 0;   // header reads that took a byte since then

  // The subpacket last held in doubt: where it came, its length and a
  // fingerprint of its data and frame end.
  struct Doubted {
    bool held = false;
    int32_t position = 0;
    int16_t length = 0;
    uint64_t print = 0;
    bool operator==(const Doubted&) const = default;
  };
  Doubted doubted_;
};

void ZModemReceive(transfer::TransferContext& context, ZModem& z) { ZModemReceiver(context, z).Run(); }

void ZModemReceiver::Run() {
  try {
    if (c_.StopRequested()) return;
    s_.TimeoutCount = 0;
    c_.StartTimerOut();
    c_.FireDoInit();
    // A sender that is already waiting hears from us at once instead of at
    // its next ZRQINIT.
    SendInit();
    if (HeaderLoop() == Step::kEnded) return;
    Close();
  } catch (const std::exception& error) {
    if (FileOpen()) {
      file_open_ = false;
      c_.DropReceivedFile();
    }
    c_.EndOnError(error);
  }
}

void ZModemReceiver::SendHex(uint8_t type, int32_t value) {
  z_.TxHeaderType = type;
  z_.PutLongIntoHeader(value);
  z_.SendHexHeader();
}

void ZModemReceiver::SendInit() {
  z_.TxHeaderType = kZRINIT;
  z_.PutLongIntoHeader(s_.ZModemReceiveBuffer);
  // A host on a clean 8-bit path may spare the line the escapes.
  z_.HeaderBytes[3] = s_.ZModemEscapeControls ? kReceiverFlags : uint8_t(kReceiverFlags & ~kESCCTL);
  z_.SendHexHeader();
}

void ZModemReceiver::SendPrompt() {
  switch (prompt_) {
    case Prompt::kInit:
      SendInit();
      break;
    case Prompt::kPosition:
      SendHex(kZRPOS, FilePos_);
      break;
    case Prompt::kAfterFile:
      SendHex(kZRINIT, 0);
      break;
  }
}

ZModemReceiver::Step ZModemReceiver::Cancel() {
  if (FileOpen()) {
    file_open_ = false;
    c_.DropReceivedFile();
  }
  c_.CancelTransfer();
  return Step::kEnded;
}

ZModemReceiver::Step ZModemReceiver::HeaderLoop() {
  while (true) {
    c_.Yield();
    if (FileOpen() && s_.StopFlag != transfer::kFalse) return Cancel();
    if (c_.StopRequested()) return Step::kEnded;
    Step step = Step::kGoOn;
    const int16_t header = z_.GetHeader();
    if (header != kBadRead) window_end_skipped_ = false;
    switch (header) {
      case kBadRead:
        if (c_.TimedOut()) {
          if (c_.TimeoutGivesUp()) return Cancel();
          c_.ClearTimedOut();
          SendPrompt();
        } else {
          WatchSkippedData();
        }
        break;
      case kZRQINIT:
        if (!FileOpen()) SendInit();
        break;
      case kZSINIT:
        OnSenderInit();
        break;
      case kZFILE:
        step = OnFileOffer();
        break;
      case kZDATA:
        step = OnData(z_.GetLongFromHeader());
        break;
      case kZEOF:
        step = OnEndOfFile(z_.GetLongFromHeader());
        break;
      case kZFIN:
        return Step::kGoOn;
      case kZCAN:
      case kZABORT:
        return Cancel();
      default:
        // Anything else (a command, a free-space query) gets no answer.
        break;
    }
    if (step == Step::kEnded) return step;
  }
}

void ZModemReceiver::WatchSkippedData() {
  if (z_.PassedWindowEnd) {
    window_end_skipped_ = true;
    quiet_reads_ = 0;
    bytes_after_window_end_ = 0;
  } else if (!z_.LineQuiet) {
    // The window's CRC follows its end; more means data flows again: the
    // sender has started over.
    if (++bytes_after_window_end_ > kWindowEndTail) window_end_skipped_ = false;
  } else if (window_end_skipped_ && ++quiet_reads_ >= kQuietReadsBeforeAnswer) {
    // A window we were skipping ended and the line went quiet: the sender
    // waits for a ZACK and never had our ZRPOS, or we never saw its data
    // header. Saying where we are now spares both sides the whole time-out.
    window_end_skipped_ = false;
    if (FileOpen() && prompt_ == Prompt::kPosition) SendHex(kZRPOS, FilePos_);
  }
}

void ZModemReceiver::OnSenderInit() {
  // The sender's own flags and attention string: nothing in them changes
  // how this receiver reads, but the sender waits for the acknowledgement.
  const int16_t result = z_.GetData();
  if (result >= kGotCRCE && result <= kGotCRCW) {
    SendHex(kZACK, 1);
  } else {
    SendHex(kZNAK, 0);
  }
}

ZModemReceiver::Step ZModemReceiver::OnFileOffer() {
  const int16_t result = z_.GetData();
  if (result == kZCAN) return Cancel();
  if (result < kGotCRCE || result > kGotCRCW) {
    // A damaged offer is asked for again; a line that damages it six
    // times running ends the transfer with "Too many errors".
    if (c_.CountDataError() == transfer::kFalse) return Cancel();
    SendHex(kZNAK, 0);
    return Step::kGoOn;
  }
  z_.GetFileInfo();
  const std::string name = s_.WorkFileName;
  if (FileOpen()) {
    if (name == s_.TransferFileName) {
      // Our ZRPOS was lost and the same offer came again.
      SendHex(kZRPOS, FilePos_);
      return Step::kGoOn;
    }
    // The sender moved on without ending the file: it is not kept, and
    // the host hears why.
    file_open_ = false;
    c_.DropReceivedFile();
    c_.FireHasError("The sender gave up " + s_.TransferFileName + " before it was complete.");
  }
  if (name.empty()) {
    c_.FireHasError(kCanNotCreate + z_.AnnouncedName);
    return Cancel();
  }
  s_.TransferFileName = name;
  switch (c_.OpenReceivedFile(name)) {
    case transfer::FileAccept::kFailed:
      c_.FireHasError(kCanNotCreate + name);
      return Cancel();
    case transfer::FileAccept::kSkipped:
      SendHex(kZSKIP, 0);
      prompt_ = Prompt::kAfterFile;
      return Step::kGoOn;
    case transfer::FileAccept::kOpened:
      break;
  }
  file_open_ = true;
  s_.ErrorCount = 0;
  c_.FireStartFile(name);
  FilePos_ = ResumePosition(name);
  if (FilePos_ < 0) return Step::kEnded;
  s_.CurrBytes = FilePos_;
  prompt_ = Prompt::kPosition;
  SendHex(kZRPOS, FilePos_);
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  return Step::kGoOn;
}

int32_t ZModemReceiver::ResumePosition(const std::string& name) {
  const transfer::KeptStart kept = c_.FindKeptStart(name, z_.AnnouncedSize);
  if (kept.length <= 0) return 0;
  const auto file = platform::File::OpenForRead(c_.WorkPath(kept.name));
  if (!file) return 0;
  const int32_t length = int32_t(kept.length);
  const uint32_t ours = z_.FileCrc32(*file, length);
  const std::string count = std::to_string(length);
  switch (AskSenderCrc(length, ours)) {
    case Check::kEnded:
      return -1;
    case Check::kDiffers:
      c_.FireHasError("The " + count + " bytes kept in " + kept.name + " are not the start of the file sent; " + name +
                      " is received whole.");
      return 0;
    case Check::kUnknown:
      c_.FireHasError("The sender cannot check the " + count + " bytes kept in " + kept.name +
                      "; they are taken as the start of " + name + ".");
      break;
    case Check::kSame:
      break;
  }
  c_.ResumeReceivedFile(kept);
  return length;
}

ZModemReceiver::Check ZModemReceiver::AskSenderCrc(int32_t length, uint32_t ours) {
  SendHex(kZCRC, length);
  s_.TimeoutCount = 0;
  c_.StopTimerOut();
  c_.StartTimerOut();
  while (true) {
    c_.Yield();
    if (s_.StopFlag != transfer::kFalse) {
      Cancel();
      return Check::kEnded;
    }
    switch (z_.GetHeader()) {
      case kZCRC:
        c_.StopTimerOut();
        return z_.GetCrcFromHeader() == ours ? Check::kSame : Check::kDiffers;
      case kZFILE:
        // The offer again: this sender does not know the question. Its
        // information is read off the line and left unanswered here.
        z_.GetData();
        c_.StopTimerOut();
        return Check::kUnknown;
      case kZCAN:
      case kZABORT:
        Cancel();
        return Check::kEnded;
      case kBadRead:
        if (c_.TimedOut()) {
          c_.ClearTimedOut();
          c_.StopTimerOut();
          return Check::kUnknown;
        }
        break;
      default:
        // ZNAK and the like: the question went unheard or unknown.
        c_.StopTimerOut();
        return Check::kUnknown;
    }
  }
}

ZModemReceiver::Step ZModemReceiver::OnData(int32_t position) {
  if (!FileOpen()) return Step::kGoOn;
  if (position != FilePos_) {
    // Data from anywhere else would leave a hole or write twice.
    SendHex(kZRPOS, FilePos_);
    return Step::kGoOn;
  }
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  return ReceiveData();
}

ZModemReceiver::Step ZModemReceiver::OnEndOfFile(int32_t position) {
  if (!FileOpen()) {
    // Our ZRINIT after the last file was lost and the sender asks again.
    if (files_done_ > 0) SendHex(kZRINIT, 0);
    return Step::kGoOn;
  }
  if (position < FilePos_) {
    // More was taken for data than the sender sent: the copy is wrong.
    throw transfer::TransferError("The sender ended " + s_.TransferFileName + " at " + std::to_string(position) +
                                  " bytes, but " + std::to_string(FilePos_) +
                                  " were received; the copy is not kept, action terminated.");
  }
  if (position != FilePos_) {
    SendHex(kZRPOS, FilePos_);
    return Step::kGoOn;
  }
  file_open_ = false;
  c_.KeepReceivedFile();
  ++files_done_;
  c_.FireFinishFile(s_.TransferFileName);
  prompt_ = Prompt::kAfterFile;
  SendHex(kZRINIT, 0);
  s_.TimeoutCount = 0;
  c_.StartTimerOut();
  return Step::kGoOn;
}

ZModemReceiver::Step ZModemReceiver::ReceiveData() {
  while (true) {
    if (s_.StopFlag != transfer::kFalse) return Cancel();
    c_.Yield();
    const int16_t result = z_.GetData();
    if (s_.StopFlag != transfer::kFalse) return Cancel();
    if (result == kZCAN) return Cancel();
    if (result < kGotCRCE || result > kGotCRCW) {
      // Bad CRC, bad escape, too long or cut off: ask for the data from
      // the last good byte and ignore what comes until then.
      SendHex(kZRPOS, FilePos_);
      return Step::kGoOn;
    }
    if (!Trusted()) {
      SendHex(kZRPOS, FilePos_);
      return Step::kGoOn;
    }
    c_.StopTimerOut();
    z_.SaveToFile();
    int32_t position = 0;
    if (__builtin_add_overflow(FilePos_, int32_t(s_.RxDataLen), &position)) {
      throw transfer::TransferError("The file " + s_.TransferFileName + " is too large, action terminated.");
    }
    FilePos_ = position;
    s_.CurrBytes = FilePos_;
    c_.FireOneBlockDone();
    s_.TimeoutCount = 0;
    c_.StartTimerOut();
    switch (result) {
      case kGotCRCG:
        break;
      case kGotCRCQ:
        SendHex(kZACK, FilePos_);
        break;
      case kGotCRCW:
        SendHex(kZACK, FilePos_);
        return Step::kGoOn;
      default:  // ZCRCE: a ZEOF or another ZDATA header follows
        return Step::kGoOn;
    }
  }
}

bool ZModemReceiver::Trusted() {
  const bool past_size = z_.AnnouncedSize >= 0 && int64_t{FilePos_} + s_.RxDataLen > z_.AnnouncedSize;
  if (!z_.RxMaybeJoined && !past_size) return true;
  // A subpacket that only looks joined, or a file that grew while it was
  // sent, comes again the same; a frame end whose ZDLE was lost does not
  // (it is seldom lost twice at the same place).
  Doubted now{true, FilePos_, s_.RxDataLen, 14695981039346656037u};
  for (int i = 0; i <= s_.RxDataLen; ++i) now.print = (now.print ^ s_.DataBuffer[i]) * 1099511628211u;
  if (now == doubted_) {
    doubted_ = {};
    return true;
  }
  doubted_ = now;
  return false;
}

void ZModemReceiver::Close() {
  if (FileOpen()) {
    const std::string name = s_.TransferFileName;
    file_open_ = false;
    c_.DropReceivedFile();
    c_.FireHasError("The sender ended the transfer before " + name + " was complete.");
    c_.CancelTransfer();
    return;
  }
  s_.Pause(1);
  SendHex(kZFIN, 0);
  // The "OO" only closes the exchange: every file was received whole and
  // stored, so its absence does not undo the transfer.
  z_.TimeOutRead();
  z_.TimeOutRead();
  c_.StopTimerOut();
  c_.FireFinishTransfer();
  c_.EndTransferring();
}

}  // namespace talvex::zmodem
