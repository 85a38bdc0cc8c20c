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
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/posix_call.h"

namespace talvex::platform {

namespace {

// Bytes the relay holds per direction. When the line is slower than the
// sender's writes, the relay stops reading the sender once this much waits,
// so the sender's writes slow down as on a real line instead of the relay
// growing.
constexpr size_t kRelayBufferSize = 4096;
// A line without flow control goes on carrying the sender's bytes whether or
// not anybody reads the far end: a paced cable loses what the receiving end
// cannot take, as a UART overruns. An unpaced cable holds the sender back
// instead, unless the receiving end has taken nothing for this long (a peer
// that gave up and closed its port), so a sender is never held up for good.
constexpr int64_t kNoReaderUs = 200'000;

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
  std::mt19937 drops;

  // Latency: the bytes taken so far, counted since the start, and when each
  // chunk may go out; bytes up to `released` may be delivered now.
  uint64_t taken = 0;
  std::atomic<uint64_t> carried{0};  // the same, readable from other threads
  uint64_t released = 0;
  uint64_t delivered = 0;
  std::deque<std::pair<uint64_t, int64_t>> held;  // (taken after the chunk, release time)
  std::optional<int64_t> refused_since_us;        // the sink has taken nothing since

  size_t capacity = kRelayBufferSize;  // bytes the relay holds at most
  // When the first and the last byte went out to the far end (SystemClock
  // microseconds, -1 before any); read by other threads.
  std::atomic<int64_t> first_out_us{-1};
  std::atomic<int64_t> last_out_us{-1};

  size_t Pending() const { return end - begin; }
  size_t Room() const { return capacity > Pending() ? capacity - Pending() : 0; }
  /// Loses every byte on its way, as a port nobody reads does.
  void DropPending() {
    delivered = released = taken;
    held.clear();
    begin = end = 0;
  }
  /// Bytes that have served their latency and wait only for the pacing.
  size_t Deliverable() const { return size_t(std::min<uint64_t>(Pending(), released - delivered)); }
  /// Releases the chunks whose time has come; the time of the next one, if any.
  std::optional<int64_t> Release(int64_t now_us) {
    while (!held.empty() && held.front().second <= now_us) {
      released = held.front().first;
      held.pop_front();
    }
    if (held.empty()) return std::nullopt;
    return held.front().second;
  }
};

}  // namespace

class NullModemCable::Relay {
 public:
  explicit Relay(int32_t line_baud)
      : bytes_per_second_(line_baud > 0 ? double(line_baud) / 10 : 0),
        // An idle line banks no more than a short burst.
        max_credit_(std::max(1.0, bytes_per_second_ / 200)),
        chunk_(std::max(1.0, bytes_per_second_ / 1000)),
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

  uint64_t BytesCarried(bool from_a) const { return directions_[from_a ? 0 : 1].carried.load(std::memory_order_relaxed); }
  const std::string& EndA() const { return a_.path; }
  const std::string& EndB() const { return b_.path; }

  void SetNoise(uint32_t seed, uint32_t corrupt_per_million) {
    std::lock_guard<std::mutex> lock(noise_mutex_);
    directions_[0].noise.seed(seed);
    directions_[1].noise.seed(seed ^ 0x9E3779B9u);
    corrupt_per_million_ = std::min<uint32_t>(corrupt_per_million, 1'000'000);
  }

  void SetDrops(uint32_t seed, uint32_t drop_per_million) {
    std::lock_guard<std::mutex> lock(noise_mutex_);
    directions_[0].drops.seed(seed ^ 0x85EBCA6Bu);
    directions_[1].drops.seed(seed ^ 0xC2B2AE35u);
    drop_per_million_ = std::min<uint32_t>(drop_per_million, 1'000'000);
  }

  void SetLatency(uint32_t latency_us) { latency_us_.store(latency_us); }

  LineActivity Activity() const {
    LineActivity a;
    for (int i = 0; i < 2; ++i) {
      a.first_us[i] = directions_[size_t(i)].first_out_us.load();
      a.last_us[i] = directions_[size_t(i)].last_out_us.load();
    }
    return a;
  }

 private:
  bool Paced() const { return bytes_per_second_ > 0; }

  // The line time that passed since the last call becomes credit. A line
  // that had bytes waiting all along (in the relay, or in the sender's queue
  // when `waiting` says the source has some) was busy carrying them, however
  // late the relay woke, so only an idle line's credit is capped: a late
  // wake-up must not cost line time that a real UART would have used.
  void Accrue(int64_t now_us, const std::array<bool, 2>& waiting) {
    if (!Paced()) return;
    const double earned = double(now_us - accrued_us_) * bytes_per_second_ / 1e6;
    accrued_us_ = now_us;
    for (int i = 0; i < 2; ++i) {
      Direction& d = directions_[size_t(i)];
      d.credit += earned;
      if (d.Deliverable() == 0 && !waiting[size_t(i)]) d.credit = std::min(max_credit_, d.credit);
    }
  }

  void Run() {
    accrued_us_ = SystemClock::Instance().NowUs();
    for (;;) {
      const int64_t now_us = SystemClock::Instance().NowUs();

      if (Paced()) {
        // A paced line takes from the sender only what it is about to carry
        // (its latency's worth and a few milliseconds more), as a UART takes
        // from its driver's queue: the rest waits in the sender's queue,
        // where the sender can still discard it.
        const double in_flight = double(latency_us_.load()) * bytes_per_second_ / 1e6;
        for (auto& d : directions_) {
          d.capacity = std::min(kRelayBufferSize, size_t(in_flight + 8 * chunk_ + 64));
        }
      }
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
        if (const std::optional<int64_t> next_us = d.Release(now_us)) {
          const int64_t until_us = std::max<int64_t>(*next_us - now_us, 1);
          timeout_us = std::min(timeout_us.value_or(until_us), until_us);
        }
        if (d.refused_since_us && d.Deliverable() > 0) {
          const int64_t until_us = std::max<int64_t>(*d.refused_since_us + kNoReaderUs - now_us, 1);
          timeout_us = std::min(timeout_us.value_or(until_us), until_us);
        }
        if (d.Deliverable() > 0) {
          if (!Paced()) {
            sink.events |= POLLOUT;
          } else {
            // The paced line sends when the pace allows, ready reader or
            // not: a lone byte as soon as it can go, a run in chunks of
            // about a millisecond of line time, as a UART's FIFO hands them on.
            const double want = std::min(double(d.Deliverable()), chunk_);
            const double since_us = double(now_us - accrued_us_);
            const double have = d.credit + since_us * bytes_per_second_ / 1e6;
            const int64_t until_us = have >= want ? 0 : int64_t((want - have) * 1e6 / bytes_per_second_) + 1;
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

      const int64_t taken_us = SystemClock::Instance().NowUs();
      Accrue(taken_us, {(fds[1].revents & POLLIN) != 0, (fds[2].revents & POLLIN) != 0});
      for (int i = 0; i < 2; ++i) {
        if (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) Take(directions_[i], taken_us);
      }
      for (auto& d : directions_) {
        d.Release(taken_us);
        Deliver(d, taken_us);
      }
    }
  }

  // Reads what the source master has, up to the room left.
  void Take(Direction& d, int64_t now_us) {
    if (d.Pending() == 0) d.begin = d.end = 0;
    if (d.end == kRelayBufferSize && d.begin > 0) {
      std::memmove(d.bytes.data(), d.bytes.data() + d.begin, d.Pending());
      d.end -= d.begin;
      d.begin = 0;
    }
    const size_t room = std::min(d.Room(), kRelayBufferSize - d.end);
    if (room == 0) return;
    const ssize_t n = RetryOnEintr([&] { return ::read(d.from, d.bytes.data() + d.end, room); });
    if (n > 0) {
      const size_t kept = AddNoise(d, d.bytes.data() + d.end, size_t(n));
      d.end += kept;
      d.taken += kept;
      d.carried.fetch_add(kept, std::memory_order_relaxed);
      const uint32_t latency_us = latency_us_.load();
      if (latency_us == 0 && d.held.empty()) {
        d.released = d.taken;
      } else {
        d.held.emplace_back(d.taken, now_us + int64_t{latency_us});
      }
    } else if (n == 0 || errno != EAGAIN) {
      // With both slaves held open a master does not hang up; if it ever
      // does, stop listening to it rather than spin on its error.
      d.source_gone = true;
    }
  }

  // Writes what the latency and the pacing allow to the sink master.
  void Deliver(Direction& d, int64_t now_us) {
    size_t n = d.Deliverable();
    if (n == 0) return;
    if (Paced()) n = std::min(n, size_t(d.credit));
    if (n == 0) return;
    const ssize_t written = RetryOnEintr([&] { return ::write(d.to, d.bytes.data() + d.begin, n); });
    if (Paced() || written > 0) {
      int64_t none = -1;
      d.first_out_us.compare_exchange_strong(none, now_us);
      d.last_out_us.store(now_us);
    }
    if (Paced()) {
      // The line carried these bytes; what the far end did not take is lost.
      d.begin += n;
      d.delivered += n;
      d.credit -= double(n);
    } else if (written > 0) {
      d.begin += size_t(written);
      d.delivered += uint64_t(written);
      d.refused_since_us.reset();
    } else if (written < 0 && errno == EAGAIN) {
      if (!d.refused_since_us) d.refused_since_us = now_us;
      if (now_us - *d.refused_since_us >= kNoReaderUs) d.DropPending();
    } else {
      d.DropPending();  // a sink that fails for good: drop, never spin
    }
  }

  // Corrupts and drops bytes of a chunk just read; returns how many are left.
  size_t AddNoise(Direction& d, uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(noise_mutex_);
    if (corrupt_per_million_ > 0) {
      for (size_t i = 0; i < count; ++i) {
        if (d.noise() % 1'000'000 < corrupt_per_million_) bytes[i] ^= uint8_t(1 + d.noise() % 255);
      }
    }
    if (drop_per_million_ == 0) return count;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (d.drops() % 1'000'000 >= drop_per_million_) bytes[kept++] = bytes[i];
    }
    return kept;
  }

  const double bytes_per_second_;
  const double max_credit_;
  const double chunk_;
  int64_t accrued_us_ = 0;  // when Accrue last ran (relay thread only)
  PtyEnd a_;
  PtyEnd b_;
  UniqueFd wake_;
  std::array<Direction, 2> directions_;
  std::mutex noise_mutex_;
  uint32_t corrupt_per_million_ = 0;
  uint32_t drop_per_million_ = 0;
  std::atomic<uint32_t> latency_us_{0};
  std::thread thread_;  // started once every member above exists
};

NullModemCable::NullModemCable(int32_t line_baud) : relay_(std::make_unique<Relay>(line_baud)) {}

NullModemCable::~NullModemCable() = default;

const std::string& NullModemCable::EndA() const { return relay_->EndA(); }

uint64_t NullModemCable::BytesCarried(bool from_a) const { return relay_->BytesCarried(from_a); }

const std::string& NullModemCable::EndB() const { return relay_->EndB(); }

void NullModemCable::SetNoise(uint32_t seed, uint32_t corrupt_per_million) {
  relay_->SetNoise(seed, corrupt_per_million);
}

void NullModemCable::SetDrops(uint32_t seed, uint32_t drop_per_million) { relay_->SetDrops(seed, drop_per_million); }

void NullModemCable::SetLatency(uint32_t latency_us) { relay_->SetLatency(latency_us); }

NullModemCable::LineActivity NullModemCable::Activity() const { return relay_->Activity(); }

}  // namespace talvex::platform
