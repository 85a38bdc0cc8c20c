#include "platform/null_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/posix_call.h"

namespace talvex::platform {

namespace {

// Bytes the relay holds per direction. When the receiving end does not read,
// the relay stops reading the sender once this much waits, so the sender's
// writes slow down as on a real line instead of the relay growing.
constexpr size_t kRelayBufferSize = 4096;

struct PtyEnd {
  UniqueFd master;
  UniqueFd slave;  // held so that the master never sees the other user's hang-up
  std::string path;
};

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("Cannot make a pseudo-terminal: " + what + ": " + std::strerror(errno));
}

PtyEnd MakeEnd() {
  PtyEnd end;
  end.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!end.master.valid()) Fail("posix_openpt");
  if (::grantpt(end.master.get()) != 0 || ::unlockpt(end.master.get()) != 0) Fail("unlockpt");
  std::array<char, 128> name{};
  if (::ptsname_r(end.master.get(), name.data(), name.size()) != 0) Fail("ptsname");
  end.path = name.data();
  end.slave = UniqueFd(RetryOnEintr([&] { return ::open(end.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  if (!end.slave.valid()) Fail(end.path);
  // Raw from the start: a fresh pty echoes and translates line ends, and a
  // peer's first bytes must not bounce back before its user configures it.
  termios tio{};
  if (::tcgetattr(end.slave.get(), &tio) != 0) Fail("tcgetattr");
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  if (RetryOnEintr([&] { return ::tcsetattr(end.slave.get(), TCSANOW, &tio); }) != 0) Fail("tcsetattr");
  return end;
}

// One direction of the cable: bytes read from one master, waiting to be
// written to the other.
struct Direction {
  int from = -1;
  int to = -1;
  std::array<uint8_t, kRelayBufferSize> bytes{};
  size_t begin = 0;
  size_t end = 0;
  bool source_gone = false;
  double credit = 0;  // bytes the pacing allows now
  std::mt19937 noise;

  size_t Pending() const { return end - begin; }
  size_t Room() const { return kRelayBufferSize - Pending(); }
};

}  // namespace

class NullModemCable::Relay {
 public:
  explicit Relay(int32_t line_baud)
      : bytes_per_second_(line_baud > 0 ? double(line_baud) / 10 : 0),
        // A short burst is allowed so that pacing needs no wake-up per byte.
        max_credit_(std::max(1.0, bytes_per_second_ / 200)),
        a_(MakeEnd()),
        b_(MakeEnd()),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid()) Fail("eventfd");
    directions_[0].from = a_.master.get();
    directions_[0].to = b_.master.get();
    directions_[1].from = b_.master.get();
    directions_[1].to = a_.master.get();
    for (auto& d : directions_) d.credit = max_credit_;
    thread_ = std::thread([this] { Run(); });
  }

  ~Relay() {
    const uint64_t one = 1;
    RetryOnEintr([&] { return ::write(wake_.get(), &one, sizeof one); });
    thread_.join();
  }

  const std::string& EndA() const { return a_.path; }
  const std::string& EndB() const { return b_.path; }

  void SetNoise(uint32_t seed, uint32_t corrupt_per_million) {
    std::lock_guard<std::mutex> lock(noise_mutex_);
    directions_[0].noise.seed(seed);
    directions_[1].noise.seed(seed ^ 0x9E3779B9u);
    corrupt_per_million_ = std::min<uint32_t>(corrupt_per_million, 1'000'000);
  }

 private:
  bool Paced() const { return bytes_per_second_ > 0; }

  void Run() {
    int64_t last_us = SystemClock::Instance().NowUs();
    for (;;) {
      const int64_t now_us = SystemClock::Instance().NowUs();
      if (Paced()) {
        for (auto& d : directions_) {
          d.credit = std::min(max_credit_, d.credit + double(now_us - last_us) * bytes_per_second_ / 1e6);
        }
      }
      last_us = now_us;

      // Slot 0 wakes us to stop; slots 1 and 2 are the masters of A and B.
      std::array<pollfd, 3> fds{};
      fds[0] = {wake_.get(), POLLIN, 0};
      fds[1] = {a_.master.get(), 0, 0};
      fds[2] = {b_.master.get(), 0, 0};
      std::optional<int64_t> timeout_us;
      for (int i = 0; i < 2; ++i) {
        Direction& d = directions_[i];
        pollfd& source = fds[1 + i];
        pollfd& sink = fds[2 - i];
        if (!d.source_gone && d.Room() > 0) source.events |= POLLIN;
        if (d.Pending() > 0) {
          if (!Paced() || d.credit >= 1) {
            sink.events |= POLLOUT;
          } else {
            const int64_t until_us = int64_t((1 - d.credit) * 1e6 / bytes_per_second_) + 1;
            timeout_us = std::min(timeout_us.value_or(until_us), until_us);
          }
        }
      }
      timespec limit{};
      if (timeout_us) limit = {time_t(*timeout_us / 1'000'000), long(*timeout_us % 1'000'000) * 1000};
      const int ready =
          RetryOnEintr([&] { return ::ppoll(fds.data(), fds.size(), timeout_us ? &limit : nullptr, nullptr); });
      if (ready < 0) return;  // cannot happen with valid descriptors; never spin
      if (fds[0].revents) return;

      for (int i = 0; i < 2; ++i) {
        if (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) Take(directions_[i]);
      }
      for (auto& d : directions_) Deliver(d);
    }
  }

  // Reads what the source master has, up to the room left.
  void Take(Direction& d) {
    if (d.Pending() == 0) d.begin = d.end = 0;
    if (d.end == kRelayBufferSize && d.begin > 0) {
      std::memmove(d.bytes.data(), d.bytes.data() + d.begin, d.Pending());
      d.end -= d.begin;
      d.begin = 0;
    }
    const ssize_t n = RetryOnEintr([&] { return ::read(d.from, d.bytes.data() + d.end, kRelayBufferSize - d.end); });
    if (n > 0) {
      AddNoise(d, d.bytes.data() + d.end, size_t(n));
      d.end += size_t(n);
    } else if (n == 0 || errno != EAGAIN) {
      // With both slaves held open a master does not hang up; if it ever
      // does, stop listening to it rather than spin on its error.
      d.source_gone = true;
    }
  }

  // Writes what the pacing allows to the sink master.
  void Deliver(Direction& d) {
    size_t n = d.Pending();
    if (n == 0) return;
    if (Paced()) n = std::min(n, size_t(d.credit));
    if (n == 0) return;
    const ssize_t written = RetryOnEintr([&] { return ::write(d.to, d.bytes.data() + d.begin, n); });
    if (written > 0) {
      d.begin += size_t(written);
      if (Paced()) d.credit -= double(written);
    } else if (written < 0 && errno != EAGAIN) {
      d.begin = d.end = 0;  // a sink that fails for good: drop, never spin
    }
  }

  void AddNoise(Direction& d, uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(noise_mutex_);
    if (corrupt_per_million_ == 0) return;
    for (size_t i = 0; i < count; ++i) {
      if (d.noise() % 1'000'000 < corrupt_per_million_) bytes[i] ^= uint8_t(1 + d.noise() % 255);
    }
  }

  const double bytes_per_second_;
  const double max_credit_;
  PtyEnd a_;
  PtyEnd b_;
  UniqueFd wake_;
  std::array<Direction, 2> directions_;
  std::mutex noise_mutex_;
  uint32_t corrupt_per_million_ = 0;
  std::thread thread_;  // started once every member above exists
};

NullModemCable::NullModemCable(int32_t line_baud) : relay_(std::make_unique<Relay>(line_baud)) {}

NullModemCable::~NullModemCable() = default;

const std::string& NullModemCable::EndA() const { return relay_->EndA(); }

const std::string& NullModemCable::EndB() const { return relay_->EndB(); }

void NullModemCable::SetNoise(uint32_t seed, uint32_t corrupt_per_million) {
  relay_->SetNoise(seed, corrupt_per_million);
}

}  // namespace talvex::platform
