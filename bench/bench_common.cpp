/*
 * Sets up, runs and reports one benchmarked transfer. BenchLine holds a paced null-modem cable and
 * writes bench.bin into the sender's directory. It hands out our control or an installed peer,
 * sending on end A or receiving on end B. RunAndReport runs such a pair, checks the received copy
 * against the content and fills the counters through Report; any failure skips the benchmark with
 * the reason instead. Once and Main configure and run the registered benchmarks.
 */
#include "bench/bench_common.h"

#include <algorithm>

namespace talvex::bench {

namespace {

constexpr uint8_t kSUB = 26;

// Counts the log events of our end that start with "HasError:"; a peer end always counts 0.
int Notices(const testing::EndResult& end) {
  if (!end.ours) return 0;
  int n = 0;
  // rfind at position 0 is a prefix test, and the bool adds as 0 or 1.
  for (const auto& e : end.control.log.events) n += e.rfind("HasError:", 0) == 0;
  return n;
}

// The copy, less the SUB padding that XModem may add or trim, is the file.
bool SameFile(const std::vector<uint8_t>& content, const std::vector<uint8_t>& got, Copy copy) {
  // An identical copy passes at once; under kExact any difference is final.
  if (got == content || copy == Copy::kExact) return got == content;
  // For example, 1000 content bytes and a 1024-byte copy pass only if the first 1000 match and the
  // last 24 are all SUB; a shorter copy must match the start of content, whose extra tail must be
  // all SUB.
  const auto& shorter = got.size() < content.size() ? got : content;
  const auto& longer = got.size() < content.size() ? content : got;
  return std::equal(shorter.begin(), shorter.end(), longer.begin()) &&
         std::all_of(longer.begin() + std::ptrdiff_t(shorter.size()), longer.end(),
                     [](uint8_t b) { return b == kSUB; });
}

}  // namespace

BenchLine::BenchLine(int32_t baud, const std::vector<uint8_t>& content) : cable(baud) {
  send_dir.Write(kFileName, content);
}

testing::TransferEnd BenchLine::OurSender(ProtocolType protocol) const {
  return testing::TransferEnd::Ours(
      testing::ControlJob{cable.EndA(), protocol, FileUpload, send_dir.path(), {kFileName}, "", 115200});
}

testing::TransferEnd BenchLine::OurReceiver(ProtocolType protocol) const {
  // An XModem download is given bench.bin as its name, since RunAndReport reads the copy under
  // kFileName.
  return testing::TransferEnd::Ours(testing::ControlJob{
      cable.EndB(), protocol, FileDownload, receive_dir.path(), {}, IsXModem(protocol) ? kFileName : "", 115200});
}

testing::TransferEnd BenchLine::PeerSender(const std::string& program, const std::vector<std::string>& args) const {
  return Peer(program, args, cable.EndA(), send_dir, "send.log");
}

testing::TransferEnd BenchLine::PeerReceiver(const std::string& program, const std::vector<std::string>& args) const {
  return Peer(program, args, cable.EndB(), receive_dir, "receive.log");
}

testing::TransferEnd BenchLine::Peer(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& tty, const testing::TempDir& dir,
                                     const std::string& log) const {
  // Each peer writes its log under the line's logs directory and is bounded by kLimit.
  return testing::TransferEnd::Peer(testing::PeerOptions{.program = testing::FindPeer(program),
                                                         .args = args,
                                                         .tty = tty,
                                                         .cwd = dir.path(),
                                                         .log_path = logs / log,
                                                         .drain_shim = true,
                                                         .limit = kLimit});
}

bool PeersInstalled(benchmark::State& state, const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    // The first missing program skips the benchmark and ends the check.
    if (testing::FindPeer(program).empty()) {
      state.SkipWithError((program + " is not installed").c_str());
      return false;
    }
  }
  return true;
}

void RunAndReport(benchmark::State& state, const BenchLine& line, const testing::TransferEnd& sender,
                  const testing::TransferEnd& receiver, const std::vector<uint8_t>& content, int32_t baud, Copy copy,
                  bool receiver_first) {
  testing::TransferOptions options;
  options.limit = kLimit;
  options.receiver_first = receiver_first;
  // A peer started first sets up its line; C-Kermit takes longer than lrzsz.
  if (receiver_first) options.settle = std::chrono::milliseconds(300);
  const testing::TransferResult r = testing::RunTransfer(sender, receiver, options);
  if (!r.Succeeded()) {
    state.SkipWithError(("transfer failed:" + r.Trace()).c_str());
    return;
  }
  const std::vector<uint8_t> got = line.receive_dir.Read(kFileName);
  if (!SameFile(content, got, copy)) {
    state.SkipWithError(("copy differs: " + testing::FirstDifference(content, got)).c_str());
    return;
  }
  Report(state, content.size(), r.wall_seconds(), r.sender.cpu_seconds(), r.receiver.cpu_seconds(), baud);
  // Set after Report, so a skipped run reports no notices.
  state.counters["notices"] = Notices(r.sender) + Notices(r.receiver);
}

void Report(benchmark::State& state, size_t bytes, double wall, double send_cpu, double recv_cpu, int32_t baud) {
  // Once sets UseManualTime, so the transfer's wall time is the iteration's time.
  state.SetIterationTime(wall);
  state.SetBytesProcessed(int64_t(bytes));  // one iteration per run
  state.counters["send_cpu"] = send_cpu;
  state.counters["recv_cpu"] = recv_cpu;
  state.counters["send_cpu_share"] = wall > 0 ? send_cpu / wall : 0;
  state.counters["recv_cpu_share"] = wall > 0 ? recv_cpu / wall : 0;
  // The line moves baud/10 bytes a second. At 115200 baud that is 11520 B/s, so 262144 bytes in 25
  // s gives about 0.91. An unpaced run, with baud 0, sets no line_share.
  if (baud > 0 && wall > 0) state.counters["line_share"] = double(bytes) / wall / (baud / 10.0);
}

benchmark::internal::Benchmark* Once(benchmark::internal::Benchmark* b) {
  return b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

int Main(int argc, char** argv, void (*register_all)()) {
  // Registers before Initialize, so RunSpecifiedBenchmarks can select among them.
  register_all();
  benchmark::Initialize(&argc, argv);
  // Unrecognized arguments exit with 1 before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace talvex::bench
