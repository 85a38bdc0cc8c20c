// XModem/YModem throughput and CPU cost: our sender to our receiver over a
// virtual null-modem cable, beside lrzsz (sx to rx, sb to rb) over the same
// kind of cable in the same run. The counters are bench_common.h's.
//
// The "Paced" runs use a cable paced like a 115200-baud line, where a
// transfer spends most of its time waiting for the line: their CPU shares
// tell whether the waits sleep (in poll, with a ~1 ms cap) or spin.
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace talvex::bench {
namespace {

// Our sender to our receiver: one file of `size` random bytes, checked.
void Ours(benchmark::State& state, ProtocolType protocol, size_t size, int32_t line_baud) {
  const std::vector<uint8_t> content = testing::RandomBytes(size, 2024);
  for (auto _ : state) {
    const BenchLine line(line_baud, content);
    // Random content seldom ends in SUB; XModem would trim it if it did.
    RunAndReport(state, line, line.OurSender(protocol), line.OurReceiver(protocol), content, line_baud,
                 Copy::kXModemPadding);
  }
}

// An lrzsz sender on one end and an lrzsz receiver on the other; the
// sender's file name follows its arguments.
void Lrzsz(benchmark::State& state, const std::vector<std::string>& sender_args,
           const std::vector<std::string>& receiver_args, size_t size, int32_t line_baud) {
  if (!PeersInstalled(state, {sender_args[0], receiver_args[0]})) return;
  const std::vector<uint8_t> content = testing::RandomBytes(size, 2024);
  for (auto _ : state) {
    const BenchLine line(line_baud, content);
    std::vector<std::string> send_args(sender_args.begin() + 1, sender_args.end());
    send_args.push_back(kFileName);
    // rx keeps XModem's padding.
    RunAndReport(state, line, line.PeerSender(sender_args[0], send_args),
                 line.PeerReceiver(receiver_args[0], {receiver_args.begin() + 1, receiver_args.end()}), content,
                 line_baud, Copy::kXModemPadding);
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
  for (const auto& v : kVariants) {
    Once(benchmark::RegisterBenchmark((std::string("Ours/") + v.name + "/1MiB").c_str(), Ours, v.protocol, kMiB, 0));
  }
  Once(benchmark::RegisterBenchmark("Lrzsz/sx-rx_CRC/1MiB", Lrzsz, std::vector<std::string>{"sx"},
                                    std::vector<std::string>{"rx", "-c", "bench.bin"}, kMiB, 0));
  Once(benchmark::RegisterBenchmark("Lrzsz/sx-k-rx_1K/1MiB", Lrzsz, std::vector<std::string>{"sx", "-k"},
                                    std::vector<std::string>{"rx", "-c", "bench.bin"}, kMiB, 0));
  Once(benchmark::RegisterBenchmark("Lrzsz/sb-rb_YModem/1MiB", Lrzsz, std::vector<std::string>{"sb"},
                                    std::vector<std::string>{"rb"}, kMiB, 0));

  // Mostly waiting: a line paced at 115200 baud.
  for (const auto& v : {kVariants[1], kVariants[3], kVariants[4]}) {
    Once(benchmark::RegisterBenchmark((std::string("Paced115200/Ours/") + v.name + "/64KiB").c_str(), Ours,
                                      v.protocol, 64 * 1024, 115200));
  }
  Once(benchmark::RegisterBenchmark("Paced115200/Lrzsz/sb-rb_YModem/64KiB", Lrzsz, std::vector<std::string>{"sb"},
                                    std::vector<std::string>{"rb"}, 64 * 1024, 115200));
}

}  // namespace
}  // namespace talvex::bench

int main(int argc, char** argv) { return talvex::bench::Main(argc, argv, talvex::bench::Register); }
