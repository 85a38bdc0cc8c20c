#pragma once
// A serial device behind the calls the control is written against: open,
// SetupComm, GetCommState/SetCommState with a device control block,
// SetCommTimeouts, SetCommMask, PurgeComm, ClearCommError, ReadFile,
// WriteFile and CloseHandle. The termios mapping lives in posix_serial.cpp;
// tests put a scripted peer behind the same interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace talvex::platform {

/// Device control block: the line settings as the control hands them over.
struct DCB {
  uint32_t BaudRate = 9600;
  uint32_t Flags = 1;  // fBinary
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 8;
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  uint8_t XonChar = 17;
  uint8_t XoffChar = 19;
};

// Bits of DCB::Flags.
constexpr uint32_t kDcbBinary = 0x0001;
constexpr uint32_t kDcbOutxCtsFlow = 0x0004;
constexpr uint32_t kDcbOutX = 0x0100;
constexpr uint32_t kDcbInX = 0x0200;
constexpr uint32_t kDcbRtsControlMask = 0x3000;
constexpr uint32_t kDcbRtsHandshake = 0x2000;

struct CommTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};

struct ComStat {
  uint32_t cbInQue = 0;   // bytes waiting in the receive queue
  uint32_t cbOutQue = 0;  // bytes not yet sent
};

constexpr uint32_t kPurgeTxAbort = 0x0001;
constexpr uint32_t kPurgeRxAbort = 0x0002;
constexpr uint32_t kPurgeTxClear = 0x0004;
constexpr uint32_t kPurgeRxClear = 0x0008;

/// An open serial device. Destroying it closes it (CloseHandle).
/// Every call returns false on failure, as the driver calls it stands for.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual bool SetupComm(uint32_t in_queue, uint32_t out_queue) = 0;
  virtual bool GetCommState(DCB& dcb) = 0;
  virtual bool SetCommState(const DCB& dcb) = 0;
  virtual bool SetCommTimeouts(const CommTimeouts& timeouts) = 0;
  virtual bool SetCommMask(uint32_t mask) = 0;
  virtual bool PurgeComm(uint32_t flags) = 0;
  /// Reports and clears the error flags, and tells how many bytes wait.
  virtual bool ClearCommError(uint32_t* errors, ComStat* stat) = 0;
  /// Reads up to `length` bytes, bounded by the time-outs set.
  virtual bool ReadFile(uint8_t* buffer, uint32_t length, uint32_t* read) = 0;
  /// Writes `length` bytes, bounded by the time-outs set.
  virtual bool WriteFile(const uint8_t* buffer, uint32_t length, uint32_t* written) = 0;

  /// How many received bytes wait, answered at once: unlike ClearCommError
  /// it never waits for a byte. False when the driver call fails.
  virtual bool InputQueued(uint32_t* count) {
    ComStat stat;
    uint32_t errors = 0;
    const bool ok = ClearCommError(&errors, &stat);
    *count = stat.cbInQue;
    return ok;
  }
  /// Waits until received bytes are waiting, `wake_fd` (when not -1) polls
  /// readable, or `ms` milliseconds have passed, whichever comes first.
  /// False when the device cannot wait this way (the caller then sleeps for
  /// `ms`), true otherwise.
  virtual bool WaitForInput(uint32_t /*ms*/, int /*wake_fd*/) { return false; }

  /// The setting the driver refused at the last failed SetCommState, in a
  /// user's words ("parity even", "7 data bits"); empty when there is none.
  virtual std::string RefusedSetting() const { return {}; }
  /// Why the line went away (the device hung up or was removed, the far end
  /// of a pipe closed); empty while it is there. Once set it stays set: a
  /// line that went away does not come back on the same handle.
  virtual std::string LineLost() const { return {}; }
};

/// Opens a device exclusively by its Windows-style path, "\\.\" + port name:
/// a port name that starts with "/" is a device path (/dev/ttyUSB0, a pty),
/// "COMn" is /dev/ttyS(n-1). Anything else fails like a missing device.
/// Returns nullptr when the device cannot be opened, with errno telling why.
using DeviceOpener = std::function<std::unique_ptr<SerialDevice>(const std::string& device_path)>;

std::unique_ptr<SerialDevice> OpenPosixSerial(const std::string& device_path);

/// The line a caller has already connected to standard input and output: a
/// terminal emulator's transfer command, a pipe, a socket. Nothing is opened
/// or closed, and the line's settings (rate, character size, parity, flow
/// control) stay as the caller set them: SetCommState takes nothing. A
/// terminal only loses, for as long as the device lives, the line editing,
/// echo and character translation that would corrupt binary data, and gets
/// its settings back exactly as they were when the device goes away.
/// Returns nullptr with `error` set when standard input or output is closed
/// or a regular file.
std::unique_ptr<SerialDevice> OpenStdioLine(std::string* error);

/// Puts back the settings of every terminal a device of this process
/// changed, as they were found, for a process about to end without closing
/// its devices (a second Ctrl-C). Settings changes on any thread block from
/// then on, so none lands between this and the end of the process. Call it
/// only right before _exit.
void RestorePortsForExit();

/// The same for any two descriptors the caller holds open (a pyserial port's,
/// a socket's, twice the same one): read from `in_fd`, write to `out_fd`,
/// neither closed by the device. `name` stands for the line in messages.
std::unique_ptr<SerialDevice> OpenFdLine(int in_fd, int out_fd, const std::string& name, std::string* error);

/// Maps "\\.\" + port name to the device path to open; empty when the name
/// names no device this platform knows.
std::string DevicePathFor(const std::string& device_path);

}  // namespace talvex::platform
