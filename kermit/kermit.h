#pragma once
// Kermit: everything the two Kermit engines need below their state machines.
//
// The packet layer (character transforms, block checks, building and reading
// packets through a read-ahead buffer, the abort packet), the Send-Init
// negotiation, and the encoding of file data and file names. The negotiated
// parameters, the sequence number, the packet results and the file buffer
// live here, so the control holds nothing of Kermit but this object.
//
// Packets on the line: MARK (Control-A), LEN, SEQ, TYPE, DATA, CHECK, EOL.
// A packet whose LEN would pass 93 goes out in the extended form: LEN is a
// space and LENX1, LENX2 (data plus check characters, base 95) and HCHECK
// (a type-1 check over LEN..LENX2) follow TYPE. The block check covers every
// character from LEN to the end of the data as it stands on the line: a
// 6-bit sum (type 1), a 12-bit sum (type 2) or a 16-bit CRC (type 3). The
// Send-Init and its answer always use type 1; after them both ends use the
// type both asked for, else type 1. This system asks for type 3.
#include <array>
#include <cstdint>
#include <exception>
#include <string>

#include "transfer/comm_calls.h"
#include "transfer/shared_state.h"

namespace talvex::kermit {

constexpr uint8_t kMark = 1;
// The code ReadPacket leaves in RxType when no valid packet was read.
constexpr int16_t kNoPacket = 'Q';
// Largest data field a received packet may announce: DataBuffer ends at 8192
// and the data of an extended packet starts at 7, with a 0 stored behind it.
constexpr int kMaxDataField = 8192 - 7;
// Bytes of FileBuf and the chunk in which the sender reads its file.
constexpr int kFileBufSize = 4097;
constexpr int kFileChunk = 4096;
// The receiver writes FileBuf out before it would pass this many bytes.
constexpr int kFileBufFlush = 4000;
// Longest extended packet either end agrees to, as long as C-Kermit's. A
// packet that long is seldom whole on a noisy line, and one that has gone
// out must go again as it was. So the sender starts at kStartPacket,
// shortens its packets after a retransmission (not below kMinAdaptedPacket)
// and doubles them after kCleanRunToGrow first-time acknowledgements.
constexpr int16_t kMaxLongPacket = 3999;
constexpr int16_t kStartPacket = 1024;
constexpr int16_t kMinAdaptedPacket = 94;
constexpr int kCleanRunToGrow = 8;
// Capability bits of the CAPAS field.
constexpr int kCapaContinued = 1;
constexpr int kCapaLongPackets = 2;
constexpr int kCapaWindows = 4;
constexpr int kCapaAttributes = 8;
constexpr int16_t kMaxWindow = transfer::kMaxKermitWindow;
// Init fields this system means, MAXL through MAXLX2.
constexpr int16_t kInitFields = 13;

/// What an attribute ("A") packet says of the file announced before it.
/// Tags this system does not use are passed over.
struct FileAttributes {
  std::optional<int64_t> size;   // exact length in bytes, else the length in K
  std::optional<int64_t> mtime;  // the sender's modification time (its local time), seconds since 1970
  std::optional<bool> text;      // the file travels as text (CRLF line ends) or binary
  char disposition = 0;          // what the receiver is asked to do with it; 0: store it
  bool operator==(const FileAttributes&) const = default;
};

/// Which end of the Send-Init exchange a negotiation runs on.
enum class Side { kSender, kReceiver };

class Kermit {
 public:
  /// Starts with this system's preferences, so that an abort packet sent
  /// before any transfer is a well-formed packet.
  Kermit(transfer::SharedState& state, transfer::CommCalls& comm) : s_(state), comm_(comm) { LocalPrefs(); }

  // Character transforms.
  static int16_t ToChar(uint8_t ch) { return int16_t(ch + 32); }
  static int16_t UnChar(uint8_t ch) { return int16_t(ch - 32); }
  static int16_t Ctrl(uint8_t ch) { return int16_t(ch ^ 64); }

  // Packet layer.

  /// SEQ and TYPE plus the check characters of CheckType: 3, 4 or 5.
  int16_t GetCheckLen() const;
  static int16_t CheckLenOf(uint8_t check_type);
  /// Adds `b` to CheckSum (the sum of types 1 and 2) and to Crc (type 3).
  void UpdateCheck(uint8_t b);
  /// One byte of the type-3 check: the CRC-16 of the bytes from LEN to the
  /// end of the data as they stand on the line.
  static uint16_t CrcStep(uint16_t crc, uint8_t b);
  /// Padding, then one packet of `DataLen` characters from DataBuffer[0] in
  /// a single write. Sets CheckSum and TxDataLen (MARK through EOL).
  void SendPacket(uint8_t PacketType, int16_t PacketNo, int16_t DataLen);
  /// Reads one packet into DataBuffer. RxType names its type only when a
  /// whole packet with a correct check arrived; otherwise it is "Q". Sets
  /// RxSeq, PacketDataLen, RxDataLen (the state's), DataStart and Damaged.
  /// Returns without a packet once the time-out timer expires (TimeoutCount
  /// grows), however many bytes keep arriving.
  bool ReadPacket();
  /// One byte from the read-ahead into RxBuffer[0]; false after about
  /// 0.1 s without one.
  bool GetChar();
  /// Reads `count` waiting bytes into PortBuf from `StartPos`.
  int16_t KReadPort(int16_t StartPos, int16_t count);
  /// Sends the "E" packet with SeqNo and waits for nothing. It carries
  /// AbortReason (then cleared), or "Cancelled" when that is empty.
  void SendAbort();
  /// AbortReason for a failure of our own: a TransferError's sentence with
  /// the operating system's reason; nothing for any other error.
  void SetAbortReason(const std::exception& error);
  /// The HasError sentence for an "E" packet just read from the `peer`
  /// ("sender" or "receiver"), with the peer's own text.
  std::string PeerEnded(const std::string& peer) const;
  /// Takes the packet just read as the peer's error packet: notes that the
  /// peer gave up, with the printable text it gave.
  void TakePeerError();

  // Negotiation.

  /// This system's preferences into the parameter members.
  void LocalPrefs();
  /// Writes the first `count` init fields (at most 13) into DataBuffer.
  void PrepInitPara(int16_t count);
  /// Reads the peer's init field (PacketDataLen characters from DataStart)
  /// into the parameter members. Fields that are missing or not characters
  /// take the protocol's defaults.
  void GetInitPara();
  /// Settles prefixes, block check and capabilities after GetInitPara.
  void NegoPara(Side side);

  // Data and file information.

  /// Opens FileList[FileIndexVal] and puts its name field into DataBuffer
  /// (length in TxDataLen). False when it cannot be opened.
  bool CreateFileInfo(int16_t FileIndexVal);
  /// Builds one data field in DataBuffer: EncodedLen characters for
  /// RawCount file bytes; EndOfFile once the file is exhausted.
  void ReadData();
  int16_t KReadFile(int16_t StartPos, int16_t count);
  /// The name in the "F" packet last read, the whole field, into
  /// WorkFileName, cleaned and with an upper-case name in lower case;
  /// InfoFileSize 0. The name as announced stays in AnnouncedName.
  void GetFileInfo();
  /// Decodes the packet last read into the file and CurrBytes; returns the
  /// bytes written.
  int32_t SaveData();
  void KWriteFile(int16_t StartPos, int16_t count);
  /// The data field of the packet last read, decoded.
  std::string DecodeField() const;
  /// The same as one line of text: control characters as spaces, trimmed.
  std::string DecodeText() const;
  /// One character of a data field encoded at DataBuffer[*length]: the
  /// prefixes the negotiation agreed, no repeat count.
  void PutEncoded(uint8_t b, int16_t* length);
  /// The control character `low` (seven bits) goes with the control prefix
  /// under the prefixing chosen (always, with KermitPrefixing::kAll).
  bool PrefixesControl(uint8_t low) const;

  /// A name in upper case alone in lower case; any other name unchanged.
  static std::string LowerIfAllUpper(std::string name);

  /// The attribute packet last read (PacketDataLen characters from
  /// DataStart): tag, ToChar(length), value, repeated. A value that runs past
  /// the field or does not parse leaves its attribute unknown.
  FileAttributes GetAttributes() const;
  /// Puts the attribute field of the file being sent into DataBuffer and
  /// returns its length: its type, exact and K lengths, and (with `stamp`'s
  /// time known) its modification date. Values are plain characters, never
  /// prefixed.
  int16_t PrepAttributes(int64_t size, const platform::FileStamp& stamp, bool text) const;
  /// "yyyymmdd hh:mm:ss" in the local time of `mtime`, and back; nullopt for
  /// a text that is no such date (a date alone, "yyyymmdd", is midnight).
  static std::string DateText(int64_t mtime);
  static std::optional<int64_t> ParseDateText(const std::string& text);
  /// The receiver has taken the last data of a text file: a CR it held back
  /// (in case an LF followed in the next packet) goes into the file.
  void FinishText();

  /// Packets in flight at once: the agreed window, 1 without one.
  int16_t Window() const { return WindowSize > 1 ? WindowSize : 1; }
  /// Largest data field the sender puts in one packet: as much as the
  /// agreed length holds, or SendLength when that is shorter.
  int16_t DataFieldLimit() const;
  /// The sender's packet length follows the line: a packet that had to be
  /// sent again halves the length of the packets built after it, and a run
  /// of packets acknowledged at the first try doubles it back.
  void PacketRetried();
  void PacketAckedFirstTime();

  // Read-ahead of the port.
  int16_t PortBufLen = 0;
  int16_t PortBufIndex = 0;
  std::array<uint8_t, 4097> PortBuf{};
  std::array<uint8_t, kFileBufSize> FileBuf{};

  // Parameters.
  int16_t MaxLen = 0;
  int16_t TimeoutSecs = 0;
  int16_t PadCount = 0;
  uint8_t PadChar = 0;
  uint8_t EolChar = 0;
  uint8_t CtlPrefix = 0;
  uint8_t BinPrefix = 0;
  uint8_t CheckType = 0;
  uint8_t RepPrefix = 0;
  uint8_t Capas = 0;
  int16_t WindowSize = 0;
  int16_t MaxLenX = 0;
  /// Longest packet the sender builds now; 0: the agreed length.
  /// LocalPrefs sets kStartPacket.
  int16_t SendLength = 0;
  int CleanRun = 0;
  int16_t RepeatOn = transfer::kFalse;
  int16_t EightBitOn = transfer::kFalse;
  int16_t DataStart = 4;

  // Packet results and the engines' sequence number.
  int32_t CheckSum = 0;
  uint16_t Crc = 0;
  int16_t RxType = kNoPacket;
  int16_t RxSeq = 0;
  int16_t PacketDataLen = 0;
  int16_t SeqNo = 0;
  /// The last ReadPacket found a packet start but a wrong check or header.
  bool Damaged = false;
  std::string AnnouncedName;
  /// The text of the next abort packet, when it ends a failure of our own
  /// rather than a stop.
  std::string AbortReason;
  /// The file being sent or received travels as text: the sender turns each
  /// LF into CR LF, the receiver each CR LF back into LF.
  bool TextFile = false;

  // Sender's file position.
  int16_t FileBufIndex = 0;
  int32_t FileBufLen = 0;
  int16_t EndOfFile = transfer::kFalse;
  int16_t EncodedLen = 0;
  int16_t RawCount = 0;

 private:
  /// Starts the check of one packet of `packet_type`.
  void StartCheck(uint8_t packet_type);
  /// Appends the check characters of the packet in TxBuffer[0..TxDataLen).
  void AppendCheck();
  enum class Read { kOk, kRestart, kFail };
  Read ReadHeaderAndData();
  bool ReadCheck();
  /// Takes one header or data character; kRestart on a MARK.
  Read Take(uint8_t* ch);
  /// Decodes the unit of the received field at DataBuffer[*i] (before
  /// `end`): its byte and repeat count; *i moves past it.
  void DecodeUnit(int* i, int end, uint8_t* byte, int* count) const;

  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
  bool held_cr_ = false;        // receiving text: a CR whose next character is still to come
  uint8_t packet_check_ = '1';  // the check type of the packet being built or read
};

}  // namespace talvex::kermit
