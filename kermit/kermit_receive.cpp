// The Kermit receiver: answers the sender's Send-Init, then stores each file
// the sender announces in the work directory until the break packet.
//
// Every packet it accepts is acknowledged with the packet's own sequence
// number. When an acknowledgement is lost the sender sends the same packet
// again; the receiver recognises it as the packet it accepted last and sends
// the same acknowledgement again without acting on it twice. A damaged packet,
// or a silence of one time-out, gets a negative acknowledgement so that the
// sender need not wait out its own timer.
//
// With a sliding window agreed, a file's data packets may arrive ahead of
// one that was lost or damaged. Each is acknowledged as it arrives and kept
// until the packets before it are in; the file is written in order. Only a
// packet that is missing gets a negative acknowledgement, once when a later
// one shows the gap, and again on a damaged packet or a silence.
//
// An attribute packet, when both ends agreed to them, tells the file's
// size (for the progress), date (given to the stored file when file stamps
// are on) and type: text arrives with CR LF line ends and is stored with
// LF. A file the host does not want (the skip policy) is refused in the
// answer to its attribute packet, or without one, to its first data packet. The two ends never leave each other
// waiting: an error packet from the sender ends the transfer at once, and a failure of our own goes to the sender in
// our error packet, with the reason.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kermit/kermit.h"
#include "kermit/kermit_engines.h"

namespace talvex::kermit {

namespace {

using transfer::kFalse;
using transfer::kTrue;

}  // namespace

class KermitReceiver {
 public:
  KermitReceiver(transfer::TransferContext& context, Kermit& k)
      : c_(context), s_(context.State()), comm_(context.Comm()), k_(k) {}

  void Run();

 private:
  enum class Step { kAccepted, kRejected, kEnded };

  /// The restart point: a new wait, for the packet after the one accepted.
  bool Restart();
  Step Act();
  Step AcceptInit();
  Step AcceptFileHeader();
  Step AcceptAttributes();
  Step AcceptData();
  /// A data packet through the window: kept, acknowledged, and written
  /// with any kept packets that follow it once the packets before it are in.
  Step AcceptWindowedData();
  /// Writes the data packet whose field stands in DataBuffer.
  void WriteData();
  Step AcceptEndOfFile();
  Step AcceptBreak();
  /// Sends "Y" with RxSeq and `length` characters of DataBuffer, and keeps
  /// it as the answer to a repetition of this packet.
  void Acknowledge(int16_t length);
  Step EndedByPeer();
  void GiveUp();
  int16_t ExpectedSeq() const { return state_ == 'R' ? 0 : int16_t((last_seq_ + 1) % 64); }

  transfer::TransferContext& c_;
  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
  Kermit& k_;
  uint8_t state_ = 'R';
  bool skipping_ = false;  // the host declined the current file
  bool file_open_ = false;
  bool refused_ = false;  // a file of this transfer was refused on the line
  int data_packets_ = 0;  // of the current file
  // The packet accepted last and the acknowledgement it got.
  int last_type_ = -1;
  int last_seq_ = -1;
  std::vector<uint8_t> last_ack_;
  // The window of data packets, by sequence number: those that arrived
  // ahead of the next one to write, and the answer each was given.
  std::array<std::optional<std::vector<uint8_t>>, 64> held_;
  std::array<std::vector<uint8_t>, 64> answers_;
  int ahead_ = 0;  // of the next packet to write, how many numbers have been seen
};

void KermitReceive(transfer::TransferContext& context, Kermit& protocol) { KermitReceiver(context, protocol).Run(); }

void KermitReceiver::Run() {
  try {
    if (c_.StopRequested()) return;
    c_.FireDoInit();
    state_ = 'R';
    k_.SeqNo = 0;
    k_.AbortReason.clear();
    k_.LocalPrefs();
    if (!Restart()) return;
    while (true) {
      if (!c_.YieldAndGoOn()) return;
      if (state_ == 'R') k_.SeqNo = 0;
      k_.ReadPacket();
      if (c_.StopRequested()) return;
      if (k_.RxType == kNoPacket) {
        const bool timed_out = c_.TimedOut();
        if (timed_out) {
          if (c_.TimeoutGivesUp()) {
            GiveUp();
            return;
          }
          c_.ClearTimedOut();
        }
        if ((k_.Damaged || timed_out) && state_ != 'R') k_.SendPacket('N', ExpectedSeq(), 0);
        if (state_ == 'R') s_.WaitForLine(10);
        continue;
      }
      const Step step = Act();
      if (step == Step::kEnded) return;
      if (step == Step::kAccepted) {
        if (!Restart()) return;
        continue;
      }
      if (c_.CountDataError() == kFalse) {
        GiveUp();
        return;
      }
      s_.TimeoutCount = 0;
      s_.ErrorCount = 0;
      c_.StartTimerOut();
      k_.SeqNo = ExpectedSeq();
    }
  } catch (const std::exception& error) {
    if (file_open_) c_.DropReceivedFile();
    // The sender hears why, instead of waiting for an answer that never comes.
    k_.SetAbortReason(error);
    c_.EndOnError(error);
  }
}

bool KermitReceiver::Restart() {
  if (!c_.RestartWait()) return false;
  k_.SeqNo = ExpectedSeq();
  return true;
}

KermitReceiver::Step KermitReceiver::Act() {
  const int type = k_.RxType;
  // An error packet of ours answers the packet in hand, with its number: a
  // sender may take one with another number for a stray and wait on.
  k_.SeqNo = k_.RxSeq;
  if (type == 'E') return EndedByPeer();
  // Data through a window keeps an answer for each packet of it. After the
  // window, the end of the file comes only once every packet before it is in.
  if (k_.Window() > 1 && state_ == 'D' && type == 'D') return AcceptWindowedData();
  if (k_.Window() > 1 && state_ == 'D' && type == 'Z' && k_.RxSeq != ExpectedSeq()) return Step::kRejected;
  if (type == last_type_ && k_.RxSeq == last_seq_) {
    // Our acknowledgement was lost: the same answer again (to a Send-Init
    // with the type-1 check it first went out with).
    for (size_t i = 0; i < last_ack_.size(); ++i) s_.DataBuffer[int(i)] = last_ack_[i];
    const uint8_t agreed = k_.CheckType;
    if (type == 'S') k_.CheckType = '1';
    k_.SendPacket('Y', k_.RxSeq, int16_t(last_ack_.size()));
    k_.CheckType = agreed;
    return Step::kAccepted;
  }
  switch (state_) {
    case 'R':
      if (type == 'S') return AcceptInit();
      break;
    case 'F':
      if (type == 'F') return AcceptFileHeader();
      break;
    case 'D':
      if (type == 'D') return AcceptData();
      if (type == 'Z') return AcceptEndOfFile();
      if (type == 'A') return AcceptAttributes();
      break;
    case 'Z':
      if (type == 'F') return AcceptFileHeader();
      if (type == 'B') return AcceptBreak();
      break;
  }
  return Step::kRejected;
}

KermitReceiver::Step KermitReceiver::AcceptInit() {
  k_.GetInitPara();
  k_.NegoPara(Side::kReceiver);
  // The answer carries as many fields as the peer sent, but never more than
  // the ones this system fills.
  const int16_t length = std::min<int16_t>(k_.PacketDataLen, kInitFields);
  k_.PrepInitPara(length);
  // The answer itself still goes with the type-1 check.
  const uint8_t agreed = k_.CheckType;
  k_.CheckType = '1';
  Acknowledge(length);
  k_.CheckType = agreed;
  c_.StopTimerOut();
  state_ = 'F';
  return Step::kAccepted;
}

KermitReceiver::Step KermitReceiver::AcceptFileHeader() {
  c_.StopTimerOut();
  const bool first = state_ == 'F';
  k_.GetFileInfo();
  s_.TransferFileName = s_.WorkFileName;
  s_.WorkFileName = s_.WorkDir + "\\" + s_.WorkFileName;
  transfer::FileAccept accept = transfer::FileAccept::kFailed;
  if (!s_.TransferFileName.empty()) accept = c_.OpenReceivedFile(s_.TransferFileName);
  if (accept == transfer::FileAccept::kFailed) {
    const std::string message =
        "Can not create file " + (s_.TransferFileName.empty() ? k_.AnnouncedName : s_.TransferFileName);
    c_.FireHasError(message);
    k_.AbortReason = message;
    GiveUp();
    return Step::kEnded;
  }
  skipping_ = accept == transfer::FileAccept::kSkipped;
  file_open_ = !skipping_;
  data_packets_ = 0;
  for (auto& held : held_) held.reset();
  ahead_ = 0;
  c_.FireStartFile(s_.TransferFileName);
  int16_t length = 0;
  if (first) {
    // The first file's acknowledgement names the file as stored.
    for (char ch : s_.TransferFileName) s_.DataBuffer[length++] = uint8_t(ch);
    comm_.ClearInput();
  }
  Acknowledge(length);
  state_ = 'D';
  return Step::kAccepted;
}

KermitReceiver::Step KermitReceiver::AcceptAttributes() {
  c_.StopTimerOut();
  const FileAttributes a = k_.GetAttributes();
  if (a.size && *a.size <= INT32_MAX) {
    // The progress shows a percentage and the time left from here on.
    s_.InfoFileSize = int32_t(*a.size);
    s_.CurrFileSize = s_.InfoFileSize;
  }
  if (a.mtime) s_.ReceivedStamp.mtime = a.mtime;
  k_.TextFile = a.text.value_or(false);
  // Mail, print, run and the like are not for a file store: the file is
  // refused rather than stored as if it had been asked for.
  const bool unwanted_disposition = a.disposition != 0 && a.disposition != 'N';
  if (unwanted_disposition && file_open_) {
    file_open_ = false;
    c_.DropReceivedFile();
    skipping_ = true;
    c_.FireHasError("The sender asked for " + s_.TransferFileName + " to be handled in a way (\"" +
                    std::string(1, a.disposition) + "\") that is not storing it; it is refused.");
  }
  if (skipping_) {
    // "N" refuses the file before its data: the sender goes on with its
    // end-of-file packet. A collision under the skip policy ends here.
    s_.DataBuffer[0] = 'N';
    int16_t length = 1;
    if (unwanted_disposition) s_.DataBuffer[length++] = '+';
    Acknowledge(length);
    refused_ = true;
    return Step::kAccepted;
  }
  s_.DataBuffer[0] = 'Y';
  Acknowledge(1);
  return Step::kAccepted;
}

KermitReceiver::Step KermitReceiver::AcceptData() {
  c_.StopTimerOut();
  if (skipping_) {
    // "X" in the answer refuses the rest of the file: the sender goes on
    // with its end-of-file packet instead of sending data to be dropped.
    s_.DataBuffer[0] = 'X';
    Acknowledge(1);
    refused_ = true;
    return Step::kAccepted;
  }
  ++data_packets_;
  k_.SaveData();
  Acknowledge(0);
  c_.FireOneBlockDone();
  return Step::kAccepted;
}

KermitReceiver::Step KermitReceiver::AcceptWindowedData() {
  const int window = k_.Window();
  const int seq = k_.RxSeq;
  const int next = ExpectedSeq();
  const int distance = (seq - next + 64) % 64;
  if (distance >= window) {
    // Behind the window: a packet already written, whose answer was lost.
    if (distance < 64 - window) return Step::kRejected;
    const std::vector<uint8_t>& answer = answers_[size_t(seq)];
    for (size_t i = 0; i < answer.size(); ++i) s_.DataBuffer[int(i)] = answer[i];
    k_.SendPacket('Y', int16_t(seq), int16_t(answer.size()));
    return Step::kAccepted;
  }
  c_.StopTimerOut();
  if (!held_[size_t(seq)]) {
    const uint8_t* field = s_.DataBuffer.Run(k_.DataStart, s_.RxDataLen);
    held_[size_t(seq)] = std::vector<uint8_t>(field, field + s_.RxDataLen);
  }
  // "X" refuses the rest of a file the host does not want.
  answers_[size_t(seq)] = skipping_ ? std::vector<uint8_t>{'X'} : std::vector<uint8_t>{};
  if (skipping_) refused_ = true;
  const std::vector<uint8_t>& answer = answers_[size_t(seq)];
  for (size_t i = 0; i < answer.size(); ++i) s_.DataBuffer[int(i)] = answer[i];
  k_.SendPacket('Y', int16_t(seq), int16_t(answer.size()));
  // Packets passed over since the last one seen are missing: each is asked
  // for once now; a silence or a damaged packet asks for the first again.
  for (int k = ahead_; k < distance; ++k) {
    if (!held_[size_t((next + k) % 64)]) k_.SendPacket('N', int16_t((next + k) % 64), 0);
  }
  ahead_ = std::max(ahead_, distance + 1);
  // Write what is now in order.
  while (held_[size_t(ExpectedSeq())]) {
    const int in_order = ExpectedSeq();
    const std::vector<uint8_t> field = std::move(*held_[size_t(in_order)]);
    held_[size_t(in_order)].reset();
    for (size_t i = 0; i < field.size(); ++i) s_.DataBuffer[k_.DataStart + int(i)] = field[i];
    s_.RxDataLen = int16_t(field.size());
    if (!skipping_) WriteData();
    last_type_ = 'D';
    last_seq_ = in_order;
    --ahead_;
  }
  return Step::kAccepted;
}

void KermitReceiver::WriteData() {
  ++data_packets_;
  k_.SaveData();
  c_.FireOneBlockDone();
}

KermitReceiver::Step KermitReceiver::AcceptEndOfFile() {
  c_.StopTimerOut();
  // "D" in the end-of-file packet: the sender gave the file up part way.
  const bool discard = s_.RxDataLen > 0 && s_.DataBuffer[k_.DataStart] == 'D';
  if (file_open_) {
    file_open_ = false;
    if (!discard) k_.FinishText();
    if (discard) {
      c_.DropReceivedFile();
      c_.FireHasError("The sender gave up " + s_.TransferFileName + " before it was complete.");
    } else if (refused_ && data_packets_ == 0) {
      // Some senders, once refused, end every later file at once, with no
      // data and no "discard": such a file may be anything but empty.
      c_.DropReceivedFile();
      c_.FireHasError("The sender sent no data for " + s_.TransferFileName +
                      " after a refused file, so it was not stored.");
    } else {
      c_.KeepReceivedFile();
    }
  }
  Acknowledge(0);
  c_.FireFinishFile(s_.TransferFileName);
  state_ = 'Z';
  return Step::kAccepted;
}

KermitReceiver::Step KermitReceiver::AcceptBreak() {
  Acknowledge(0);
  c_.StopTimerOut();
  c_.FireFinishTransfer();
  c_.EndTransferring();
  return Step::kEnded;
}

void KermitReceiver::Acknowledge(int16_t length) {
  last_type_ = k_.RxType;
  last_seq_ = k_.RxSeq;
  const uint8_t* data = s_.DataBuffer.Run(0, length);
  last_ack_.assign(data, data + length);
  k_.SendPacket('Y', k_.RxSeq, length);
}

KermitReceiver::Step KermitReceiver::EndedByPeer() {
  // The sender has given up: its "E" packet is not answered, and no
  // time-out is worth waiting for.
  k_.TakePeerError();
  c_.FireHasError(k_.PeerEnded("sender"));
  if (file_open_) {
    file_open_ = false;
    c_.DropReceivedFile();
  }
  c_.FireAbortTransfer();
  c_.StopTimerOut();
  c_.EndTransferring();
  return Step::kEnded;
}

void KermitReceiver::GiveUp() {
  if (file_open_) {
    file_open_ = false;
    c_.DropReceivedFile();
  }
  c_.CancelTransfer();
}

}  // namespace talvex::kermit
