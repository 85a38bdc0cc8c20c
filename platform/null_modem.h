#pragma once
// A virtual null-modem cable: two pseudo-terminals whose masters a relay
// thread joins, so that whatever one end's user writes to its slave arrives
// as input on the other slave. Each end is an ordinary terminal device that
// the control opens by its path and that an external program can use as its
// standard input and output.
//
// An unpaced relay reads each master as soon as bytes are there, so little
// waits in a slave's output queue (programs that flush their input right
// after a tcdrain() on a pty, where the drain returns at once, lose less). A
// paced relay takes only what the line is about to carry, as a UART takes
// from its driver's queue, so that a sender's output purge drops the rest.
// It keeps both slaves open itself, never reading them, so a master never
// sees the hang-up of a peer that closes and reopens its end.
#include <cstdint>
#include <memory>
#include <string>

namespace talvex::platform {

class NullModemCable {
 public:
  /// Two pseudo-terminal pairs joined by a relay thread. line_baud 0 relays
  /// as fast as it can; otherwise each direction is paced to line_baud/10
  /// bytes per second (start bit, 8 data bits, stop bit). Throws
  /// std::runtime_error when the pseudo-terminals cannot be made.
  explicit NullModemCable(int32_t line_baud = 0);
  /// Stops and joins the relay; bytes still in it are dropped.
  ~NullModemCable();
  NullModemCable(const NullModemCable&) = delete;
  NullModemCable& operator=(const NullModemCable&) = delete;

  /// The slave device path of one end, e.g. /dev/pts/5.
  const std::string& EndA() const;
  /// The slave device path of the other end.
  const std::string& EndB() const;

  /// Noise on both directions from a fixed seed: each byte is corrupted (xor
  /// with a random non-zero value) with probability per_million / 1e6. Each
  /// direction draws from its own generator, so the damage done to a byte
  /// stream depends only on the seed and the stream, not on how the relay
  /// happened to split it. 0 turns the noise off. Safe to call while bytes flow.
  void SetNoise(uint32_t seed, uint32_t corrupt_per_million);
  /// Lost bytes on both directions: each byte is dropped with probability
  /// drop_per_million / 1e6, drawn like the noise from the seed (from
  /// generators of their own, so adding drops leaves the corruption of the
  /// same seed as it was). 0 turns the drops off. Safe to call while bytes flow.
  void SetDrops(uint32_t seed, uint32_t drop_per_million);
  /// Added latency on both directions: every byte arrives `latency_us`
  /// later than the line alone would deliver it, as behind a USB adapter or
  /// a radio link. Bytes keep their order and their spacing. Safe to call
  /// while bytes flow; it applies to bytes read from then on.
  void SetLatency(uint32_t latency_us);
  /// Bytes the line has taken from end A's user (`from_a`) or end B's since
  /// the cable was made, after drops: what a transfer cost on the line.
  uint64_t BytesCarried(bool from_a) const;

  /// When bytes crossed the cable: per direction (0: from A to B, 1: from B
  /// to A), the SystemClock time in microseconds at which the first and the
  /// last byte went out to the far end; -1 where none has. Benchmarks take
  /// a transfer's line time from it, leaving out how long each end took to
  /// start.
  struct LineActivity {
    int64_t first_us[2] = {-1, -1};
    int64_t last_us[2] = {-1, -1};
  };
  LineActivity Activity() const;

 private:
  class Relay;
  std::unique_ptr<Relay> relay_;
};

}  // namespace talvex::platform
