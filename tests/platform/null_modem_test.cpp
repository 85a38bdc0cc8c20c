/*
 * Tests `NullModemCable`, which offers two end paths that open as serial devices through
 * `OpenPosixSerial` and relays bytes between them on a thread of its own, optionally paced to a
 * baud rate, corrupted by seeded noise, thinned by seeded drops, or delayed by latency. The
 * helpers open an end at 115200 baud with fixed time-outs, drain whatever `ClearCommError` reports
 * as waiting, and poll until a byte count or a deadline is reached. The tests check both
 * directions at once, reopening an end, pacing, the repeatability of noise and drops, latency, an
 * end that nobody reads, and shutdown of the relay thread.
 */
#include "platform/null_modem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/serial_device.h"

namespace talvex::platform {
namespace {

using std::chrono::milliseconds;
using Stopwatch = std::chrono::steady_clock;

std::vector<uint8_t> Random(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = uint8_t(rng());
  return bytes;
}

std::unique_ptr<SerialDevice> OpenEnd(const std::string& path) {
  // The port name is given the `\\.\` prefix before it is opened, and a failed open returns null.
  auto port = OpenPosixSerial("\\\\.\\" + path);
  if (!port) return nullptr;
  DCB dcb;
  dcb.BaudRate = 115200;
  // If either setting is refused the end is given up as null, which the tests' `ASSERT_NE` checks
  // catch.
  if (!port->SetCommState(dcb) || !port->SetCommTimeouts({30, 30, 30, 30, 30})) return nullptr;
  return port;
}

// Reads what waits, as the engines do: ask for the count, then read it.
void Drain(SerialDevice& port, std::vector<uint8_t>& into) {
  ComStat stat;
  // Nothing is read when the status call fails or no bytes are waiting, so each call costs only
  // one status query.
  if (!port.ClearCommError(nullptr, &stat) || stat.cbInQue == 0) return;
  std::vector<uint8_t> chunk(stat.cbInQue);
  uint32_t read = 0;
  // The read may return fewer bytes than were reported, so only `read` bytes are appended.
  port.ReadFile(chunk.data(), uint32_t(chunk.size()), &read);
  into.insert(into.end(), chunk.begin(), chunk.begin() + read);
}

// Polls without sleeping and may return fewer than `count` bytes once `limit` has passed; callers
// compare the result themselves.
std::vector<uint8_t> ReceiveAll(SerialDevice& port, size_t count, milliseconds limit) {
  std::vector<uint8_t> got;
  const auto start = Stopwatch::now();
  while (got.size() < count && Stopwatch::now() - start < limit) Drain(port, got);
  return got;
}

void Send(SerialDevice& port, const std::vector<uint8_t>& bytes) {
  uint32_t written = 0;
  ASSERT_TRUE(port.WriteFile(bytes.data(), uint32_t(bytes.size()), &written));
  ASSERT_EQ(written, bytes.size());
}

size_t ThreadCount() {
  size_t n = 0;
  // Each entry of `/proc/self/task` is one thread of this process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(NullModemCableTest, CarriesBytesBothWaysAtOnce) {
  NullModemCable cable;
  EXPECT_NE(cable.EndA(), cable.EndB());
  auto a = OpenEnd(cable.EndA());
  auto b = OpenEnd(cable.EndB());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  const auto a_to_b = Random(50'000, 1);
  const auto b_to_a = Random(50'000, 2);
  std::vector<uint8_t> at_a, at_b;
  // Fifty pieces of 1000 bytes go each way, and both ends are drained between pieces so that
  // traffic flows in both directions at the same time.
  for (size_t at = 0; at < a_to_b.size(); at += 1000) {
    Send(*a, {a_to_b.begin() + at, a_to_b.begin() + at + 1000});
    Send(*b, {b_to_a.begin() + at, b_to_a.begin() + at + 1000});
    Drain(*a, at_a);
    Drain(*b, at_b);
  }
  // Bytes still in the relay when the sending stops arrive within 3 s.
  const auto start = Stopwatch::now();
  while ((at_a.size() < b_to_a.size() || at_b.size() < a_to_b.size()) &&
         Stopwatch::now() - start < milliseconds(3000)) {
    Drain(*a, at_a);
    Drain(*b, at_b);
  }
  EXPECT_EQ(at_b, a_to_b);
  EXPECT_EQ(at_a, b_to_a);
}

TEST(NullModemCableTest, AnEndMayBeClosedAndOpenedAgain) {
  NullModemCable cable;
  auto b = OpenEnd(cable.EndB());
  ASSERT_NE(b, nullptr);
  // End B stays open throughout, while end A is destroyed at the end of each round; the round
  // number in the first byte ties each message to its round.
  for (uint8_t round = 0; round < 3; ++round) {
    auto a = OpenEnd(cable.EndA());
    ASSERT_NE(a, nullptr) << int(round);
    Send(*a, {round, 'x', 'y'});
    EXPECT_EQ(ReceiveAll(*b, 3, milliseconds(1000)), std::vector<uint8_t>({round, 'x', 'y'}));
  }
}

TEST(NullModemCableTest, PacesEachDirectionToTheLineRate) {
  // At ten bits to a byte, the 1000 bytes take about 1.04 s, inside the 0.9 to 1.5 s bounds.
  NullModemCable cable(9600);  // 960 bytes a second
  auto a = OpenEnd(cable.EndA());
  auto b = OpenEnd(cable.EndB());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto bytes = Random(1000, 3);
  const auto start = Stopwatch::now();
  Send(*a, bytes);
  const auto got = ReceiveAll(*b, bytes.size(), milliseconds(3000));
  const double seconds = std::chrono::duration<double>(Stopwatch::now() - start).count();
  EXPECT_EQ(got, bytes);
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 1.5);
}

TEST(NullModemCableTest, NoiseCorruptsAtItsRateTheSameWayForTheSameSeed) {
  const auto bytes = Random(4000, 4);
  std::vector<uint8_t> runs[2];
  for (auto& got : runs) {
    NullModemCable cable;
    // The rate is counted per million bytes, so 4000 bytes should get about 200 corrupted.
    cable.SetNoise(7, 50'000);  // one byte in twenty
    auto a = OpenEnd(cable.EndA());
    auto b = OpenEnd(cable.EndB());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Sent in pieces, so that the relay splits the stream differently each run.
    for (size_t at = 0; at < bytes.size(); at += 500) Send(*a, {bytes.begin() + at, bytes.begin() + at + 500});
    got = ReceiveAll(*b, bytes.size(), milliseconds(2000));
    // Noise changes bytes but never their number.
    ASSERT_EQ(got.size(), bytes.size());
  }
  // The same seed corrupts the same positions however the relay split the stream.
  EXPECT_EQ(runs[0], runs[1]);
  size_t corrupted = 0;
  for (size_t i = 0; i < bytes.size(); ++i) corrupted += runs[0][i] != bytes[i];
  EXPECT_GT(corrupted, 120u);  // about 200 expected
  EXPECT_LT(corrupted, 300u);
}

// What is left of `sent` after bytes were taken out keeps its order.
bool IsThinnedOutOf(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent) {
  size_t at = 0;
  for (const uint8_t byte : got) {
    while (at < sent.size() && sent[at] != byte) ++at;
    if (at == sent.size()) return false;
    ++at;
  }
  return true;
}

std::vector<uint8_t> ThroughCable(const std::vector<uint8_t>& bytes, uint32_t noise, uint32_t drops) {
  NullModemCable cable;
  cable.SetNoise(9, noise);
  cable.SetDrops(9, drops);
  auto a = OpenEnd(cable.EndA());
  auto b = OpenEnd(cable.EndB());
  if (a == nullptr || b == nullptr) return {};
  for (size_t at = 0; at < bytes.size(); at += 500) {
    // `std::min` keeps the final piece inside the buffer when the size is not a multiple of 500.
    Send(*a, {bytes.begin() + long(at), bytes.begin() + long(std::min(at + 500, bytes.size()))});
  }
  // With drops fewer bytes arrive than were asked for, so the read runs until the 800 ms limit.
  return ReceiveAll(*b, bytes.size(), milliseconds(800));
}

TEST(NullModemCableTest, DropsBytesAtTheirRateTheSameWayForTheSameSeed) {
  const auto bytes = Random(4000, 6);
  const auto once = ThroughCable(bytes, 0, 50'000);  // one byte in twenty
  EXPECT_EQ(ThroughCable(bytes, 0, 50'000), once);
  // Holds the count between 3700 and 3880, around the expected 3800.
  EXPECT_GT(once.size(), bytes.size() - 300);  // about 200 dropped
  EXPECT_LT(once.size(), bytes.size() - 120);
  EXPECT_TRUE(IsThinnedOutOf(once, bytes));
}

TEST(NullModemCableTest, DropsLeaveTheNoiseOfTheSameSeedAsItWas) {
  const auto bytes = Random(4000, 8);
  const auto noisy = ThroughCable(bytes, 20'000, 0);
  ASSERT_EQ(noisy.size(), bytes.size());
  // The same seed 9 with drops added must remove bytes from the noisy stream without changing the
  // noise on the bytes that remain.
  const auto noisy_and_thinned = ThroughCable(bytes, 20'000, 50'000);
  EXPECT_LT(noisy_and_thinned.size(), noisy.size());
  EXPECT_TRUE(IsThinnedOutOf(noisy_and_thinned, noisy));
}

TEST(NullModemCableTest, LatencyDelaysEveryByteButNotTheRate) {
  NullModemCable cable(115200);
  cable.SetLatency(200'000);
  auto a = OpenEnd(cable.EndA());
  auto b = OpenEnd(cable.EndB());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // At 115200 baud and ten bits a byte, the line carries 11520 bytes a second.
  const auto bytes = Random(5760, 10);  // half a second at 11520 bytes a second
  const auto start = Stopwatch::now();
  Send(*a, bytes);
  std::vector<uint8_t> got;
  while (got.empty() && Stopwatch::now() - start < milliseconds(2000)) Drain(*b, got);
  const double first = std::chrono::duration<double>(Stopwatch::now() - start).count();
  while (got.size() < bytes.size() && Stopwatch::now() - start < milliseconds(3000)) Drain(*b, got);
  const double last = std::chrono::duration<double>(Stopwatch::now() - start).count();
  EXPECT_EQ(got, bytes);
  EXPECT_GT(first, 0.19);
  EXPECT_LT(first, 0.35);
  EXPECT_GT(last, 0.65);  // 0.2 s of latency and 0.5 s of line
  EXPECT_LT(last, 1.0);
}

// A peer that gave up and stopped reading does not hold up the sender: the
// line goes on carrying its bytes, which are lost at the far end.
TEST(NullModemCableTest, ASenderIsNotHeldUpByAnEndNobodyReads) {
  NullModemCable cable;
  auto a = OpenEnd(cable.EndA());
  ASSERT_NE(a, nullptr);
  const auto bytes = Random(64 * 1024, 11);
  const auto start = Stopwatch::now();
  // Sixty-four pieces of 1024 bytes are sent while end B is not even open.
  for (size_t at = 0; at < bytes.size(); at += 1024)
    Send(*a, {bytes.begin() + long(at), bytes.begin() + long(at + 1024)});
  EXPECT_LT(Stopwatch::now() - start, milliseconds(3000));
  // Once somebody reads again, new bytes arrive as before.
  auto b = OpenEnd(cable.EndB());
  ASSERT_NE(b, nullptr);
  // Old bytes are drained until 300 ms pass with none arriving, so the check below sees only the
  // new ones.
  while (!ReceiveAll(*b, 1, milliseconds(300)).empty()) {
  }
  Send(*a, {'o', 'k'});
  EXPECT_EQ(ReceiveAll(*b, 2, milliseconds(1000)), (std::vector<uint8_t>{'o', 'k'}));
}

TEST(NullModemCableTest, StopsPromptlyAndLeavesNoThread) {
  const size_t before = ThreadCount();
  const auto start = Stopwatch::now();
  {
    NullModemCable cable(9600);
    // The cable runs exactly one thread of its own.
    EXPECT_EQ(ThreadCount(), before + 1);
    auto a = OpenEnd(cable.EndA());
    ASSERT_NE(a, nullptr);
    // Pacing 2000 bytes at 960 bytes a second takes about 2 s, yet the cable must stop within 500
    // ms.
    Send(*a, Random(2000, 5));  // still in the relay, paced, when the cable goes
  }
  EXPECT_LT(Stopwatch::now() - start, milliseconds(500));
  // The kernel may list a joined thread for a moment longer.
  while (ThreadCount() != before && Stopwatch::now() - start < milliseconds(1000)) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace talvex::platform
