// ZModem throughput and CPU cost, 1 MiB of random bytes over a virtual
// null-modem cable: our sender to our receiver, sz to our receiver, our
// sender to rz, and sz to rz, all in the same run, unpaced and paced like a
// 115200-baud line (11520 bytes per second of line). The counters are
// bench_common.h's.
//
// The RawLine runs move bytes through the cable alone: the most that any
// protocol can get from the line in the same run, on a machine as busy.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace talvex::bench {
namespace {

// One side of a transfer: our control, or an lrzsz program ("sz", "rz").
struct Side {
  std::string program;  // empty: our control
  bool Ours() const { return program.empty(); }
};

void Transfer(benchmark::State& state, Side sender, Side receiver, size_t size, int32_t baud) {
  for (const Side* side : {&sender, &receiver}) {
    if (!side->Ours() && !PeersInstalled(state, {side->program})) return;
  }
  const std::vector<uint8_t> content = testing::RandomBytes(size, 2024);
  for (auto _ : state) {
    const BenchLine line(baud, content);
    RunAndReport(state, line, sender.Ours() ? line.OurSender(ZModem) : line.PeerSender(sender.program, {kFileName}),
                 receiver.Ours() ? line.OurReceiver(ZModem) : line.PeerReceiver(receiver.program, {}), content,
                 baud);
  }
}

// The cable alone: 1 MiB written raw into one end and read from the other,
// the most any protocol can get from it in this run.
void RawLine(benchmark::State& state, size_t size, int32_t baud) {
  const std::vector<uint8_t> content = testing::RandomBytes(size, 2024);
  for (auto _ : state) {
    platform::NullModemCable cable(baud);
    const int a = ::open(cable.EndA().c_str(), O_RDWR | O_NOCTTY);
    const int b = ::open(cable.EndB().c_str(), O_RDWR | O_NOCTTY);
    for (const int fd : {a, b}) {
      termios t{};
      ::tcgetattr(fd, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(a, content.data() + done, std::min<size_t>(4096, size - done));
        if (n <= 0) break;
        done += size_t(n);
      }
    });
    std::vector<uint8_t> got(size);
    size_t received = 0;
    while (received < size) {
      const ssize_t n = ::read(b, got.data() + received, size - received);
      if (n <= 0) break;
      received += size_t(n);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ::close(a);
    ::close(b);
    if (got != content) {
      state.SkipWithError("the line lost or changed bytes");
      return;
    }
    Report(state, size, wall, 0, 0, baud);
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
    Once(benchmark::RegisterBenchmark(baud ? "Paced115200/RawLine/1MiB" : "Unpaced/RawLine/1MiB", RawLine, kMiB, baud));
    for (const auto& p : pairs) {
      const std::string name = std::string(baud ? "Paced115200/" : "Unpaced/") + p.name + "/1MiB";
      Once(benchmark::RegisterBenchmark(name.c_str(), Transfer, p.sender, p.receiver, kMiB, baud));
      // A quarter of it, for a quick look.
      Once(benchmark::RegisterBenchmark((name.substr(0, name.size() - 4) + "256KiB").c_str(), Transfer, p.sender,
                                        p.receiver, kMiB / 4, baud));
    }
  }
}

}  // namespace
}  // namespace talvex::bench

int main(int argc, char** argv) { return talvex::bench::Main(argc, argv, talvex::bench::Register); }
