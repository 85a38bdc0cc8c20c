#pragma once
// TalvexCtrl: a serial-communications control. It opens one serial port,
// moves raw bytes, and sends or receives files with XModem (checksum, CRC,
// 1K), YModem, YModem-G, ZModem and Kermit.
//
// The control has no thread of its own. A transfer runs inside the call that
// puts XferStart True and returns when the transfer has ended; meanwhile the
// engine yields to the calling thread's message loop (platform::MessageLoop),
// where the 5000 ms time-out timer fires and tasks posted by other threads
// (an XferStop from a signal handler's thread, say) run. Everything the host
// learns arrives through the seven events of TalvexEvents.
//
// Including this header brings in everything a host needs.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation_error.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/message_loop.h"
#include "platform/property_bag.h"
#include "platform/variant.h"
#include "transfer/protocol_type.h"
#include "transfer/received_file.h"
#include "transfer/shared_state.h"
#include "transfer/transfer_context.h"

namespace talvex {

namespace transfer {
class CommCalls;
}
namespace xymodem {
class XYModem;
}
namespace zmodem {
class ZModem;
}
namespace kermit {
class Kermit;
}

/// Data bits minus 4.
enum DataBitType : int32_t {
  FourBits = 0,
  FiveBits = 1,
  SixBits = 2,
  SevenBits = 3,
  EightBits = 4,
};

/// The driver's parity code.
enum ParityType : int32_t {
  pNone = 0,
  pOdd = 1,
  pEven = 2,
  pMark = 3,
  pSpace = 4,
};

/// The driver's stop-bit code.
enum StopBitType : int32_t {
  OneBit = 0,
  OnePointFiveBits = 1,
  TwoBits = 2,
};

enum FlowControlType : int32_t {
  FlowNone = 0,
  FlowXonXoff = 1,
  FlowHardware = 2,
};

enum ActionType : int32_t {
  FileUpload = 0,
  FileDownload = 1,
};

/// What a download does when the work directory already holds a file of the
/// name it is about to store (see transfer::CollisionPolicy).
using CollisionType = transfer::CollisionPolicy;

/// How a transfer spends the time between pieces of I/O (see
/// transfer::PacingType): kFixed, the start value, or kEventDriven.
using PacingType = transfer::PacingType;

/// Which control characters a Kermit sender prefixes (see
/// transfer::KermitPrefixing): kAll, the start value, or kCautious.
using KermitPrefixing = transfer::KermitPrefixing;

constexpr int16_t kTrue = -1;
constexpr int16_t kFalse = 0;

class TalvexCtrlTestPeer;

// The control hands itself to the engines as their one narrow seat: the
// TransferContext is private, so the host never sees it. Final: a host holds
// and destroys it as it is, never through a base.
class TalvexCtrl final : private transfer::TransferContext {
 public:
  /// Creates the control with its start values, on the machine's clock and
  /// serial devices.
  TalvexCtrl();
  /// Creates the control on another clock or device opener (tests).
  explicit TalvexCtrl(platform::Environment environment);
  /// Cancels any transfer, closes the port and releases the protocol objects.
  ~TalvexCtrl();
  TalvexCtrl(const TalvexCtrl&) = delete;
  TalvexCtrl& operator=(const TalvexCtrl&) = delete;

  /// Connects the event sink (nullptr disconnects). Not owned.
  void Advise(TalvexEvents* sink) { sink_ = sink; }

  // Stored settings: a put stores the value unchanged, a bad value fails
  // where it is used (at port open).
  int32_t get_BaudRate() const { return BaudRate_; }
  void put_BaudRate(int32_t value) { BaudRate_ = value; }
  DataBitType get_DataBits() const { return DataBits_; }
  void put_DataBits(DataBitType value) { DataBits_ = value; }
  ParityType get_Parity() const { return Parity_; }
  void put_Parity(ParityType value) { Parity_ = value; }
  StopBitType get_StopBit() const { return StopBit_; }
  void put_StopBit(StopBitType value) { StopBit_ = value; }
  FlowControlType get_FlowControl() const { return FlowControl_; }
  void put_FlowControl(FlowControlType value) { FlowControl_ = value; }
  uint8_t get_XonChar() const { return XonChar_; }
  void put_XonChar(uint8_t value) { XonChar_ = value; }
  uint8_t get_XoffChar() const { return XoffChar_; }
  void put_XoffChar(uint8_t value) { XoffChar_ = value; }
  int32_t get_InputQ() const { return InputQ_; }
  void put_InputQ(int32_t value) { InputQ_ = value; }
  int32_t get_OutputQ() const { return OutputQ_; }
  void put_OutputQ(int32_t value) { OutputQ_ = value; }
  std::string get_Port() const { return Port_; }
  void put_Port(const std::string& value) { Port_ = value; }
  ActionType get_XferMode() const { return XferMode_; }
  void put_XferMode(ActionType value) { XferMode_ = value; }
  ProtocolType get_XferProtocol() const { return XferProtocol_; }
  void put_XferProtocol(ProtocolType value) { XferProtocol_ = value; }

  // Serial port and raw I/O.

  /// False closes the port. True opens and configures it; a failure is
  /// reported through HasError. Throws AutomationError(kOverflow) when
  /// Parity, StopBit or DataBits + 4 cannot be taken as a byte.
  void put_PortOpen(int16_t value);
  int16_t get_Connected() const { return Connected_; }
  int16_t get_IsConnected() const { return Connected_; }
  /// Received bytes waiting. Throws AutomationError(kOverflow) above 32767.
  int16_t get_AvailDataCount();
  /// Every waiting byte followed by one element 0; a single 0 when nothing
  /// waits or the port is closed. Throws AutomationError(kOverflow) when more
  /// than 32767 bytes wait.
  Variant get_InputData();
  /// Sends the elements of an array but the last. Throws
  /// AutomationError(kTypeMismatch) for a value that is not an array and
  /// kOverflow for an element outside 0..255 or an array over 32768 elements.
  void put_OutputData(const Variant& value);
  /// Sends one byte per character. Throws AutomationError(kOverflow) for a
  /// string of more than 32767 characters.
  void put_OutputStringData(const std::string& value);

  // Transfers.

  /// Only True starts a transfer; the call returns when it has ended.
  void put_XferStart(int16_t value);
  /// Stores the value in the stop flag; non-zero also cancels the transfer.
  void put_XferStop(int16_t value);
  int32_t get_XferCurrFileSize() const { return s_.CurrFileSize; }
  int32_t get_XferCurrBytes() const { return s_.CurrBytes; }
  std::string get_XferCurrFileName() const { return s_.CurrFileName; }
  /// Sets the work directory (one trailing backslash removed) and whether it
  /// can be entered. The process's current directory never changes; a
  /// relative directory is taken relative to it at each use.
  void put_XferWorkDir(const std::string& value);
  std::string get_XferWorkDir() const { return s_.WorkDir; }
  void XferClearAllFiles();
  /// Appends a name (relative to the work directory) to the file list. The
  /// XModem protocols take one file. Throws AutomationError
  /// (kSubscriptOutOfRange) when the list already holds 1001 names.
  void XferAddFile(const std::string& FileName);
  /// The name under which an XModem download is stored.
  void XferSetDstFile(const std::string& FileName);

  // Persistence of the 13 settings.

  void WriteProperties(PropertyBag& bag) const;
  /// Applies the saved values in order through the puts. Throws
  /// AutomationError when a value cannot be converted; values before it stay.
  void ReadProperties(const PropertyBag& bag);

  // Size, held at 300 x 300 twips.
  int32_t get_Width() const { return width_; }
  int32_t get_Height() const { return height_; }
  void Resize(int32_t width, int32_t height);

  // Additions to the automation interface, for C++ hosts. They are not among
  // the 13 saved settings, and their start values keep the behaviour a host
  // of the automation interface relies on.

  /// What a download does when a file of the same name is already there.
  /// Starts as overwrite. Whatever the choice, a file is received into a
  /// temporary file beside its name and takes the name only once it has
  /// been received whole, so a transfer that does not finish never
  /// destroys the file that was there.
  CollisionType get_XferCollision() const { return XferCollision_; }
  void put_XferCollision(CollisionType value) { XferCollision_ = value; }
  /// True keeps a download that did not finish as NAME.part; False (the
  /// start value) removes it.
  int16_t get_XferKeepPartial() const { return XferKeepPartial_; }
  void put_XferKeepPartial(int16_t value) { XferKeepPartial_ = value; }
  /// True sends each file's modification time and mode with its name and
  /// size (YModem, ZModem), and gives a received file the time and the
  /// permission bits its sender announced (only rwx bits, within the
  /// umask). False (the start value) keeps the file information to name
  /// and size, and stores files with the time of their arrival.
  int16_t get_XferFileStamps() const { return XferFileStamps_; }
  void put_XferFileStamps(int16_t value) { XferFileStamps_ = value; }
  /// True lets a ZModem download go on from what an earlier one kept of a
  /// file (its NAME.part, or a NAME shorter than the offer) by asking the
  /// sender for the rest, once a CRC of the kept bytes has been compared
  /// with the sender's (a sender that cannot give one is trusted, and the
  /// host hears so through HasError). False (the start value) receives
  /// every file from its start.
  int16_t get_XferResume() const { return XferResume_; }
  void put_XferResume(int16_t value) { XferResume_ = value; }
  /// True sends Kermit files as text: each LF goes as CR LF, and the type
  /// attribute tells the receiver to store local line ends. False (the
  /// start value) sends them as binary, byte for byte.
  int16_t get_XferKermitText() const { return XferKermitText_; }
  void put_XferKermitText(int16_t value) { XferKermitText_ = value; }
  /// How a transfer paces its I/O. kFixed (the start value) pauses 1 ms
  /// after every piece of port and file I/O and sleeps in fixed steps while
  /// it waits for the line; kEventDriven takes no fixed pause, wakes as soon
  /// as bytes arrive and runs the block checks without a yield per byte. The
  /// host's loop gets its yields either way, so XferStop works at once.
  PacingType get_XferPacing() const { return s_.Pacing; }
  void put_XferPacing(PacingType value) { s_.Pacing = value; }
  /// The data block length of a YModem or YModem-G upload: 128 (the start
  /// value) or 1024. Any other value fails with AutomationError(kOverflow)
  /// and leaves the length as it was. The short last block of a file goes
  /// as 128 bytes either way.
  int16_t get_XferBlockLength() const { return s_.YModemBlockLength; }
  void put_XferBlockLength(int16_t value);
  /// The Kermit sliding window this side offers, in packets: 1 (the start
  /// value) offers none, so every packet waits for its acknowledgement;
  /// 2 to 31 offers a window of that many, used when the peer offers one
  /// too (the smaller of the two). Any other value fails with
  /// AutomationError(kOverflow) and leaves the window as it was.
  int16_t get_XferKermitWindow() const { return s_.KermitWindow; }
  void put_XferKermitWindow(int16_t value);
  /// True (the start value) makes a ZModem download ask the sender to
  /// escape every control character, for a line or a program in between
  /// that acts on them; False asks only for what ZModem always escapes, so
  /// a quarter fewer bytes of random data cross the line.
  int16_t get_XferEscapeControls() const { return s_.ZModemEscapeControls ? kTrue : kFalse; }
  void put_XferEscapeControls(int16_t value) { s_.ZModemEscapeControls = value != kFalse; }
  /// The receive buffer length a ZModem download announces: 8192 (the
  /// start value) makes the sender stop after every 8192 bytes until this
  /// side has acknowledged them, which holds back a sender on a line that
  /// loses bytes when the receiver falls behind; 0 asks for a continuous
  /// stream, which spares the sender a wait for every buffer's worth. Up to
  /// 65535; any other value fails with AutomationError(kOverflow) and
  /// leaves the length as it was.
  int32_t get_XferZModemReceiveBuffer() const { return s_.ZModemReceiveBuffer; }
  void put_XferZModemReceiveBuffer(int32_t value);
  /// The longest data subpacket of a ZModem upload to a receiver that
  /// streams (no buffer limit, full duplex, overlapped I/O): 1024 (the
  /// start value), 2048, 4096 or 8192. The sender starts each file at 1024
  /// and doubles up to this length after stretches without a restart; a
  /// restart brings it back to 1024 or less and halves how far it may grow
  /// again in that file. A receiver with a buffer limit gets 1024 at most.
  /// Any other value fails with AutomationError(kOverflow) and leaves the
  /// length as it was.
  int16_t get_XferZModemSubpacket() const { return s_.ZModemSubpacketLength; }
  void put_XferZModemSubpacket(int16_t value);
  /// Which control characters a Kermit upload prefixes in its data.
  /// kAll (the start value) prefixes every one, for a line or a program in
  /// between that acts on any of them; kCautious prefixes only those a path
  /// is known to act on (NUL, the packet mark, CR and LF, XON and XOFF, DEL
  /// and a few escape and signal characters, with their 8-bit twins, and the
  /// end-of-line the receiver asked for), so random data needs about 12%
  /// fewer bytes. Every Kermit receiver takes the others as they are. On a
  /// line of 7 data bits or with parity the 8-bit prefixing is the same
  /// either way.
  KermitPrefixing get_XferKermitPrefixing() const { return s_.KermitPrefix; }
  void put_XferKermitPrefixing(KermitPrefixing value) { s_.KermitPrefix = value; }
  /// What became of the last file a download opened: the name that holds
  /// it, the old file's backup name, a partial file kept, a skip. Valid
  /// from the FinishFile of that file (or the end of the transfer) on.
  const transfer::StoredFile& get_XferStoredFile() const { return received_.last(); }
  /// The names a download refused under the skip policy, in order.
  const std::vector<std::string>& get_XferSkippedFiles() const { return received_.skipped(); }
  /// Trailing 0x1A bytes the last XModem download removed from its file as
  /// block padding (XModem carries no file length); 0 otherwise.
  int32_t get_XferPaddingTrimmed() const { return s_.PaddingTrimmed; }
  /// True when the last transfer ended because the peer cancelled it (its
  /// cancel sequence, or a Kermit error packet), not by a failure here.
  int16_t get_XferPeerCancelled() const { return s_.PeerCancelled ? kTrue : kFalse; }
  /// The text a Kermit peer gave in its error packet; empty otherwise.
  const std::string& get_XferPeerMessage() const { return s_.PeerMessage; }
  /// The files of an upload that the receiver declined (ZModem's ZSKIP), in
  /// order; each still gets its FinishFile.
  const std::vector<std::string>& get_XferPeerSkipped() const { return s_.PeerSkipped; }
  /// The operating system's reason behind the HasError being raised now
  /// ("permission denied (is your user in the dialout group?)", "no space
  /// left on device", the setting a device refused); empty when the message
  /// has none. Read it inside the HasError handler.
  const std::string& get_ErrorReason() const { return ErrorReason_; }

  // Read-only views for tests and hosts.
  int16_t get_Transferring() const { return Transferring_; }
  int16_t get_WorkDirValid() const { return WorkDirValid_; }

 private:
  friend class TalvexCtrlTestPeer;

  // The engines' context.
  transfer::SharedState& State() override { return s_; }
  transfer::CommCalls& Comm() override { return *comm_; }
  ProtocolType Protocol() const override { return XferProtocol_; }
  void SetProtocol(ProtocolType protocol) override { XferProtocol_ = protocol; }
  bool TimedOut() const override { return TimedOut_ != kFalse; }
  void ClearTimedOut() override { TimedOut_ = kFalse; }
  void EndTransferring() override { Transferring_ = kFalse; }
  transfer::FileAccept OpenReceivedFile(const std::string& name) override;
  transfer::KeptStart FindKeptStart(const std::string& name, int64_t offered) override;
  void ResumeReceivedFile(const transfer::KeptStart& kept) override;
  void KeepReceivedFile() override;
  void DropReceivedFile() override;

  // Events.
  void FireHasError(const std::string& message) override;
  void FireDoInit() override;
  void FireStartFile(const std::string& name) override;
  void FireOneBlockDone() override;
  void FireFinishFile(const std::string& name) override;
  void FireFinishTransfer() override;
  void FireAbortTransfer() override;

  // Port.
  void OpenPort();
  void ClosePort();

  // Transfer control.
  int16_t CheckTransferSetup();
  void RunTransfer();
  void CancelTransfer() override;
  bool StopRequested() override;
  void EndOnError(const std::exception& error) override;
  int16_t CountDataError() override;
  void OnTimerOut();
  // A wait that starts a stopped timer begins a countdown of its own: an
  // expiry that an earlier wait left in TimedOut is not its time-out, and
  // acting on it would resend at once what was just sent. TimeoutGivesUp
  // re-arms without this, so a wait's own expiry stays set for it.
  void StartTimerOut() override {
    if (!TimerOut_.Enabled()) TimedOut_ = kFalse;
    TimerOut_.SetEnabled(true);
  }
  void StopTimerOut() override { TimerOut_.SetEnabled(false); }
  bool TimeoutGivesUp() override;

  // Engines, each in its protocol's folder.
  void XYModemSend();
  void XYModemReceive();
  void ZModemSend();
  void ZModemReceive();
  void KermitSend();
  void KermitReceive();

  // Settings.
  int32_t BaudRate_ = 9600;
  DataBitType DataBits_ = EightBits;
  ParityType Parity_ = pNone;
  StopBitType StopBit_ = OneBit;
  FlowControlType FlowControl_ = FlowNone;
  uint8_t XonChar_ = 17;
  uint8_t XoffChar_ = 19;
  int32_t InputQ_ = 16384;
  int32_t OutputQ_ = 16384;
  std::string Port_ = "COM1";
  ActionType XferMode_ = FileUpload;
  ProtocolType XferProtocol_ = XModemChecksum;

  // Instance state.
  int16_t Connected_ = kFalse;
  int16_t AvailDataCount_ = 0;
  int16_t Transferring_ = kFalse;
  int16_t TimedOut_ = kFalse;
  int16_t WorkDirValid_ = kFalse;
  CollisionType XferCollision_ = CollisionType::kOverwrite;
  int16_t XferKeepPartial_ = kFalse;
  int16_t XferFileStamps_ = kFalse;
  int16_t XferResume_ = kFalse;
  int16_t XferKermitText_ = kFalse;
  std::string ErrorReason_;     // the reason of the HasError being raised
  std::string pending_reason_;  // the reason for the next HasError
  transfer::ReceivedFile received_;
  int32_t width_ = 300;
  int32_t height_ = 300;

  TalvexEvents* sink_ = nullptr;
  transfer::SharedState s_;
  platform::Timer TimerOut_;
  std::unique_ptr<transfer::CommCalls> comm_;
  std::unique_ptr<kermit::Kermit> kermit_;
  std::unique_ptr<zmodem::ZModem> zmodem_;
  std::unique_ptr<xymodem::XYModem> xymodem_;
};

}  // namespace talvex
