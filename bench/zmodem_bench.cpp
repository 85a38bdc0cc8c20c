// ZModem throughput and CPU cost, 1 MiB of random bytes over a virtual
// null-modem cable: our sender to our receiver, sz to our receiver, our
// sender to rz, and sz to rz, all in the same run, unpaced and paced like a
// 115200-baud line (11520 bytes per second of line).
//
// Reported per run:
//   bytes_per_second               file bytes over the wall time of the transfer
//   line_share                     bytes_per_second / 11520 (paced runs)
//   send_cpu, recv_cpu             CPU seconds of each side (ours: the thread's
//                                  CPU clock; lrzsz: the child's rusage)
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
using testing::ControlResult;
using testing::PeerExit;
using testing::PeerOptions;
using testing::PeerProcess;
using testing::TempDir;

constexpr size_t kMiB = 1024 * 1024;
constexpr auto kLimit = std::chrono::minutes(5);

// One side of a transfer: our control, or an lrzsz program ("sz", "rz").
struct Side {
  std::string program;  // empty: our control
  bool Ours() const { return program.empty(); }
};

void Report(benchmark::State& state, size_t bytes, double wall, double send_cpu, double recv_cpu, int32_t baud) {
  state.SetIterationTime(wall);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["send_cpu"] = send_cpu;
  state.counters["recv_cpu"] = recv_cpu;
  if (baud > 0 && wall > 0) state.counters["line_share"] = double(bytes) / wall / (baud / 10.0);
}

void Transfer(benchmark::State& state, Side sender, Side receiver, size_t size, int32_t baud) {
  for (const Side* side : {&sender, &receiver}) {
    if (!side->Ours() && testing::FindPeer(side->program).empty()) {
      state.SkipWithError("lrzsz is not installed");
      return;
    }
  }
  const std::vector<uint8_t> content = testing::RandomBytes(size, 2024);
  for (auto _ : state) {
    platform::NullModemCable cable(baud);
    TempDir send_dir;
    TempDir receive_dir;
    TempDir logs;
    send_dir.Write("bench.bin", content);

    // A peer on `end`; a sending peer is given the file's name.
    auto peer_options = [&](const Side& side, const std::string& end, const std::string& dir, bool sends) {
      PeerOptions options;
      options.program = testing::FindPeer(side.program);
      if (sends) options.args.push_back("bench.bin");
      options.tty = end;
      options.cwd = dir;
      options.log_path = logs / (side.program + ".log");
      options.drain_shim = true;
      options.limit = kLimit;
      return options;
    };
    ControlJob send_job{cable.EndA(), ZModem, FileUpload, send_dir.path(), {"bench.bin"}, "", 115200};
    ControlJob receive_job{cable.EndB(), ZModem, FileDownload, receive_dir.path(), {}, "", 115200};

    double wall = 0, send_cpu = 0, recv_cpu = 0;
    std::string failure;
    if (sender.Ours() && receiver.Ours()) {
      const testing::LoopbackResult r = testing::RunLoopback(send_job, receive_job, kLimit);
      if (!r.sender.Finished() || !r.receiver.Finished()) failure = "sender:\n" + r.sender.Events();
      wall = std::max(r.sender.wall_seconds, r.receiver.wall_seconds);
      send_cpu = r.sender.cpu_seconds;
      recv_cpu = r.receiver.cpu_seconds;
    } else if (sender.Ours()) {
      PeerProcess peer(peer_options(receiver, cable.EndB(), receive_dir.path(), false));
      testing::ControlThread ours(send_job);
      ours.Start();
      ours.WaitForDoInit(std::chrono::seconds(10));
      peer.Start(&failure);
      const ControlResult& r = ours.Join(kLimit);
      const PeerExit e = peer.Wait(std::chrono::seconds(10));
      if (!r.Finished() || !e.Succeeded()) failure += r.Events() + e.Describe() + peer.Log();
      wall = r.wall_seconds;
      send_cpu = r.cpu_seconds;
      recv_cpu = e.cpu_seconds;
    } else {
      PeerProcess peer(peer_options(sender, cable.EndA(), send_dir.path(), true));
      PeerProcess other(peer_options(receiver, cable.EndB(), receive_dir.path(), false));
      testing::ControlThread ours(receive_job);
      peer.Start(&failure);
      // lrzsz flushes its input while it sets up the line.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto start = std::chrono::steady_clock::now();
      if (receiver.Ours()) {
        ours.Start();
        const ControlResult& r = ours.Join(kLimit);
        const PeerExit e = peer.Wait(std::chrono::seconds(10));
        if (!r.Finished() || !e.Succeeded()) failure += r.Events() + e.Describe() + peer.Log();
        wall = r.wall_seconds;
        send_cpu = e.cpu_seconds;
        recv_cpu = r.cpu_seconds;
      } else {
        other.Start(&failure);
        const PeerExit received = other.Wait();
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const PeerExit sent = peer.Wait(std::chrono::seconds(10));
        if (!received.Succeeded() || !sent.Succeeded()) failure += sent.Describe() + received.Describe() + peer.Log();
        send_cpu = sent.cpu_seconds;
        recv_cpu = received.cpu_seconds;
      }
    }
    if (!failure.empty()) {
      state.SkipWithError(("transfer failed: " + failure).c_str());
      return;
    }
    if (receive_dir.Read("bench.bin") != content) {
      state.SkipWithError("the copy differs");
      return;
    }
    Report(state, size, wall, send_cpu, recv_cpu, baud);
  }
}

void Register() {
  const Side ours{};
  const Side sz{"sz"};
  const Side rz{"rz"};
  const struct {
    const char* name;
    Side sender;
    Side receiver;
  } pairs[] = {{"Ours-Ours", ours, ours}, {"sz-Ours", sz, ours}, {"Ours-rz", ours, rz}, {"sz-rz", sz, rz}};
  for (const int32_t baud : {0, 115200}) {
    for (const auto& p : pairs) {
      const std::string name = std::string(baud ? "Paced115200/" : "Unpaced/") + p.name + "/1MiB";
      benchmark::RegisterBenchmark(name.c_str(), Transfer, p.sender, p.receiver, kMiB, baud)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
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
