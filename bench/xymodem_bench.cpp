// XModem/YModem throughput and CPU cost: our sender to our receiver over a
// virtual null-modem cable, beside lrzsz (sx to rx, sb to rb) over the same
// kind of cable in the same run.
//
// Reported per run:
//   bytes_per_second  file bytes over the wall time of the transfer
//   send_cpu, recv_cpu             CPU seconds of each side (our sides: the
//                                  thread's own CPU clock; lrzsz: the child's
//                                  rusage)
//   send_cpu_share, recv_cpu_share CPU seconds per wall second
//
// The "Paced" runs use a cable paced like a 115200-baud line, where a
// transfer spends most of its time waiting for the line: their CPU shares
// tell whether the waits sleep (in poll, with a ~1 ms cap) or spin.
//
// The benchmarks are linked with the core library only, so the test
// helpers they share with the interop tests are compiled in here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"

namespace talvex::bench {
namespace {

using testing::ControlJob;
using testing::LoopbackResult;
using testing::PeerExit;
using testing::PeerOptions;
using testing::PeerProcess;
using testing::TempDir;

constexpr size_t kMiB = 1024 * 1024;
constexpr auto kLimit = std::chrono::minutes(5);

// Each benchmark runs one iteration: a transfer of a megabyte is long enough
// to time, and a second one would only double the run.
void Report(benchmark::State& state, size_t bytes, double wall, double send_cpu, double recv_cpu) {
  state.SetIterationTime(wall);
  state.SetBytesProcessed(int64_t(bytes));  // one iteration per run
  state.counters["send_cpu"] = send_cpu;
  state.counters["recv_cpu"] = recv_cpu;
  state.counters["send_cpu_share"] = wall > 0 ? send_cpu / wall : 0;
  state.counters["recv_cpu_share"] = wall > 0 ? recv_cpu / wall : 0;
}

// Our sender to our receiver: one file of `size` random bytes, checked.
void Ours(benchmark::State& state, ProtocolType protocol, size_t size, int32_t line_baud) {
  const std::vector<uint8_t> content = testing::RandomBytes(size, 2024);
  for (auto _ : state) {
    platform::NullModemCable cable(line_baud);
    TempDir send_dir;
    TempDir receive_dir;
    send_dir.Write("bench.bin", content);
    const bool ymodem = protocol == YModem || protocol == YModemG;
    ControlJob sender{cable.EndA(), protocol, FileUpload, send_dir.path(), {"bench.bin"}, "", 115200};
    ControlJob receiver{cable.EndB(), protocol, FileDownload, receive_dir.path(), {}, ymodem ? "" : "bench.bin",
                        115200};
    LoopbackResult r = testing::RunLoopback(sender, receiver, kLimit);
    if (!r.sender.Finished() || !r.receiver.Finished()) {
      state.SkipWithError(("transfer failed; sender:\n" + r.sender.Events()).c_str());
      return;
    }
    // Random content seldom ends in SUB; XModem would trim it if it did.
    std::vector<uint8_t> got = receive_dir.Read("bench.bin");
    if (got != content && !(got.size() < content.size() && content.back() == 26)) {
      state.SkipWithError(("copy differs: " + testing::FirstDifference(content, got)).c_str());
      return;
    }
    Report(state, size, std::max(r.sender.wall_seconds, r.receiver.wall_seconds), r.sender.cpu_seconds,
           r.receiver.cpu_seconds);
  }
}

// An lrzsz sender on one end and an lrzsz receiver on the other.
void Lrzsz(benchmark::State& state, const std::vector<std::string>& sender_args,
           const std::vector<std::string>& receiver_args, size_t size, int32_t line_baud) {
  const std::string send_program = testing::FindPeer(sender_args[0]);
  const std::string receive_program = testing::FindPeer(receiver_args[0]);
  if (send_program.empty() || receive_program.empty()) {
    state.SkipWithError("lrzsz is not installed");
    return;
  }
  const std::vector<uint8_t> content = testing::RandomBytes(size, 2024);
  for (auto _ : state) {
    platform::NullModemCable cable(line_baud);
    TempDir send_dir;
    TempDir receive_dir;
    TempDir logs;
    send_dir.Write("bench.bin", content);
    PeerOptions send_options{.program = send_program,
                             .args = {sender_args.begin() + 1, sender_args.end()},
                             .tty = cable.EndA(),
                             .cwd = send_dir.path(),
                             .log_path = logs / "send.log",
                             .drain_shim = true,
                             .limit = kLimit};
    send_options.args.push_back("bench.bin");
    PeerOptions receive_options{.program = receive_program,
                                .args = {receiver_args.begin() + 1, receiver_args.end()},
                                .tty = cable.EndB(),
                                .cwd = receive_dir.path(),
                                .log_path = logs / "receive.log",
                                .drain_shim = true,
                                .limit = kLimit};
    PeerProcess sender(send_options);
    PeerProcess receiver(receive_options);
    std::string error;
    if (!sender.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // The sender sets up its line (and flushes its input) before the
    // receiver's first start character arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    if (!receiver.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    PeerExit received = receiver.Wait();
    const auto end = std::chrono::steady_clock::now();
    PeerExit sent = sender.Wait(std::chrono::seconds(10));
    if (!received.Succeeded() || !sent.Succeeded()) {
      state.SkipWithError(("lrzsz failed: sender " + sent.Describe() + ", receiver " + received.Describe() + "\n" +
                           sender.Log() + receiver.Log())
                              .c_str());
      return;
    }
    std::vector<uint8_t> got = receive_dir.Read("bench.bin");
    got.resize(std::min(got.size(), content.size()));  // rx keeps XModem's padding
    if (got != content) {
      state.SkipWithError(("copy differs: " + testing::FirstDifference(content, got)).c_str());
      return;
    }
    Report(state, size, std::chrono::duration<double>(end - start).count(), sent.cpu_seconds, received.cpu_seconds);
  }
}

struct Variant {
  const char* name;
  ProtocolType protocol;
};

constexpr Variant kVariants[] = {{"XModemChecksum", XModemChecksum},
                                 {"XModemCRC", XModemCRC},
                                 {"XModem1K", XModem1K},
                                 {"YModem", YModem},
                                 {"YModemG", YModemG}};

void Register() {
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  for (const auto& v : kVariants) {
    configure(
        benchmark::RegisterBenchmark((std::string("Ours/") + v.name + "/1MiB").c_str(), Ours, v.protocol, kMiB, 0));
  }
  configure(benchmark::RegisterBenchmark("Lrzsz/sx-rx_CRC/1MiB", Lrzsz, std::vector<std::string>{"sx"},
                                         std::vector<std::string>{"rx", "-c", "bench.bin"}, kMiB, 0));
  configure(benchmark::RegisterBenchmark("Lrzsz/sx-k-rx_1K/1MiB", Lrzsz, std::vector<std::string>{"sx", "-k"},
                                         std::vector<std::string>{"rx", "-c", "bench.bin"}, kMiB, 0));
  configure(benchmark::RegisterBenchmark("Lrzsz/sb-rb_YModem/1MiB", Lrzsz, std::vector<std::string>{"sb"},
                                         std::vector<std::string>{"rb"}, kMiB, 0));

  // Mostly waiting: a line paced at 115200 baud.
  for (const auto& v : {kVariants[1], kVariants[3], kVariants[4]}) {
    configure(benchmark::RegisterBenchmark((std::string("Paced115200/Ours/") + v.name + "/64KiB").c_str(), Ours,
                                           v.protocol, 64 * 1024, 115200));
  }
  configure(benchmark::RegisterBenchmark("Paced115200/Lrzsz/sb-rb_YModem/64KiB", Lrzsz, std::vector<std::string>{"sb"},
                                         std::vector<std::string>{"rb"}, 64 * 1024, 115200));
}

}  // namespace
}  // namespace talvex::bench

int main(int argc, char** argv) {
  talvex::bench::Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
