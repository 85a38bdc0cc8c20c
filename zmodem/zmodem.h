#pragma once
// ZModem: the frame layer below the ZModem engines and the file information
// that travels after a ZFILE header.
//
// The frame layer takes single bytes off the port through a read-ahead
// buffer of its own, escapes and unescapes with ZDLE, sends and reads hex
// headers, CRC-16 and CRC-32 binary headers and CRC-16 data subpackets, and
// sends the cancel sequence. An engine sets a field (TxHeaderType,
// HeaderBytes, TxFrameEnd, TxDataLen), calls an operation and reads the
// result from a field (RxHeaderType, HeaderBytes, RxDataLen). Nothing read
// off the line is trusted: every index into a buffer is checked.
#include <array>
#include <cstdint>
#include <string>

#include "transfer/comm_calls.h"
#include "transfer/shared_state.h"

namespace talvex::zmodem {

// Characters on the line.
constexpr uint8_t kZPAD = '*';
constexpr uint8_t kZDLE = 24;
constexpr uint8_t kZBIN = 'A';
constexpr uint8_t kZHEX = 'B';
constexpr uint8_t kZBIN32 = 'C';
constexpr uint8_t kZCRCE = 'h';
constexpr uint8_t kZCRCG = 'i';
constexpr uint8_t kZCRCQ = 'j';
constexpr uint8_t kZCRCW = 'k';
constexpr uint8_t kZRUB0 = 'l';
constexpr uint8_t kZRUB1 = 'm';
constexpr uint8_t kXON = 17;
constexpr uint8_t kXOFF = 19;

// Frame types.
constexpr uint8_t kZRQINIT = 0;
constexpr uint8_t kZRINIT = 1;
constexpr uint8_t kZSINIT = 2;
constexpr uint8_t kZACK = 3;
constexpr uint8_t kZFILE = 4;
constexpr uint8_t kZSKIP = 5;
constexpr uint8_t kZNAK = 6;
constexpr uint8_t kZABORT = 7;
constexpr uint8_t kZFIN = 8;
constexpr uint8_t kZRPOS = 9;
constexpr uint8_t kZDATA = 10;
constexpr uint8_t kZEOF = 11;
constexpr uint8_t kZCRC = 13;
constexpr uint8_t kZCHALLENGE = 14;
constexpr uint8_t kZCAN = 16;

// ZRINIT flags (ZF0) and the ZFILE option that replaces an existing file (ZF1).
constexpr uint8_t kCANFDX = 0x01;
constexpr uint8_t kCANOVIO = 0x02;
constexpr uint8_t kCANBRK = 0x04;
constexpr uint8_t kCANFC32 = 0x20;
constexpr uint8_t kESCCTL = 0x40;
constexpr uint8_t kZMCLOB = 4;

// Results of GetZDLE, GetHeader and GetData16 besides data bytes and types.
constexpr int16_t kGotCRCE = 256 + kZCRCE;
constexpr int16_t kGotCRCG = 256 + kZCRCG;
constexpr int16_t kGotCRCQ = 256 + kZCRCQ;
constexpr int16_t kGotCRCW = 256 + kZCRCW;
constexpr int16_t kGotCan = 272;
constexpr int16_t kBadRead = -1;
constexpr int16_t kTimeout = -2;

/// The bit-reversed CRC-32 polynomial of headers, subpackets and ZCRC.
constexpr int32_t kCrc32Polynomial = int32_t(0xEDB88320);

/// Single-byte time-outs in a row (about 100 ms each) that cut off a frame
/// which has begun.
constexpr int kFramePatience = 10;

/// The longest data subpacket accepted: DataBuffer holds it and its frame end.
constexpr int kMaxSubpacket = 8192;

class ZModem {
 public:
  ZModem(transfer::SharedState& state, transfer::CommCalls& comm) : s_(state), comm_(comm) {}

  // --- Port input ---------------------------------------------------------

  /// Reads `count` waiting bytes into PortBuf from `StartPos`, in pieces of
  /// at most 1200 bytes, yielding before and pausing 1 ms after each piece.
  /// Returns the number of bytes read.
  int16_t ZReadPort(int16_t StartPos, int16_t count);
  /// One byte off the line, 0..255, or kTimeout after 101 empty passes of
  /// 1 ms each. XON and XOFF are dropped wherever they arrive.
  int16_t TimeOutRead();
  /// Whether a byte other than XON or XOFF waits, without waiting for one:
  /// the XON after a header must not send a streaming sender into a
  /// header read that waits out its time-out.
  bool InputWaiting();

  // --- Sending --------------------------------------------------------------

  /// Lower-case hex digit of the high and of the low nibble of `b`.
  static uint8_t GetHexHi(uint8_t b);
  static uint8_t GetHexLo(uint8_t b);
  /// Whether data byte `b` must go out escaped; sets LastSent to the byte as
  /// it goes on the line.
  bool EscapeChar(uint8_t b);
  /// Sends DataBuffer[0 .. TxDataLen-1] escaped, in one TxData call when
  /// the escaped bytes fit TxBuffer, in as few as fit otherwise.
  void EscapeBlock();
  /// Sends one byte, escaped when needed (header and CRC bytes).
  void SendByte(uint8_t b);
  /// Sends a hex header of TxHeaderType and HeaderBytes (21 bytes, 20 for
  /// ZACK and ZFIN, which carry no XON).
  void SendHexHeader();
  /// Sends a CRC-16 binary header of TxHeaderType and HeaderBytes.
  void SendBinaryHeader();
  /// The same as a CRC-32 binary header.
  void SendBinaryHeader32();
  /// Sends DataBuffer[0 .. TxDataLen-1] as one subpacket ending in TxFrameEnd.
  void SendData16();
  /// The same with a CRC-32. A CRC-16 subpacket whose frame-end ZDLE is
  /// lost reads as good data together with the next one (the CRC register
  /// is back at its start value after a CRC), so the file would get three
  /// stray bytes; the complemented CRC-32 leaves no such gap.
  void SendData32();
  /// Sends eight ZDLE (CAN) and eight backspaces in one write.
  void SendAbort();

  // --- Header values --------------------------------------------------------

  /// Stores `v` into HeaderBytes, lowest byte first.
  void PutLongIntoHeader(int32_t v);
  /// The position or count in HeaderBytes. Throws TransferError when its
  /// top byte is 128 or more: no file position of ours reaches that far.
  int32_t GetLongFromHeader();

  // --- Reading --------------------------------------------------------------

  /// One decoded value: a data byte 0..255, kGotCRCE..kGotCRCW for a frame
  /// end, kGotCan for five ZDLE in a row, kBadRead for a bad escape,
  /// kTimeout.
  int16_t GetZDLE();
  /// Two hex digits off the line as a byte, or kBadRead for a time-out or a
  /// character that is not a lower- or upper-case hex digit.
  int16_t GetHex();
  /// The rest of a hex, CRC-16 binary or CRC-32 binary header after its
  /// leading characters: the frame type, or kBadRead.
  int16_t GetHexHeader();
  int16_t GetBinaryHeader();
  int16_t GetBinaryHeader32();
  /// Reads one header and leaves its type in RxHeaderType: the frame type,
  /// or kBadRead (garbage, a bad CRC, a time-out). Five ZDLE in a row taken
  /// by consecutive calls in place of a header give kZCAN.
  int16_t GetHeader();
  /// Reads one data subpacket into DataBuffer (RxDataLen bytes): kGotCRCE ..
  /// kGotCRCW when its CRC is good, kZCAN for a cancel, kTimeout, or
  /// kBadRead (bad CRC, bad escape, more than 8192 bytes, StopFlag set).
  /// Sets RxMaybeJoined.
  int16_t GetData16();
  /// The same for a subpacket with a CRC-32.
  int16_t GetData32();
  /// A subpacket with the CRC that the last header announced: CRC-32 after
  /// a CRC-32 binary header, CRC-16 after any other.
  int16_t GetData() { return RxCrc32 ? GetData32() : GetData16(); }

  // --- File information -----------------------------------------------------

  /// Opens FileList[FileIndexVal] for reading and builds its information
  /// (lower-case name, 0, decimal size, 0) in DataBuffer, TxDataLen bytes.
  /// Sets InfoFileSize and the progress fields. False when it cannot be opened.
  bool CreateFileInfo(int16_t FileIndexVal);
  /// Parses the information in DataBuffer[0 .. RxDataLen]: AnnouncedName
  /// gets the name as sent, WorkFileName and CurrFileName the name it may be
  /// stored under (transfer::StoredName), InfoFileSize and CurrFileSize the size.
  /// Throws TransferError when the size does not fit 32 bits.
  void GetFileInfo();
  /// The CRC-32 (complemented, as ZCRC carries it) of the first `length`
  /// bytes of `file`, or of all of it when it is shorter; read through
  /// DataBuffer from the file's start. Leaves the file's position anywhere.
  uint32_t FileCrc32(platform::File& file, int64_t length);
  /// Puts a 32-bit value with every bit significant (a CRC) into
  /// HeaderBytes, and reads one back.
  void PutCrcIntoHeader(uint32_t crc);
  uint32_t GetCrcFromHeader() const;

  /// Writes DataBuffer[0 .. RxDataLen-1] to FileHandle.
  void SaveToFile();

  int16_t PortBufLen = 0;
  int16_t PortBufIndex = 0;
  std::array<uint8_t, 16385> PortBuf{};

  std::array<uint8_t, 5> HeaderBytes{};
  uint8_t TxHeaderType = 0;
  int16_t RxHeaderType = kBadRead;
  uint8_t TxFrameEnd = kZCRCG;
  uint8_t LastSent = 0;
  bool EscapeCtl = false;
  std::string AnnouncedName;
  /// What the last GetHeader saw where a header should start: a quiet line
  /// (no byte within a single-byte time-out), or the end of a window
  /// (ZDLE ZCRCW) of data it was not reading, after which the sender waits
  /// for an answer.
  bool LineQuiet = false;
  bool PassedWindowEnd = false;
  /// Whether the last header read was a CRC-32 binary header, so that the
  /// subpackets after it carry CRC-32s.
  bool RxCrc32 = false;
  /// Whether the last CRC-16 subpacket read may be two run together: a
  /// frame-end code and the two bytes after it inside its data bring the
  /// CRC register back to 0, as the end and CRC of a subpacket whose ZDLE
  /// was lost on the line do. Its good CRC then proves nothing, and its data
  /// may hold three stray bytes.
  bool RxMaybeJoined = false;
  /// The size the last file information announced, or -1 when it gave none.
  int32_t AnnouncedSize = -1;

 private:
  /// Escapes DataBuffer[0 .. TxDataLen-1] into TxBuffer from index 0 and
  /// returns the length of the escaped run; whatever would leave less than
  /// kSubpacketEndRoom bytes free behind it has gone out already.
  int EscapeData();
  /// Whether `b`, which follows `last` on the line, must go out escaped.
  bool MustEscape(uint8_t b, uint8_t last) const {
    if ((b & 0x60) != 0) return false;  // three bytes in four: never escaped
    switch (b) {
      case 16:
      case 17:
      case 19:
      case 144:
      case 145:
      case 147:
      case kZDLE:
        return true;
      default:
        // A receiver that asked for ESCCTL drops every unescaped control
        // character as line noise, in data as in headers. A CR after "@"
        // is escaped so that a Telnet link cannot take "@CR" for a command.
        return EscapeCtl || ((b & 0x7F) == 13 && (last & 0x7F) == '@');
    }
  }
  /// TxBuffer bytes a subpacket's end takes: ZDLE, the frame end, a CRC-32
  /// with each byte escaped and an XON.
  static constexpr int kSubpacketEndRoom = 11;
  int16_t GetHeaderBody();
  int16_t GetDataBody(bool crc32);
  void SendData(bool crc32);
  void SendBinary(uint8_t kind);
  /// A byte inside a frame that has begun: a line that pauses for a few
  /// single-byte time-outs (a loaded machine, a USB adapter, a network
  /// serial server) has not cut the frame, and a subpacket given up for such
  /// a pause costs a restart.
  int16_t ReadInFrame();
  class Patience {
   public:
    explicit Patience(ZModem* z) : z_(z) { z_->patience_ = kFramePatience; }
    ~Patience() { z_->patience_ = 1; }
    Patience(const Patience&) = delete;
    Patience& operator=(const Patience&) = delete;

   private:
    ZModem* z_;
  };
  /// Reads the type and four values of a binary header into RxHeaderType,
  /// HeaderBytes and DataBuffer[0..4]; false on a value outside 0..255.
  bool GetBinaryFields();
  void StoreHeaderField(int index, uint8_t value);

  transfer::SharedState& s_;
  transfer::CommCalls& comm_;
  int cancel_run_ = 0;  // ZDLE bytes in a row taken where a header should start
  int patience_ = 1;    // single-byte time-outs that end a read inside a frame
};

}  // namespace talvex::zmodem
