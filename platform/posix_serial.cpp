// The serial device calls on a POSIX terminal: the line settings map to
// termios, the driver's time-outs to poll(), and the receive count to FIONREAD.
//
// The descriptor stays non-blocking; every wait is an explicit poll with the
// time left, so no call can block past its time-outs. A line whose other end
// went away (a pty whose master closed, a USB adapter pulled out, a pipe or
// socket closed by its writer) answers EIO, end of file or POLLHUP; the
// device then remembers that the line is lost, and the calls come back empty
// after a short pause, so that the engines' polling loops neither spin nor
// hang while the transfer core ends the transfer.
//
// A port is handed back as it was found: the line settings seen at open are
// put back when the device is closed, whatever happened in between, and by
// RestorePortsForExit when the process ends without closing it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/linux_termios2.h"
#include "platform/posix_call.h"
#include "platform/serial_device.h"

namespace talvex::platform {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
constexpr uint32_t kDcbParity = 0x0002;  // fParity: check parity on input
// How long an empty ClearCommError waits for a byte before it answers 0.
constexpr int64_t kEmptyQueueWaitUs = 1000;
// Closing waits for queued output while it moves, within these bounds.
constexpr int64_t kCloseStallUs = 200'000;
constexpr int64_t kCloseDrainLimitUs = 5'000'000;

struct RateCode {
  uint32_t rate;
  speed_t code;
};

constexpr RateCode kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> StandardRateCode(uint32_t rate) {
  for (const auto& entry : kStandardRates) {
    if (entry.rate == rate) return entry.code;
  }
  return std::nullopt;
}

uint32_t RateOfCode(speed_t code) {
  for (const auto& entry : kStandardRates) {
    if (entry.code == code) return entry.rate;
  }
  return 0;
}

int64_t NowUs() { return SystemClock::Instance().NowUs(); }

// The pause after a dead line answered, so that callers polling it do not spin.
void PauseAfterHangUp() { SystemClock::Instance().Sleep(1); }

// Raw: bytes pass unchanged both ways, nothing is echoed, no character
// raises a signal, ends a line or holds the flow; reads never block.
void MakeRaw(termios& tio) {
  tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY |
                           INPCK | IMAXBEL);
  tio.c_oflag &= ~tcflag_t(OPOST);
  tio.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~tcflag_t(CRTSCTS);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

// What the device is, beyond its descriptors.
struct LineKind {
  std::string name;         // for messages: the device path, or "standard input"
  bool fixed_line = false;  // the caller's line: SetCommState takes nothing
  bool terminal = false;    // a tty, which has line settings and queues
};

// A terminal's settings as found, put back when the device goes away.
struct SavedTerminal {
  int fd = -1;
  std::vector<uint8_t> settings;
};

// Every terminal whose settings were saved and not yet put back, with its
// owner. Each change to a terminal's settings is made under the same lock, so
// that once RestorePortsForExit holds it no thread can change a line again.
struct SavedSettings {
  std::mutex mutex;
  std::vector<std::pair<const void*, SavedTerminal>> saved;
};

SavedSettings& Saved() {
  // Never destroyed: a process ending at once still finds it whole.
  static auto* saved = new SavedSettings;
  return *saved;
}

class PosixSerial final : public SerialDevice {
 public:
  /// `owned` is closed with the device (may be empty); `in` and `out` are
  /// the descriptors read and written, non-blocking from here on.
  PosixSerial(UniqueFd owned, int in, int out, LineKind kind)
      : owned_(std::move(owned)), in_(in), out_(out), kind_(std::move(kind)) {
    for (int fd : {in_, out_}) {
      if (fd == out_ && out_ == in_) break;
      const int flags = RetryOnEintr([&] { return ::fcntl(fd, F_GETFL); });
      saved_flags_.push_back({fd, flags});
      if (flags >= 0 && !(flags & O_NONBLOCK)) RetryOnEintr([&] { return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK); });
    }
  }

  /// Remembers a terminal's settings before anything changes them.
  void SaveTerminal(int fd) {
    SavedTerminal saved{fd, {}};
    std::lock_guard lock(Saved().mutex);
    if (SaveLineSettings(fd, &saved.settings)) Saved().saved.emplace_back(this, std::move(saved));
  }

  ~PosixSerial() override {
    // close() waits for the output queue to drain, for up to 30 seconds on a
    // serial driver. Let a flowing line send its last bytes (a final reply),
    // but drop what a line held by XOFF or CTS does not take, so that closing
    // never hangs. Only a stalled queue is flushed: on a pty the flush would
    // discard bytes already written and waiting for the other side to read.
    const int64_t start_us = NowUs();
    int64_t progress_us = start_us;
    int last = -1;
    int queued = 0;
    while (kind_.terminal && RetryOnEintr([&] { return ::ioctl(out_, TIOCOUTQ, &queued); }) == 0 && queued > 0) {
      const int64_t now_us = NowUs();
      if (last < 0 || queued < last) {
        last = queued;
        progress_us = now_us;
      }
      if (now_us - progress_us > kCloseStallUs || now_us - start_us > kCloseDrainLimitUs) {
        RetryOnEintr([&] { return ::tcflush(out_, TCOFLUSH); });
        break;
      }
      SystemClock::Instance().Sleep(1);
    }
    // The port goes back as it was found: a later program, or the caller's
    // terminal, sees its own rate, framing and modes again.
    {
      std::lock_guard lock(Saved().mutex);
      auto& all = Saved().saved;
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->first == this) RestoreLineSettings(it->second.fd, it->second.settings);
      }
      all.erase(std::remove_if(all.begin(), all.end(), [this](const auto& entry) { return entry.first == this; }),
                all.end());
    }
    for (const auto& [fd, flags] : saved_flags_) {
      // Captured by copy: clang 14 cannot capture a structured binding.
      if (flags >= 0) RetryOnEintr([fd = fd, flags = flags] { return ::fcntl(fd, F_SETFL, flags); });
    }
  }

  bool SetupComm(uint32_t in_queue, uint32_t out_queue) override {
    // The kernel sizes a tty's queues itself; the sizes are only kept.
    in_queue_ = in_queue;
    out_queue_ = out_queue;
    return true;
  }

  bool GetCommState(DCB& dcb) override {
    if (!kind_.terminal) return true;  // a pipe or socket has no line settings to report
    termios tio{};
    if (RetryOnEintr([&] { return ::tcgetattr(in_, &tio); }) != 0) return false;
    uint32_t rate = 0;
    if (!GetLineRate(in_, &rate)) rate = RateOfCode(::cfgetospeed(&tio));
    dcb.BaudRate = rate;
    dcb.Flags = kDcbBinary;
    if (tio.c_iflag & IXON) dcb.Flags |= kDcbOutX;
    if (tio.c_iflag & IXOFF) dcb.Flags |= kDcbInX;
    if (tio.c_cflag & CRTSCTS) dcb.Flags |= kDcbOutxCtsFlow | kDcbRtsHandshake;
    if ((tio.c_cflag & PARENB) && (tio.c_iflag & INPCK)) dcb.Flags |= kDcbParity;
    dcb.XonLim = xon_lim_;
    dcb.XoffLim = xoff_lim_;
    switch (tio.c_cflag & CSIZE) {
      case CS5:
        dcb.ByteSize = 5;
        break;
      case CS6:
        dcb.ByteSize = 6;
        break;
      case CS7:
        dcb.ByteSize = 7;
        break;
      default:
        dcb.ByteSize = 8;
        break;
    }
    if (!(tio.c_cflag & PARENB)) {
      dcb.Parity = 0;
    } else if (tio.c_cflag & CMSPAR) {
      dcb.Parity = (tio.c_cflag & PARODD) ? 3 : 4;  // the parity bit is always 1 (mark) or 0 (space)
    } else {
      dcb.Parity = (tio.c_cflag & PARODD) ? 1 : 2;
    }
    if (tio.c_cflag & CSTOPB) {
      dcb.StopBits = dcb.ByteSize == 5 ? 1 : 2;  // with 5 data bits the UART sends 1.5
    } else {
      dcb.StopBits = 0;
    }
    dcb.XonChar = tio.c_cc[VSTART];
    dcb.XoffChar = tio.c_cc[VSTOP];
    return true;
  }

  bool SetCommState(const DCB& dcb) override {
    refused_.clear();
    if (kind_.fixed_line) {
      // The caller set this line up; the control's settings are not ours to
      // put on it.
      xon_lim_ = dcb.XonLim;
      xoff_lim_ = dcb.XoffLim;
      return true;
    }
    termios before{};
    uint32_t before_rate = 0;
    if (RetryOnEintr([&] { return ::tcgetattr(in_, &before); }) != 0) return false;
    if (!GetLineRate(in_, &before_rate)) before_rate = RateOfCode(::cfgetospeed(&before));

    termios want = before;
    refused_ = UnsupportedSetting(dcb);
    if (!refused_.empty() || !DcbToTermios(dcb, want)) return false;
    if (!Apply(want, dcb.BaudRate) || !Took(want, dcb.BaudRate, &refused_, dcb)) {
      if (refused_.empty()) refused_ = std::to_string(dcb.BaudRate) + " baud";
      // Leave the line as it was, as a driver that refuses a setting does.
      Apply(before, before_rate);
      return false;
    }
    xon_lim_ = dcb.XonLim;
    xoff_lim_ = dcb.XoffLim;
    return true;
  }

  bool SetCommTimeouts(const CommTimeouts& timeouts) override {
    timeouts_ = timeouts;
    return true;
  }

  bool SetCommMask(uint32_t mask) override {
    // Nothing waits for port events; the mask is only kept.
    mask_ = mask;
    return true;
  }

  bool PurgeComm(uint32_t flags) override {
    const bool rx = flags & (kPurgeRxAbort | kPurgeRxClear);
    const bool tx = flags & (kPurgeTxAbort | kPurgeTxClear);
    if (!rx && !tx) return true;
    if (!kind_.terminal) {
      // A pipe or socket has no driver queue to flush; what waits to be read
      // is read and dropped.
      int waiting = 0;
      uint8_t sink[512];
      while (rx && BytesWaiting(&waiting) && waiting > 0) {
        if (RetryOnEintr([&] { return ::read(in_, sink, sizeof sink); }) <= 0) break;
      }
      return true;
    }
    // With standard input and output as the line, each queue is flushed on
    // its own descriptor.
    bool ok = true;
    if (rx) ok = RetryOnEintr([&] { return ::tcflush(in_, TCIFLUSH); }) == 0;
    if (tx) ok = RetryOnEintr([&] { return ::tcflush(out_, TCOFLUSH); }) == 0 && ok;
    return ok;
  }

  bool ClearCommError(uint32_t* errors, ComStat* stat) override {
    if (errors) *errors = 0;
    if (stat) *stat = ComStat{};
    int waiting = 0;
    if (!BytesWaiting(&waiting)) return false;
    if (waiting == 0) {
      // The engines ask in tight loops; waiting a moment here for the next
      // byte keeps a waiting transfer off the CPU and costs no latency, since
      // poll returns as soon as a byte arrives.
      const short events = Poll(in_, POLLIN, kEmptyQueueWaitUs);
      if ((events & POLLIN) && !BytesWaiting(&waiting)) return false;
      if (waiting == 0 && (events & kGoneEvents)) {
        Lost(events & POLLERR ? "the device reported an error" : "it hung up");
        return false;
      }
    }
    int outgoing = 0;
    if (!kind_.terminal || RetryOnEintr([&] { return ::ioctl(out_, TIOCOUTQ, &outgoing); }) != 0) outgoing = 0;
    if (stat) {
      stat->cbInQue = uint32_t(std::max(waiting, 0));
      stat->cbOutQue = uint32_t(std::max(outgoing, 0));
    }
    return true;
  }

  bool InputQueued(uint32_t* count) override {
    int waiting = 0;
    const bool ok = BytesWaiting(&waiting);
    *count = uint32_t(std::max(waiting, 0));
    return ok;
  }

  bool WaitForInput(uint32_t ms, int wake_fd) override {
    if (!lost_.empty()) return false;
    // Bytes already waiting poll as ready at once.
    const short events = Poll(in_, POLLIN, int64_t(ms) * 1000, wake_fd);
    if (!(events & (kGoneEvents | POLLNVAL))) return true;
    int waiting = 0;
    if (!BytesWaiting(&waiting)) return false;
    if (waiting > 0) return true;
    // A line that hung up polls as ready at once: the loss is noted as the
    // count of waiting bytes notes it, and the caller's own sleep keeps it
    // from spinning.
    Lost(events & POLLERR ? "the device reported an error" : "it hung up");
    return false;
  }

  bool ReadFile(uint8_t* buffer, uint32_t length, uint32_t* read) override {
    if (read) *read = 0;
    if (length == 0) return true;
    const CommTimeouts& t = timeouts_;
    // An interval of MAXDWORD with no total time-out asks for what is
    // waiting now and no wait at all.
    const bool return_at_once =
        t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool has_total = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    const bool has_interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != kMaxDword;
    const int64_t start_us = NowUs();
    const int64_t total_deadline_us =
        start_us + (int64_t{t.ReadTotalTimeoutMultiplier} * length + int64_t{t.ReadTotalTimeoutConstant}) * 1000;
    int64_t last_byte_us = 0;
    uint32_t got = 0;
    bool ok = true;
    while (got < length) {
      const ssize_t n = RetryOnEintr([&] { return ::read(in_, buffer + got, length - got); });
      if (n > 0) {
        got += uint32_t(n);
        last_byte_us = NowUs();
        continue;
      }
      // In raw mode with VMIN 0 a tty answers 0 when nothing waits, and so
      // does a hung-up one; the poll below tells them apart. A pipe or a
      // socket answers 0 only at its end.
      if (n < 0 && errno != EAGAIN) {  // EIO: the line is gone
        Lost(ReasonOf(errno));
        ok = false;
        break;
      }
      if (n == 0 && !kind_.terminal) {
        Lost("its input ended");
        ok = false;
        break;
      }
      if (return_at_once) break;
      // Wait for the next byte no longer than the total time left, nor, once
      // bytes have come, than the interval allowed after the last one.
      std::optional<int64_t> wait_us;
      const int64_t now_us = NowUs();
      if (has_total) wait_us = total_deadline_us - now_us;
      if (has_interval && got > 0) {
        const int64_t interval_left_us = last_byte_us + int64_t{t.ReadIntervalTimeout} * 1000 - now_us;
        wait_us = std::min(wait_us.value_or(interval_left_us), interval_left_us);
      }
      if (wait_us && *wait_us <= 0) break;
      // A hung-up terminal reads as empty and polls as readable; a pipe may
      // still hold its writer's last bytes when it reports the hang-up.
      const short events = Poll(in_, POLLIN, wait_us.value_or(-1));
      if ((events & kGoneEvents) && (kind_.terminal || !(events & POLLIN))) {
        Lost("it hung up");
        ok = false;
        break;
      }
    }
    if (read) *read = got;
    return ok;
  }

  bool WriteFile(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    if (written) *written = 0;
    if (length == 0) return true;
    const CommTimeouts& t = timeouts_;
    const bool has_total = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    const int64_t deadline_us =
        NowUs() + (int64_t{t.WriteTotalTimeoutMultiplier} * length + int64_t{t.WriteTotalTimeoutConstant}) * 1000;
    uint32_t sent = 0;
    bool ok = true;
    while (sent < length) {
      const ssize_t n = RetryOnEintr([&] { return ::write(out_, buffer + sent, length - sent); });
      if (n > 0) {
        sent += uint32_t(n);
        continue;
      }
      if (n == 0 || errno == EAGAIN) {
        // The output queue is full, or output is held by XOFF or CTS.
        int64_t wait_us = -1;
        if (has_total) {
          wait_us = deadline_us - NowUs();
          if (wait_us <= 0) break;  // timed out: what went out is reported
        }
        const short events = Poll(out_, POLLOUT, wait_us);
        if ((events & kGoneEvents) && !(events & POLLOUT)) {
          Lost("it hung up");
          ok = false;
          break;
        }
        continue;
      }
      Lost(ReasonOf(errno));  // EIO, EPIPE: the line is gone
      ok = false;
      break;
    }
    if (written) *written = sent;
    return ok;
  }

  std::string RefusedSetting() const override { return refused_; }
  std::string LineLost() const override { return lost_; }

 private:
  static constexpr short kGoneEvents = POLLHUP | POLLERR | POLLRDHUP;

  static std::string ReasonOf(int error) {
    if (error == EPIPE) return "its reader went away";
    if (error == EIO) return "input/output error: it hung up or was removed";
    return "error " + std::to_string(error);
  }

  // Remembers the first reason the line went away, and pauses so that a
  // caller polling a dead line does not spin.
  void Lost(const std::string& why) {
    if (lost_.empty()) lost_ = kind_.name + ": " + why;
    PauseAfterHangUp();
  }

  // The setting of `dcb` that no UART takes, in a user's words; empty when
  // each one on its own is possible.
  static std::string UnsupportedSetting(const DCB& dcb) {
    if (dcb.BaudRate == 0) return "rate 0 baud";
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return std::to_string(dcb.ByteSize) + " data bits";
    if (dcb.Parity > 4) return "parity code " + std::to_string(dcb.Parity);
    if (dcb.StopBits > 2) return "stop bits code " + std::to_string(dcb.StopBits);
    if (dcb.StopBits == 1 && dcb.ByteSize != 5) {
      return "1.5 stop bits with " + std::to_string(dcb.ByteSize) + " data bits (only 5 data bits take 1.5)";
    }
    if ((dcb.Flags & (kDcbOutX | kDcbInX)) && dcb.XonChar == dcb.XoffChar) {
      return "XON and XOFF both " + std::to_string(dcb.XonChar);
    }
    return {};
  }
  // Fills `tio` from `dcb` in raw mode; false for settings no UART has.
  static bool DcbToTermios(const DCB& dcb, termios& tio) {
    if (dcb.BaudRate == 0) return false;  // B0 would hang the line up
    tcflag_t size = 0;
    switch (dcb.ByteSize) {
      case 5:
        size = CS5;
        break;
      case 6:
        size = CS6;
        break;
      case 7:
        size = CS7;
        break;
      case 8:
        size = CS8;
        break;
      default:
        return false;
    }
    tcflag_t parity = 0;
    switch (dcb.Parity) {
      case 0:
        break;
      case 1:
        parity = PARENB | PARODD;
        break;
      case 2:
        parity = PARENB;
        break;
      case 3:
        parity = PARENB | CMSPAR | PARODD;
        break;
      case 4:
        parity = PARENB | CMSPAR;
        break;
      default:
        return false;
    }
    tcflag_t stop = 0;
    switch (dcb.StopBits) {
      case 0:
        break;
      case 1:  // one and a half: UARTs give it only with 5 data bits, for CSTOPB
        if (dcb.ByteSize != 5) return false;
        stop = CSTOPB;
        break;
      case 2:
        stop = CSTOPB;
        break;
      default:
        return false;
    }
    const bool out_x = dcb.Flags & kDcbOutX;
    const bool in_x = dcb.Flags & kDcbInX;
    // One character cannot both stop and restart the flow.
    if ((out_x || in_x) && dcb.XonChar == dcb.XoffChar) return false;
    const bool hardware = (dcb.Flags & kDcbOutxCtsFlow) || (dcb.Flags & kDcbRtsControlMask) == kDcbRtsHandshake;

    MakeRaw(tio);
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    tio.c_cflag |= size | parity | stop;
    if (hardware) tio.c_cflag |= CRTSCTS;
    if (out_x) tio.c_iflag |= IXON;
    if (in_x) tio.c_iflag |= IXOFF;
    if (parity && (dcb.Flags & kDcbParity)) tio.c_iflag |= INPCK;
    tio.c_cc[VSTART] = dcb.XonChar;
    tio.c_cc[VSTOP] = dcb.XoffChar;
    return true;
  }

  // Hands `tio` and `rate` to the driver: a standard rate through its Bxxx
  // code, any other through termios2.
  bool Apply(termios tio, uint32_t rate) {
    std::lock_guard lock(Saved().mutex);
    const std::optional<speed_t> code = StandardRateCode(rate);
    if (code) {
      ::cfsetispeed(&tio, *code);
      ::cfsetospeed(&tio, *code);
    }
    if (RetryOnEintr([&] { return ::tcsetattr(in_, TCSANOW, &tio); }) != 0) return false;
    return code || SetArbitraryLineRate(in_, rate);
  }

  // True when the driver kept what was asked for. tcsetattr succeeds when
  // any part of a change was taken, and a pty, for one, quietly keeps 8 data
  // bits and no parity whatever it is told. Otherwise `refused` names the
  // first setting of `dcb` that did not take.
  bool Took(const termios& want, uint32_t rate, std::string* refused, const DCB& dcb) {
    static const char* const kParityNames[] = {"none", "odd", "even", "mark", "space"};
    termios got{};
    if (RetryOnEintr([&] { return ::tcgetattr(in_, &got); }) != 0) return false;
    uint32_t got_rate = 0;
    if (!GetLineRate(in_, &got_rate)) return false;
    const auto differs = [&](tcflag_t termios::*field, tcflag_t mask) {
      return ((got.*field ^ want.*field) & mask) != 0;
    };
    // A driver may report the rate its clock divider reached; within 2% is
    // the same rate to both UARTs on the line.
    if (uint64_t(got_rate > rate ? got_rate - rate : rate - got_rate) * 50 > rate) {
      *refused = std::to_string(rate) + " baud";
    } else if (differs(&termios::c_cflag, CSIZE)) {
      *refused = std::to_string(dcb.ByteSize) + " data bits";
    } else if (differs(&termios::c_cflag, (want.c_cflag & PARENB) ? PARENB | PARODD | CMSPAR : PARENB)) {
      *refused = std::string("parity ") + kParityNames[dcb.Parity];
    } else if (differs(&termios::c_cflag, CSTOPB)) {
      *refused = dcb.StopBits == 1 ? "1.5 stop bits" : std::to_string(dcb.StopBits == 0 ? 1 : 2) + " stop bits";
    } else if (differs(&termios::c_cflag, CRTSCTS)) {
      *refused = "hardware flow control";
    } else if (differs(&termios::c_iflag, IXON | IXOFF) || got.c_cc[VSTART] != want.c_cc[VSTART] ||
               got.c_cc[VSTOP] != want.c_cc[VSTOP]) {
      *refused = "XON/XOFF flow control";
    } else if (differs(&termios::c_iflag, INPCK | ICRNL | INLCR | IGNCR | ISTRIP) ||
               differs(&termios::c_lflag, ICANON | ECHO | ISIG) || differs(&termios::c_oflag, OPOST)) {
      *refused = "raw mode";
    }
    return refused->empty();
  }

  bool BytesWaiting(int* waiting) {
    if (RetryOnEintr([&] { return ::ioctl(in_, FIONREAD, waiting); }) == 0) return true;
    *waiting = 0;
    Lost(ReasonOf(errno));  // a hung-up terminal answers EIO
    return false;
  }

  // Waits up to `timeout_us` (-1: without limit) for `events` on `fd`, or
  // until `wake_fd` (-1: none) polls readable; returns the events that
  // happened on `fd`, 0 when the time ran out or the wait was woken.
  static short Poll(int fd, short events, int64_t timeout_us, int wake_fd = -1) {
    pollfd entries[2] = {{fd, short(events | POLLRDHUP), 0}, {wake_fd, POLLIN, 0}};
    timespec limit{};
    if (timeout_us >= 0) limit = timespec{time_t(timeout_us / 1'000'000), long(timeout_us % 1'000'000) * 1000};
    const int ready = RetryOnEintr(
        [&] { return ::ppoll(entries, wake_fd >= 0 ? 2 : 1, timeout_us >= 0 ? &limit : nullptr, nullptr); });
    return ready > 0 ? entries[0].revents : 0;
  }

  UniqueFd owned_;
  int in_;
  int out_;
  LineKind kind_;
  std::vector<std::pair<int, int>> saved_flags_;  // descriptor, its flags as found
  std::string refused_;
  std::string lost_;
  CommTimeouts timeouts_;
  uint32_t in_queue_ = 0;
  uint32_t out_queue_ = 0;
  uint32_t mask_ = 0;
  uint16_t xon_lim_ = 0;
  uint16_t xoff_lim_ = 0;
};

}  // namespace

std::string DevicePathFor(const std::string& device_path) {
  std::string name = device_path;
  if (name.rfind(kDevicePrefix, 0) == 0) name.erase(0, sizeof(kDevicePrefix) - 1);
  if (!name.empty() && name.front() == '/') return name;
  // "COMn", n from 1, in any case as Windows allows, without leading zeros.
  if (name.size() < 4 || name.size() > 7) return {};
  for (int i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return {};
  }
  const std::string digits = name.substr(3);
  if (digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  return "/dev/ttyS" + std::to_string(std::stoi(digits) - 1);
}

namespace {

// What a descriptor of the standard streams can serve as a line; an error
// text when it cannot.
constexpr const char* kStdioName = "standard input and output";

std::string CheckStdioStream(int fd, const char* name, int access, bool* terminal) {
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fstat(fd, &info) != 0) return std::string(name) + " is closed";
  if ((flags & O_ACCMODE) != access && (flags & O_ACCMODE) != O_RDWR) {
    return std::string(name) + " is not open for " + (access == O_RDONLY ? "reading" : "writing");
  }
  *terminal = ::isatty(fd) == 1;
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    return std::string(name) + " is a file, not a line";
  }
  if (!*terminal && !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) {
    return std::string(name) + " is neither a terminal, a pipe nor a socket";
  }
  return {};
}

// Takes away only what would corrupt binary data on a terminal: line
// editing, echo, signals from characters, and CR/LF translation. Rate,
// framing and flow control stay the caller's.
void MakeTransparent(termios& tio) {
  tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL);
  tio.c_oflag &= ~tcflag_t(OPOST);
  tio.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

}  // namespace

std::unique_ptr<SerialDevice> OpenPosixSerial(const std::string& device_path) {
  const std::string path = DevicePathFor(device_path);
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  // The caller tells the user why from errno; closing must not change it.
  const auto fail = [&fd](int error) -> std::unique_ptr<SerialDevice> {
    fd.Reset();
    errno = error;
    return nullptr;
  };
  if (!fd.valid()) return fail(errno);
  if (!::isatty(fd.get())) return fail(ENOTTY);
  // Exclusive like a Windows port: a second open, in this process or any
  // other that locks, fails while this one holds the lock. The lock goes with
  // the descriptor, so nothing is left behind that could refuse a later open.
  if (RetryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return fail(EBUSY);
  const int raw_fd = fd.get();
  auto device = std::make_unique<PosixSerial>(std::move(fd), raw_fd, raw_fd, LineKind{path, false, true});
  device->SaveTerminal(raw_fd);
  // A Windows port starts without flow control and passes bytes unchanged; a
  // tty starts as a terminal, with echo, line editing and XON/XOFF. The
  // control keeps the flow bits GetCommState reports and adds its own, so a
  // terminal's IXON would otherwise stay on and stall a binary transfer at
  // its first 0x13; and an echo would send the peer's first bytes back.
  // Rate, character size, parity and stop bits are left as they are.
  termios tio{};
  if (RetryOnEintr([&] { return ::tcgetattr(raw_fd, &tio); }) == 0) {
    std::lock_guard lock(Saved().mutex);
    MakeRaw(tio);
    RetryOnEintr([&] { return ::tcsetattr(raw_fd, TCSANOW, &tio); });
  }
  return device;
}

void RestorePortsForExit() {
  // Locked for good: the process ends next, and no other thread may put its
  // settings back on a line after this.
  Saved().mutex.lock();
  auto& all = Saved().saved;
  for (auto it = all.rbegin(); it != all.rend(); ++it) RestoreLineSettings(it->second.fd, it->second.settings);
  all.clear();
}

std::unique_ptr<SerialDevice> OpenFdLine(int in_fd, int out_fd, const std::string& name, std::string* error) {
  bool in_terminal = false;
  bool out_terminal = false;
  const std::string in_name = in_fd == STDIN_FILENO && name == kStdioName ? "standard input" : name;
  const std::string out_name = out_fd == STDOUT_FILENO && name == kStdioName ? "standard output" : name;
  std::string problem = CheckStdioStream(in_fd, in_name.c_str(), O_RDONLY, &in_terminal);
  if (problem.empty()) problem = CheckStdioStream(out_fd, out_name.c_str(), O_WRONLY, &out_terminal);
  if (!problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  auto device = std::make_unique<PosixSerial>(UniqueFd(), in_fd, out_fd, LineKind{name, true, in_terminal});
  for (int fd : {in_fd, out_fd}) {
    if (fd == in_fd ? !in_terminal : !out_terminal) continue;
    device->SaveTerminal(fd);
    termios tio{};
    if (RetryOnEintr([&] { return ::tcgetattr(fd, &tio); }) == 0) {
      std::lock_guard lock(Saved().mutex);
      MakeTransparent(tio);
      RetryOnEintr([&] { return ::tcsetattr(fd, TCSANOW, &tio); });
    }
    if (in_fd == out_fd) break;  // one descriptor (a socket, a serial port): its settings once
  }
  return device;
}

std::unique_ptr<SerialDevice> OpenStdioLine(std::string* error) {
  return OpenFdLine(STDIN_FILENO, STDOUT_FILENO, kStdioName, error);
}

}  // namespace talvex::platform
