// The cost of the yield that the engines make once per byte, and of the
// CRC-16 that makes it: an idle yield must stay well under a microsecond so
// that a 1 KB block check stays well under 100 µs.
#include <benchmark/benchmark.h>

#include "platform/message_loop.h"
#include "transfer/comm_calls.h"
#include "transfer/shared_state.h"

namespace talvex {
namespace {

// A yield with nothing posted and the transfer's one timer enabled, as
// during a transfer.
void BM_IdleYieldWithOneTimer(benchmark::State& state) {
  transfer::SharedState s{platform::Environment{}};
  platform::Timer timer(*s.env.clock, 5000, [] {});
  timer.SetEnabled(true);
  for (auto _ : state) s.Yield();
  timer.SetEnabled(false);
}
BENCHMARK(BM_IdleYieldWithOneTimer);

void BM_BareDoEvents(benchmark::State& state) {
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  for (auto _ : state) loop.DoEvents();
}
BENCHMARK(BM_BareDoEvents);

// CRC16 over a 1024-byte block, yielding once per byte, timer enabled.
void BM_Crc16Over1024Bytes(benchmark::State& state) {
  transfer::SharedState s{platform::Environment{}};
  transfer::CommCalls comm(s);
  for (int i = 0; i < 1024; ++i) s.DataBuffer[i] = uint8_t(i * 37 + 11);
  platform::Timer timer(*s.env.clock, 5000, [] {});
  timer.SetEnabled(true);
  for (auto _ : state) {
    comm.CRC16(0, 1024, true);
    benchmark::DoNotOptimize(s.CrcValue);
  }
  timer.SetEnabled(false);
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_Crc16Over1024Bytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvex

BENCHMARK_MAIN();
