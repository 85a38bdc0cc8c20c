// Kermit throughput and CPU cost over a virtual null-modem cable paced like a
// 115200-baud line: our sender to our receiver, ours to C-Kermit and back,
// and C-Kermit to C-Kermit in the same run.
//
// Reported per run:
//   bytes_per_second               file bytes over the wall time
//   line_share                     that rate over the line's 11520 bytes/s
//   send_cpu, recv_cpu             CPU seconds of each side (ours: the
//                                  thread's CPU clock; C-Kermit: rusage)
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
using testing::ControlThread;
using testing::PeerExit;
using testing::PeerOptions;
using testing::PeerProcess;
using testing::TempDir;

constexpr size_t kSize = 256 * 1024;
constexpr int32_t kLineBaud = 115200;
constexpr auto kLimit = std::chrono::minutes(5);

void Report(benchmark::State& state, double wall, double send_cpu, double recv_cpu) {
  state.SetIterationTime(wall);
  state.SetBytesProcessed(int64_t(kSize));
  state.counters["line_share"] = wall > 0 ? double(kSize) / wall / (kLineBaud / 10.0) : 0;
  state.counters["send_cpu"] = send_cpu;
  state.counters["recv_cpu"] = recv_cpu;
}

// C-Kermit on one end of `cable`: receive into `dir`, or send bench.bin.
PeerOptions CKermit(const std::string& tty, const std::string& dir, const std::string& log, bool send) {
  PeerOptions o;
  o.program = testing::FindPeer("kermit");
  o.args = {"-Y", "-B", "-q", "-i", "-l", tty, "-b", "115200", "-C", "set carrier-watch off"};
  if (send) {
    o.args.insert(o.args.end(), {"-P", "-s", "bench.bin"});
  } else {
    o.args.insert(o.args.end(), {"-w", "-r"});
  }
  o.tty = tty;
  o.cwd = dir;
  o.log_path = log;
  o.drain_shim = true;
  o.limit = kLimit;
  return o;
}

enum class End { kOurs, kCKermit };

void Run(benchmark::State& state, End from, End to) {
  if (testing::FindPeer("kermit").empty() && (from == End::kCKermit || to == End::kCKermit)) {
    state.SkipWithError("C-Kermit is not installed");
    return;
  }
  const std::vector<uint8_t> content = testing::RandomBytes(kSize, 2024);
  for (auto _ : state) {
    platform::NullModemCable cable(kLineBaud);
    TempDir send_dir, receive_dir, logs;
    send_dir.Write("bench.bin", content);
    ControlJob send_job{cable.EndA(), Kermit, FileUpload, send_dir.path(), {"bench.bin"}, "", 115200};
    ControlJob receive_job{cable.EndB(), Kermit, FileDownload, receive_dir.path(), {}, "", 115200};
    ControlThread our_sender(send_job), our_receiver(receive_job);
    PeerProcess their_sender(CKermit(cable.EndA(), send_dir.path(), logs / "send.log", true));
    PeerProcess their_receiver(CKermit(cable.EndB(), receive_dir.path(), logs / "receive.log", false));

    // The receiver is up first, so that the sender's first packet is not
    // lost to a port that is not open yet.
    std::string error;
    if (to == End::kOurs) {
      our_receiver.Start();
      our_receiver.WaitForDoInit(std::chrono::seconds(10));
    } else if (!their_receiver.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sender_start = std::chrono::steady_clock::now();
    if (from == End::kOurs) {
      our_sender.Start();
    } else if (!their_sender.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    double send_cpu = 0, recv_cpu = 0;
    bool ok = true;
    std::string trace;
    if (to == End::kOurs) {
      const auto& r = our_receiver.Join(kLimit);
      ok = ok && r.Finished();
      recv_cpu = r.cpu_seconds;
      trace += r.Events();
    } else {
      const PeerExit e = their_receiver.Wait();
      ok = ok && e.Succeeded();
      recv_cpu = e.cpu_seconds;
      trace += e.Describe() + their_receiver.Log();
    }
    const auto end = std::chrono::steady_clock::now();
    if (from == End::kOurs) {
      const auto& r = our_sender.Join(kLimit);
      ok = ok && r.Finished();
      send_cpu = r.cpu_seconds;
    } else {
      const PeerExit e = their_sender.Wait(std::chrono::seconds(20));
      ok = ok && e.Succeeded();
      send_cpu = e.cpu_seconds;
      trace += e.Describe() + their_sender.Log();
    }
    if (!ok || receive_dir.Read("bench.bin") != content) {
      state.SkipWithError(("transfer failed or copy differs\n" + trace).c_str());
      return;
    }
    Report(state, std::chrono::duration<double>(end - sender_start).count(), send_cpu, recv_cpu);
  }
}

void Register() {
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  configure(benchmark::RegisterBenchmark("Paced115200/Kermit/Ours-Ours/256KiB", Run, End::kOurs, End::kOurs));
  configure(benchmark::RegisterBenchmark("Paced115200/Kermit/Ours-CKermit/256KiB", Run, End::kOurs, End::kCKermit));
  configure(benchmark::RegisterBenchmark("Paced115200/Kermit/CKermit-Ours/256KiB", Run, End::kCKermit, End::kOurs));
  configure(
      benchmark::RegisterBenchmark("Paced115200/Kermit/CKermit-CKermit/256KiB", Run, End::kCKermit, End::kCKermit));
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
