#pragma once
// What the transfer benchmarks share: one file, bench.bin, sent across a
// virtual null-modem cable (paced like a line of `baud`, or unpaced with 0)
// between our control and real peers in any combination, checked, and
// reported with the same counters:
//
//   bytes_per_second               file bytes over the transfer's wall time
//                                  (from the start of the end started second
//                                  to the end of the receiver)
//   send_cpu, recv_cpu             CPU seconds of each end (ours: the thread's
//                                  CPU clock; a peer: the child's rusage)
//   send_cpu_share, recv_cpu_share CPU seconds per wall second: a side that
//                                  waits for a paced line should sleep
//   line_share                     bytes_per_second over the line's bytes per
//                                  second (paced runs)
//   notices                        HasError notices of our ends: retries,
//                                  restarts
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/transfer_run.h"

namespace talvex::bench {

constexpr size_t kMiB = 1024 * 1024;
constexpr auto kLimit = std::chrono::minutes(5);
constexpr const char* kFileName = "bench.bin";

/// One run's line and directories, with bench.bin in the sender's.
struct BenchLine {
  BenchLine(int32_t baud, const std::vector<uint8_t>& content);

  /// Our control sending bench.bin from end A, or receiving on end B (an
  /// XModem download is stored as bench.bin).
  testing::TransferEnd OurSender(ProtocolType protocol) const;
  testing::TransferEnd OurReceiver(ProtocolType protocol) const;
  /// The installed `program` with `args` on end A in the sender's
  /// directory, or on end B in the receiver's.
  testing::TransferEnd PeerSender(const std::string& program, const std::vector<std::string>& args) const;
  testing::TransferEnd PeerReceiver(const std::string& program, const std::vector<std::string>& args) const;

  platform::NullModemCable cable;
  testing::TempDir send_dir;
  testing::TempDir receive_dir;
  testing::TempDir logs;

 private:
  testing::TransferEnd Peer(const std::string& program, const std::vector<std::string>& args, const std::string& tty,
                            const testing::TempDir& dir, const std::string& log) const;
};

/// False, and the benchmark skipped with a message, when one of `programs`
/// is not installed.
bool PeersInstalled(benchmark::State& state, const std::vector<std::string>& programs);

/// How the copy may differ from the file: XModem carries no length, so a
/// receiver keeps (lrzsz's rx) or trims (ours) the SUB padding of the last
/// block.
enum class Copy { kExact, kXModemPadding };

/// Runs one transfer and reports it, or skips the benchmark with the reason
/// when an end fails or the copy differs.
void RunAndReport(benchmark::State& state, const BenchLine& line, const testing::TransferEnd& sender,
                  const testing::TransferEnd& receiver, const std::vector<uint8_t>& content, int32_t baud,
                  Copy copy = Copy::kExact, bool receiver_first = false);

/// Sets the counters above for one run of `bytes` in `wall` seconds.
void Report(benchmark::State& state, size_t bytes, double wall, double send_cpu, double recv_cpu, int32_t baud);

/// A benchmark of one iteration, timed by hand, in milliseconds: a transfer
/// of a megabyte is long enough to time, and a second one would only double
/// the run.
benchmark::internal::Benchmark* Once(benchmark::internal::Benchmark* b);

/// Registers the benchmarks with `register_all` and runs those asked for.
int Main(int argc, char** argv, void (*register_all)());

}  // namespace talvex::bench
