// Kermit throughput and CPU cost over a virtual null-modem cable paced like a
// 115200-baud line: our sender to our receiver, ours to C-Kermit and back,
// and C-Kermit to C-Kermit in the same run. The counters are
// bench_common.h's.
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace talvex::bench {
namespace {

constexpr size_t kSize = 256 * 1024;
constexpr int32_t kLineBaud = 115200;

enum class End { kOurs, kCKermit };

// C-Kermit on end `tty` of the cable: receive, or send bench.bin.
std::vector<std::string> CKermitArgs(const std::string& tty, bool send) {
  std::vector<std::string> args = {"-Y", "-B", "-q", "-i", "-l", tty, "-b", "115200", "-C", "set carrier-watch off"};
  if (send) {
    args.insert(args.end(), {"-P", "-s", kFileName});
  } else {
    args.insert(args.end(), {"-w", "-r"});
  }
  return args;
}

void Run(benchmark::State& state, End from, End to) {
  if ((from == End::kCKermit || to == End::kCKermit) && !PeersInstalled(state, {"kermit"})) return;
  const std::vector<uint8_t> content = testing::RandomBytes(kSize, 2024);
  for (auto _ : state) {
    const BenchLine line(kLineBaud, content);
    // The receiver is up first, so that the sender's first packet is not
    // lost to a port that is not open yet.
    RunAndReport(state, line,
                 from == End::kOurs ? line.OurSender(Kermit)
                                    : line.PeerSender("kermit", CKermitArgs(line.cable.EndA(), true)),
                 to == End::kOurs ? line.OurReceiver(Kermit)
                                  : line.PeerReceiver("kermit", CKermitArgs(line.cable.EndB(), false)),
                 content, kLineBaud, Copy::kExact, true);
  }
}

void Register() {
  Once(benchmark::RegisterBenchmark("Paced115200/Kermit/Ours-Ours/256KiB", Run, End::kOurs, End::kOurs));
  Once(benchmark::RegisterBenchmark("Paced115200/Kermit/Ours-CKermit/256KiB", Run, End::kOurs, End::kCKermit));
  Once(benchmark::RegisterBenchmark("Paced115200/Kermit/CKermit-Ours/256KiB", Run, End::kCKermit, End::kOurs));
  Once(benchmark::RegisterBenchmark("Paced115200/Kermit/CKermit-CKermit/256KiB", Run, End::kCKermit, End::kCKermit));
}

}  // namespace
}  // namespace talvex::bench

int main(int argc, char** argv) { return talvex::bench::Main(argc, argv, talvex::bench::Register); }
