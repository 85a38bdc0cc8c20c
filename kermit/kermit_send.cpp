// The Kermit sender: a Send-Init exchange, then for each file a file-header
// packet, its data packets and an end-of-file packet, and after the last file
// a break packet. When both ends agreed to attribute packets, one follows
// each file header with the file's type, size and (with file stamps) date;
// the receiver may refuse the file in its answer. One packet is outstanding
// at a time: it goes out, and the sender reads replies until the
// acknowledgement of that packet, a reply it counts as an error, or a
// time-out; the last two send it again.
//
// With a sliding window agreed, a file's data packets go out up to a window
// ahead of the oldest one not yet acknowledged. Each is acknowledged on its
// own; only the packet a negative acknowledgement names, or on a time-out
// the oldest one still open, is sent again. The other packets stay one at
// a time.
//
// The receiver may refuse a file in the answer to a data packet ("X": this
// file, "Z": the rest), or give up with an error packet, which ends the
// transfer at once. A failure of our own goes to the receiver in our error
// packet, with the reason.
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "kermit/kermit.h"
#include "kermit/kermit_engines.h"
#include "platform/file.h"

namespace talvex::kermit {

namespace {

using transfer::kFalse;
using transfer::kTrue;

// Tries for the break packet's acknowledgement; the files are complete by
// then, so a peer that never answers does not fail the transfer.
constexpr int kBreakTries = 3;

}  // namespace

class KermitSender {
 public:
  KermitSender(transfer::TransferContext& context, Kermit& k)
      : c_(context), s_(context.State()), comm_(context.Comm()), k_(k) {}

  void Run();

 private:
  enum class Outcome { kAcked, kEnded };

  bool SendInit();
  bool OpenFile(bool first);
  bool SendFileHeader();
  bool SendAttributes();
  bool SendFileData();
  /// All the data of the current file through the window; ends with every
  /// packet acknowledged (or the file refused), in state Z.
  bool SendFileDataWindowed();
  bool SendEndOfFile();
  void SendBreak();
  void EndedByPeer();
  /// Sends `type` with SeqNo and `field` until it is acknowledged.
  /// `on_first_send` runs once, after the packet first went out.
  Outcome Exchange(uint8_t type, const std::vector<uint8_t>& field, const std::function<void()>& on_first_send = {});
  void NextSeq() { k_.SeqNo = int16_t((k_.SeqNo + 1) % 64); }
  std::vector<uint8_t> Field(int length) const {
    const uint8_t* data = s_.DataBuffer.Run(0, length);
    return std::vector<uint8_t>(data, data + length);
  }
  const std::string& Entry() const { return s_.FileList.at(size_t(s_.FileIndex)); }
  /// A data packet in the window.
  struct Slot {
    int16_t seq = 0;
    std::vector<uint8_t> field;
    bool acked = false;
    bool resent = false;
  };
  void SendSlot(const Slot& slot);
  /// Sends `slot` again; `lost`: the packet itself, not its answer, was
  /// lost or damaged, and the packets built after it are shorter.
  void Resend(Slot* slot, bool lost = true);

  transfer::TransferContext& c_;
  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
  Kermit& k_;
  uint8_t state_ = 'S';
  std::vector<uint8_t> name_field_;
  bool discard_ = false;    // the receiver refused the current file
  bool skip_rest_ = false;  // ... and the files after it
};

void KermitSend(transfer::TransferContext& context, Kermit& protocol) { KermitSender(context, protocol).Run(); }

void KermitSender::Run() {
  try {
    if (c_.StopRequested()) return;
    s_.FileIndex = 0;
    state_ = 'S';
    k_.SeqNo = 0;
    k_.AbortReason.clear();
    c_.FireDoInit();
    if (!c_.RestartWait() || !SendInit() || !OpenFile(true)) return;
    // One state a pass: each starts with a fresh timer and error count.
    while (true) {
      if (!c_.RestartWait()) return;
      if (state_ == 'F') {
        if (!SendFileHeader()) return;
      } else if (state_ == 'A') {
        if (!SendAttributes()) return;
      } else if (state_ == 'D') {
        if (!(k_.Window() > 1 ? SendFileDataWindowed() : SendFileData())) return;
      } else {
        if (!SendEndOfFile()) return;
        if (s_.FileIndex >= s_.FileCount || skip_rest_) {
          SendBreak();
          return;
        }
        if (!OpenFile(false)) return;
      }
    }
  } catch (const std::exception& error) {
    // A buffer index out of range, a file that cannot be read, a failure in
    // the host's event handler: the run cannot go on in a known state.
    // The receiver hears why, instead of waiting for the next packet.
    k_.SetAbortReason(error);
    c_.EndOnError(error);
  }
}

bool KermitSender::SendInit() {
  k_.LocalPrefs();
  k_.PrepInitPara(kInitFields);
  if (Exchange('S', Field(kInitFields)) != Outcome::kAcked) return false;
  s_.TimeoutCount = 0;
  s_.ErrorCount = 0;
  c_.StopTimerOut();
  // The acknowledgement's data is the peer's init field.
  k_.GetInitPara();
  k_.NegoPara(Side::kSender);
  NextSeq();
  state_ = 'F';
  return true;
}

bool KermitSender::OpenFile(bool first) {
  state_ = 'F';
  s_.TimeoutCount = 0;
  if (!k_.CreateFileInfo(s_.FileIndex)) {
    c_.FireHasError("Can not open file " + (first ? Entry() : s_.WorkDir + "\\" + Entry()));
    k_.AbortReason = "Can not open file " + Entry();
    c_.CancelTransfer();
    return false;
  }
  name_field_ = Field(s_.TxDataLen);
  c_.FireStartFile(Entry());
  return true;
}

bool KermitSender::SendFileHeader() {
  if (Exchange('F', name_field_) != Outcome::kAcked) return false;
  s_.TimeoutCount = 0;
  s_.ErrorCount = 0;
  c_.StopTimerOut();
  k_.EndOfFile = kFalse;
  k_.FileBufLen = 0;
  k_.FileBufIndex = 0;
  k_.TextFile = s_.TextFiles;
  state_ = (k_.Capas & kCapaAttributes) ? 'A' : 'D';
  NextSeq();
  c_.FireStartFile(Entry());
  return true;
}

bool KermitSender::SendAttributes() {
  const platform::FileStamp stamp = s_.FileStamps && s_.FileHandle ? s_.FileHandle->GetStamp() : platform::FileStamp{};
  const int16_t length = k_.PrepAttributes(s_.InfoFileSize, stamp, k_.TextFile);
  if (Exchange('A', Field(length)) != Outcome::kAcked) return false;
  c_.StopTimerOut();
  NextSeq();
  // "N" in the answer refuses the file (a collision the receiver will not
  // resolve, a disposition it does not take): it ends at once, discarded.
  if (s_.RxDataLen > 0 && s_.DataBuffer[k_.DataStart] == 'N') {
    c_.FireHasError("The receiver refused " + Entry() + ".");
    discard_ = true;
    state_ = 'Z';
    s_.FileHandle.reset();
    return true;
  }
  state_ = 'D';
  return true;
}

bool KermitSender::SendFileData() {
  k_.ReadData();
  const std::vector<uint8_t> field = Field(k_.EncodedLen);
  const int16_t raw = k_.RawCount;
  const bool acked = Exchange('D', field, [&] {
                       s_.CurrBytes += raw;
                       c_.FireOneBlockDone();
                     }) == Outcome::kAcked;
  if (!acked) return false;
  c_.StopTimerOut();
  // "X" in the answer: the receiver refuses this file; "Z": the rest of
  // the batch too. The file ends at once with an end-of-file packet that
  // tells the receiver to discard what it has.
  const uint8_t refusal = s_.RxDataLen > 0 ? s_.DataBuffer[k_.DataStart] : 0;
  discard_ = refusal == 'X' || refusal == 'Z';
  skip_rest_ = refusal == 'Z';
  NextSeq();
  if (k_.EndOfFile == kTrue || discard_) {
    state_ = 'Z';
    s_.FileHandle.reset();
    c_.FireFinishFile(Entry());
  }
  return true;
}

void KermitSender::SendSlot(const Slot& slot) {
  for (size_t i = 0; i < slot.field.size(); ++i) s_.DataBuffer[int(i)] = slot.field[i];
  k_.SendPacket('D', slot.seq, int16_t(slot.field.size()));
}

void KermitSender::Resend(Slot* slot, bool lost) {
  SendSlot(*slot);
  slot->resent = true;
  if (lost) k_.PacketRetried();
}

bool KermitSender::SendFileDataWindowed() {
  const size_t window = size_t(k_.Window());
  std::deque<Slot> open;  // sent and not yet slid out, oldest first
  bool refused = false;
  // The timer measures a silence: it starts again with every packet that
  // goes out new and with every acknowledgement.
  const auto fresh_wait = [this] {
    s_.TimeoutCount = 0;
    s_.ErrorCount = 0;
    c_.StopTimerOut();
    c_.StartTimerOut();
  };
  const auto find = [&open](int seq) -> Slot* {
    for (Slot& slot : open) {
      if (slot.seq == seq) return &slot;
    }
    return nullptr;
  };
  const auto oldest_open = [&open]() -> Slot* {
    for (Slot& slot : open) {
      if (!slot.acked) return &slot;
    }
    return nullptr;
  };
  while (true) {
    // Send step: new packets while the window has room.
    while (!refused && k_.EndOfFile != kTrue && open.size() < window) {
      if (!c_.YieldAndGoOn()) return false;
      k_.ReadData();
      open.push_back(Slot{k_.SeqNo, Field(k_.EncodedLen)});
      SendSlot(open.back());
      s_.CurrBytes += k_.RawCount;
      c_.FireOneBlockDone();
      NextSeq();
      fresh_wait();
    }
    if (open.empty()) break;

    // Wait step: one reply.
    if (!c_.YieldAndGoOn()) return false;
    k_.ReadPacket();
    if (c_.StopRequested()) return false;
    const int16_t rx = k_.RxType;
    if (rx == kNoPacket) {
      if (c_.TimedOut()) {
        if (c_.TimeoutGivesUp()) {
          c_.CancelTransfer();
          return false;
        }
        c_.ClearTimedOut();
        if (Slot* slot = oldest_open()) Resend(slot);
      } else if (k_.Damaged && open.size() >= window) {
        // A damaged reply to a full window was most likely the oldest
        // packet's acknowledgement: its repeat brings that again.
        if (Slot* slot = oldest_open()) Resend(slot, false);
      }
      continue;
    }
    if (rx == 'E') {
      EndedByPeer();
      return false;
    }
    Slot* slot = find(k_.RxSeq);
    if (rx == 'Y' && slot) {
      if (!slot->acked && !slot->resent) k_.PacketAckedFirstTime();
      slot->acked = true;
      // "X" in the answer: the receiver refuses this file; "Z": the rest of
      // the batch too. No more data goes; what is open drains.
      const uint8_t refusal = s_.RxDataLen > 0 ? s_.DataBuffer[k_.DataStart] : 0;
      if (refusal == 'X' || refusal == 'Z') {
        refused = true;
        discard_ = true;
        skip_rest_ = skip_rest_ || refusal == 'Z';
      }
      while (!open.empty() && open.front().acked) open.pop_front();
      fresh_wait();
      continue;
    }
    if (rx == 'N') {
      if (slot) {
        if (!slot->acked) Resend(slot);
      } else if (k_.RxSeq == k_.SeqNo) {
        // The receiver waits for the packet after the last one sent. It may
        // still miss an earlier one whose answer we lack: the oldest open
        // packet goes again, and its answer tells.
        if (Slot* oldest = oldest_open()) Resend(oldest, false);
      }
      continue;
    }
    // A late acknowledgement of a packet already slid out of the window.
    if (rx == 'Y') continue;
    if (c_.CountDataError() == kFalse) {
      c_.CancelTransfer();
      return false;
    }
    s_.TimeoutCount = 0;
    s_.ErrorCount = 0;
    c_.StartTimerOut();
  }
  c_.StopTimerOut();
  state_ = 'Z';
  s_.FileHandle.reset();
  c_.FireFinishFile(Entry());
  return true;
}

bool KermitSender::SendEndOfFile() {
  const std::vector<uint8_t> field = discard_ ? std::vector<uint8_t>{'D'} : std::vector<uint8_t>{};
  if (Exchange('Z', field) != Outcome::kAcked) return false;
  discard_ = false;
  c_.StopTimerOut();
  NextSeq();
  c_.FireFinishFile(Entry());
  s_.FileHandle.reset();
  ++s_.FileIndex;
  return true;
}

void KermitSender::EndedByPeer() {
  // The receiver has given up: its "E" packet is not answered, and sending
  // the packet again would only be counted against a peer that is gone.
  k_.TakePeerError();
  c_.FireHasError(k_.PeerEnded("receiver"));
  c_.FireAbortTransfer();
  c_.StopTimerOut();
  s_.FileHandle.reset();
  c_.EndTransferring();
}

void KermitSender::SendBreak() {
  for (int attempt = 0; attempt < kBreakTries; ++attempt) {
    if (c_.StopRequested()) return;
    k_.SendPacket('B', k_.SeqNo, 0);
    k_.ReadPacket();
    if (c_.StopRequested()) return;
    if (k_.RxType == 'Y' && k_.RxSeq == k_.SeqNo) break;
  }
  c_.FireFinishTransfer();
  c_.StopTimerOut();
  c_.EndTransferring();
}

KermitSender::Outcome KermitSender::Exchange(uint8_t type, const std::vector<uint8_t>& field,
                                             const std::function<void()>& on_first_send) {
  bool first = true;
  bool shorten = false;  // the resend follows a loss of this packet, not of its answer
  while (true) {
    const bool first_try = first;
    // Send step: the same type, sequence number and field every time.
    if (c_.StopRequested()) return Outcome::kEnded;
    c_.Yield();
    comm_.ClearInput();
    for (size_t i = 0; i < field.size(); ++i) s_.DataBuffer[int(i)] = field[i];
    k_.SendPacket(type, k_.SeqNo, int16_t(field.size()));
    if (first && on_first_send) on_first_send();
    if (!first && type == 'D' && shorten) k_.PacketRetried();
    first = false;
    shorten = true;

    // Wait step.
    bool resend = false;
    while (!resend) {
      if (!c_.YieldAndGoOn()) return Outcome::kEnded;
      k_.ReadPacket();
      if (c_.StopRequested()) return Outcome::kEnded;
      const int16_t rx = k_.RxType;
      if (rx == kNoPacket) {
        if (c_.TimedOut()) {
          if (c_.TimeoutGivesUp()) {
            c_.CancelTransfer();
            return Outcome::kEnded;
          }
          c_.ClearTimedOut();
          resend = true;
        } else if (k_.Damaged && state_ != 'S') {
          // The answer was damaged on its way: the packet goes again now
          // rather than after the time-out, and the receiver answers it
          // again. That says nothing about the packet's length.
          resend = true;
          shorten = false;
        }
        if (state_ == 'S') s_.WaitForLine(10);
        continue;
      }
      if (rx == 'Y' && k_.RxSeq == k_.SeqNo) {
        if (first_try && type == 'D') k_.PacketAckedFirstTime();
        return Outcome::kAcked;
      }
      if (rx == 'E') {
        EndedByPeer();
        return Outcome::kEnded;
      }
      // A negative acknowledgement of the next packet says this one arrived.
      if (rx == 'N' && state_ != 'S' && k_.RxSeq == (k_.SeqNo + 1) % 64) return Outcome::kAcked;
      // A late acknowledgement of the packet before this one (or, after a
      // window of data, of any packet in it): the peer saw that packet
      // twice. It says nothing about this one.
      const int behind = (k_.SeqNo - k_.RxSeq + 64) % 64;
      if (rx == 'Y' && state_ != 'S' && behind >= 1 && behind <= k_.Window()) continue;

      if (c_.CountDataError() == kFalse) {
        c_.CancelTransfer();
        return Outcome::kEnded;
      }
      // The Send-Init, and a file header answered with a wrong number, give
      // up after six such replies in a row; the other replies never do.
      if (state_ == 'S') {
        if (rx == 'Y') s_.TimeoutCount = 0;
      } else if (!(state_ == 'F' && rx == 'Y')) {
        s_.TimeoutCount = 0;
        s_.ErrorCount = 0;
      }
      c_.StartTimerOut();
      resend = true;
    }
  }
}

}  // namespace talvex::kermit
