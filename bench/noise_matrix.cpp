// The noise matrix: every protocol against itself over a virtual null-modem
// cable that corrupts and drops bytes from fixed seeds, paced like a real
// line. For each protocol (a row), byte error rate and drop rate it runs one
// transfer per seed and counts how each ended:
//
//   completed  both ends reported FinishTransfer and the copy is identical
//   loud       a side ended with AbortTransfer; no side claimed success over
//              a copy that differs
//   silent     a side reported FinishTransfer over a copy that differs, or
//              that is missing: the one outcome that must never happen
//   hung       a side had to be stopped after the run's limit
//
// and prints the median time of the completed runs and the highest CPU share
// of any side (a side spinning while it waits shows near 100%).
//
// Our rows run our control on both ends (tests/fakes/loopback). The rows
// sz-ZModem (sz to our receiver), sz16-ZModem (sz -o, CRC-16 subpackets,
// to our receiver) and ZModem-rz (our sender to rz) run lrzsz on one end;
// lrzsz-XModemCRC (sx to rx -c), lrzsz-YModem (sb to rb) and
// lrzsz-ZModem (sz to rz) run it on both ends over the same cable, for
// comparison. The cable mostly sleeps while it paces the line, so many
// transfers run at once (--jobs).
//
//   noise_matrix [--protocols=P,...] [--errors=R,...] [--drops=R,...]
//                [--seeds=N] [--first-seed=N] [--size=BYTES] [--baud=N]
//                [--latency-us=N] [--kermit-window=N] [--zmodem-buffer=N] [--jobs=N]
//                [--limit-s=N] [--verbose] [--trace]
//                [--check] [--command-defaults]
//
// --check exits 1 when any run was silent or hung (the CI slice uses it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/transfer_choices.h"
#include "control/talvex_ctrl.h"
#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/transfer_run.h"

namespace talvex::bench {
namespace {

using testing::ControlJob;
using testing::TempDir;

constexpr uint8_t kSUB = 26;

struct Protocol {
  const char* name;
  ProtocolType type;
  // The lrzsz program on each end, or none for our control there.
  const char* sender = nullptr;
  const char* receiver = nullptr;
  const char* sender_option = nullptr;  // given to the peer sender before the file
  bool Ours() const { return sender == nullptr && receiver == nullptr; }
};

constexpr Protocol kProtocols[] = {
    {"XModemChecksum", XModemChecksum},
    {"XModemCRC", XModemCRC},
    {"XModem1K", XModem1K},
    {"YModem", YModem},
    {"YModemG", YModemG},
    {"ZModem", ZModem},
    {"Kermit", Kermit},
    {"sz-ZModem", ZModem, "sz", nullptr},
    // With CRC-16 subpackets a frame end whose ZDLE is dropped joins two
    // subpackets into one with a good CRC: the receiver must notice.
    {"sz16-ZModem", ZModem, "sz", nullptr, "-o"},
    {"ZModem-rz", ZModem, nullptr, "rz"},
    {"lrzsz-XModemCRC", XModemCRC, "sx", "rx"},
    {"lrzsz-YModem", YModem, "sb", "rb"},
    {"lrzsz-ZModem", ZModem, "sz", "rz"},
};

struct Options {
  std::vector<const Protocol*> protocols;
  std::vector<double> errors = {0, 1e-4, 1e-3};
  std::vector<double> drops = {0, 1e-4};
  int seeds = 20;
  uint32_t first_seed = 1;
  size_t size = 64 * 1024;
  int32_t baud = 115200;
  uint32_t latency_us = 0;
  // Offered by our Kermit ends; 0: the library's (or with --command-defaults
  // the command's) choice.
  int16_t kermit_window = 0;
  int32_t zmodem_buffer = -1;  // announced by our ZModem receivers; -1: the start value (8192)
  int jobs = 16;
  int limit_s = 300;
  bool verbose = false;
  bool trace = false;  // the events of each run that did not complete
  bool check = false;
  bool command_defaults = false;  // our controls run with the talvex command's choices
};

enum class Outcome { kCompleted, kLoud, kSilent, kHung };

struct Run {
  const Protocol* protocol = nullptr;
  double error = 0;
  double drop = 0;
  uint32_t seed = 0;
  Outcome outcome = Outcome::kHung;
  double seconds = 0;
  double cpu_share = 0;  // the higher of the two sides: CPU seconds per wall second
  std::string note;      // the first notice that ended it, for --verbose
};

const char* Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCompleted:
      return "completed";
    case Outcome::kLoud:
      return "loud";
    case Outcome::kSilent:
      return "SILENT";
    case Outcome::kHung:
      return "HUNG";
  }
  return "?";
}

uint32_t PerMillion(double rate) { return uint32_t(rate * 1e6 + 0.5); }

std::vector<uint8_t> Content(size_t size, uint32_t seed) {
  std::vector<uint8_t> content = testing::RandomBytes(size, seed * 7919 + 17);
  // XModem carries no size and trims trailing SUB: a copy can only be whole
  // when the file does not end in SUB.
  if (!content.empty() && content.back() == kSUB) content.back() = 'x';
  return content;
}

std::string LastNotice(const testing::ControlResult& side) {
  for (auto it = side.log.events.rbegin(); it != side.log.events.rend(); ++it) {
    if (it->rfind("HasError:", 0) == 0) return it->substr(9);
  }
  return "";
}

// A side's events on one line, repeats counted: "OneBlockDone x12".
std::string Compressed(const testing::ControlResult& side) {
  std::string text;
  const auto& events = side.log.events;
  for (size_t i = 0; i < events.size();) {
    size_t j = i;
    while (j < events.size() && events[j] == events[i]) ++j;
    text += events[i] + (j - i > 1 ? " x" + std::to_string(j - i) : "") + "; ";
    i = j;
  }
  return text;
}

// The cable of one run: paced, with the run's noise, drops and latency.
std::unique_ptr<platform::NullModemCable> MakeCable(const Options& options, const Run& run) {
  auto cable = std::make_unique<platform::NullModemCable>(options.baud);
  cable->SetNoise(run.seed, PerMillion(run.error));
  cable->SetDrops(run.seed, PerMillion(run.drop));
  cable->SetLatency(options.latency_us);
  return cable;
}

// What the talvex command chooses where its users expect otherwise than the
// library's start values.
void CommandDefaults(TalvexCtrl& ctrl) { cli::ApplyTransferChoices(ctrl, cli::TransferChoices{}); }

// --kermit-window and --zmodem-buffer, when given, for each of our ends.
std::function<void(TalvexCtrl&)> EndChoices(const Options& options) {
  return [window = options.kermit_window, buffer = options.zmodem_buffer](TalvexCtrl& ctrl) {
    if (window > 0) ctrl.put_XferKermitWindow(window);
    if (buffer >= 0) ctrl.put_XferZModemReceiveBuffer(buffer);
  };
}

void RunOurs(const Options& options, Run& run) {
  const auto cable = MakeCable(options, run);
  TempDir send_dir;
  TempDir receive_dir;
  const std::vector<uint8_t> content = Content(options.size, run.seed);
  send_dir.Write("matrix.bin", content);
  const ProtocolType type = run.protocol->type;
  ControlJob sender{cable->EndA(), type, FileUpload, send_dir.path(), {"matrix.bin"}, "", options.baud};
  ControlJob receiver{cable->EndB(), type, FileDownload, receive_dir.path(), {}, "", options.baud};
  if (IsXModem(type)) receiver.dst_file = "matrix.bin";

  testing::TransferOptions transfer;
  transfer.limit = std::chrono::seconds(options.limit_s);
  if (options.command_defaults) transfer.setup = CommandDefaults;
  const testing::TransferResult both =
      testing::RunTransfer(testing::TransferEnd::Ours(sender, EndChoices(options)),
                           testing::TransferEnd::Ours(receiver, EndChoices(options)), transfer);
  const testing::LoopbackResult r{both.sender.control, both.receiver.control};

  const std::vector<uint8_t> copy = receive_dir.Read("matrix.bin");
  const bool identical = copy == content;
  const bool claimed = r.sender.log.Count("FinishTransfer") > 0 || r.receiver.log.Count("FinishTransfer") > 0;
  const bool aborted = r.sender.log.Count("AbortTransfer") > 0 || r.receiver.log.Count("AbortTransfer") > 0;
  if (claimed && !identical) {
    run.outcome = Outcome::kSilent;
  } else if (r.sender.stopped || r.receiver.stopped || !r.sender.returned || !r.receiver.returned) {
    run.outcome = Outcome::kHung;
  } else if (r.sender.Finished() && r.receiver.Finished() && identical) {
    run.outcome = Outcome::kCompleted;
  } else if (aborted) {
    run.outcome = Outcome::kLoud;
  } else {
    run.outcome = Outcome::kHung;  // ended without a word either way
  }
  run.seconds = std::max(r.sender.wall_seconds, r.receiver.wall_seconds);
  for (const auto* side : {&r.sender, &r.receiver}) {
    if (side->wall_seconds > 0) run.cpu_share = std::max(run.cpu_share, side->cpu_seconds / side->wall_seconds);
  }
  const std::string receiver_notice = LastNotice(r.receiver);
  run.note = receiver_notice.empty() ? LastNotice(r.sender) : receiver_notice;
  if (run.outcome == Outcome::kSilent) run.note += " (" + testing::FirstDifference(content, copy) + ")";
  if (options.trace && run.outcome != Outcome::kCompleted) {
    run.note += "\n  sender: " + Compressed(r.sender) + "\n  receiver: " + Compressed(r.receiver);
  }
}

// A row with lrzsz on one end or both: a peer program runs on its end of
// the cable with the tty as its standard input and output.
void RunWithPeers(const Options& options, Run& run) {
  const Protocol& row = *run.protocol;
  for (const char* program : {row.sender, row.receiver}) {
    if (program != nullptr && testing::FindPeer(program).empty()) {
      run.outcome = Outcome::kLoud;
      run.note = "lrzsz is not installed";
      return;
    }
  }
  const auto cable = MakeCable(options, run);
  TempDir send_dir;
  TempDir receive_dir;
  TempDir logs;
  const std::vector<uint8_t> content = Content(options.size, run.seed);
  send_dir.Write("matrix.bin", content);
  const auto limit = std::chrono::seconds(options.limit_s);
  const auto peer = [&](const char* program, bool sends) {
    testing::PeerOptions peer;
    peer.program = testing::FindPeer(program);
    if (sends && row.sender_option) peer.args.push_back(row.sender_option);
    if (sends) peer.args.push_back("matrix.bin");
    if (std::string(program) == "rx") peer.args = {"-c", "matrix.bin"};
    peer.tty = sends ? cable->EndA() : cable->EndB();
    peer.cwd = sends ? send_dir.path() : receive_dir.path();
    peer.log_path = logs / (std::string(program) + ".log");
    peer.drain_shim = true;
    peer.limit = limit;
    return testing::TransferEnd::Peer(peer);
  };
  const auto choices = EndChoices(options);
  const testing::TransferEnd sender =
      row.sender
          ? peer(row.sender, true)
          : testing::TransferEnd::Ours(
                ControlJob{cable->EndA(), row.type, FileUpload, send_dir.path(), {"matrix.bin"}, "", options.baud},
                choices);
  const testing::TransferEnd receiver =
      row.receiver
          ? peer(row.receiver, false)
          : testing::TransferEnd::Ours(
                ControlJob{cable->EndB(), row.type, FileDownload, receive_dir.path(), {}, "", options.baud}, choices);
  testing::TransferOptions transfer;
  transfer.limit = limit;
  transfer.peer_grace = limit;
  if (options.command_defaults) transfer.setup = CommandDefaults;
  const testing::TransferResult r = testing::RunTransfer(sender, receiver, transfer);
  if (!r.sender.started || !r.receiver.started) {
    run.outcome = Outcome::kLoud;
    run.note = r.setup_error;
    return;
  }

  bool claimed = false, aborted = false, hung = false, finished = true;
  double cpu_seconds = 0;
  for (const testing::EndResult* end : {&r.sender, &r.receiver}) {
    if (!end->ours) continue;
    const testing::ControlResult& c = end->control;
    claimed = c.log.Count("FinishTransfer") > 0;
    aborted = c.log.Count("AbortTransfer") > 0;
    hung = c.stopped || !c.returned;
    finished = c.Finished();
    cpu_seconds = c.cpu_seconds;
    run.note = LastNotice(c);
    if (options.trace) run.note += "\n  ours: " + Compressed(c);
  }
  for (const testing::EndResult* end : {&r.receiver, &r.sender}) {
    if (end->ours) continue;
    const testing::PeerExit& e = end->peer;
    claimed = claimed || e.Succeeded();
    aborted = aborted || (e.exited && !e.Succeeded());
    hung = hung || e.timed_out;
    finished = finished && e.Succeeded();
    cpu_seconds = std::max(cpu_seconds, e.cpu_seconds);
    run.note += std::string(run.note.empty() ? "" : "; ") + (end == &r.sender ? "sender " : "receiver ") + e.Describe();
  }
  run.seconds = std::chrono::duration<double>(std::max(r.sender.ended, r.receiver.ended) - r.first_started).count();

  const std::vector<uint8_t> got = receive_dir.Read("matrix.bin");
  // rx keeps XModem's SUB padding of the last block.
  const bool identical =
      got.size() >= content.size() && std::equal(content.begin(), content.end(), got.begin()) &&
      std::all_of(got.begin() + std::ptrdiff_t(content.size()), got.end(), [](uint8_t b) { return b == kSUB; }) &&
      got.size() - content.size() < 128;
  if (claimed && !identical) {
    run.outcome = Outcome::kSilent;
    run.note += " (" + testing::FirstDifference(content, got) + ")";
  } else if (hung) {
    run.outcome = Outcome::kHung;
  } else if (finished && identical) {
    run.outcome = Outcome::kCompleted;
  } else {
    run.outcome = aborted ? Outcome::kLoud : Outcome::kHung;
  }
  if (run.seconds > 0) run.cpu_share = cpu_seconds / run.seconds;
}

std::vector<double> ParseRates(const std::string& text) {
  std::vector<double> rates;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) rates.push_back(std::stod(item));
  return rates;
}

constexpr const char* kUsage =
    "noise_matrix: every protocol against itself over a cable that corrupts and drops bytes\n"
    "  --protocols=P,...  XModemChecksum XModemCRC XModem1K YModem YModemG ZModem Kermit\n"
    "                     sz-ZModem sz16-ZModem ZModem-rz (lrzsz on one end) lrzsz-XModemCRC\n"
    "                     lrzsz-YModem lrzsz-ZModem (lrzsz on both ends; default: the seven of\n"
    "                     the control)\n"
    "  --errors=R,...     byte error rates (default 0,1e-4,1e-3)\n"
    "  --drops=R,...      byte drop rates (default 0,1e-4)\n"
    "  --seeds=N          runs a cell (default 20), from --first-seed=N (default 1)\n"
    "  --size=BYTES       the file (default 65536)\n"
    "  --baud=N           the line's pace (default 115200)\n"
    "  --latency-us=N     added to every byte (default 0)\n"
    "  --kermit-window=N  the sliding window our Kermit ends offer (default 1: none; 30 with --command-defaults)\n"
    "  --zmodem-buffer=N  the receive buffer our ZModem receivers announce (default 8192; 0: a\n"
    "                     stream)\n"
    "  --jobs=N           runs at once (default 16); --limit-s=N per run (default 300)\n"
    "  --verbose, --trace each run's outcome; the events of runs that did not complete\n"
    "  --check            exit 1 on any silent corruption or hang\n"
    "  --command-defaults our controls with the talvex command's choices (event-driven pacing, 1K\n"
    "                     YModem blocks, a ZModem receiver that does not ask for every control\n"
    "                     character escaped, 8K ZModem subpackets, a Kermit window of 30, cautious\n"
    "                     Kermit prefixing) instead of the library's\n";

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  std::string protocols = "XModemChecksum,XModemCRC,XModem1K,YModem,YModemG,ZModem,Kermit";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "--protocols") {
      protocols = value;
    } else if (key == "--errors") {
      options.errors = ParseRates(value);
    } else if (key == "--drops") {
      options.drops = ParseRates(value);
    } else if (key == "--seeds") {
      options.seeds = std::stoi(value);
    } else if (key == "--first-seed") {
      options.first_seed = uint32_t(std::stoul(value));
    } else if (key == "--size") {
      options.size = size_t(std::stoul(value));
    } else if (key == "--baud") {
      options.baud = std::stoi(value);
    } else if (key == "--latency-us") {
      options.latency_us = uint32_t(std::stoul(value));
    } else if (key == "--kermit-window") {
      options.kermit_window = int16_t(std::clamp(std::stoi(value), 1, int(transfer::kMaxKermitWindow)));
    } else if (key == "--zmodem-buffer") {
      options.zmodem_buffer = std::clamp(std::stoi(value), 0, int(transfer::kMaxZModemReceiveBuffer));
    } else if (key == "--jobs") {
      options.jobs = std::max(1, std::stoi(value));
    } else if (key == "--limit-s") {
      options.limit_s = std::stoi(value);
    } else if (key == "--verbose") {
      options.verbose = true;
    } else if (key == "--trace") {
      options.verbose = options.trace = true;
    } else if (key == "--check") {
      options.check = true;
    } else if (key == "--command-defaults") {
      options.command_defaults = true;
    } else if (key == "--help") {
      std::printf("%s", kUsage);
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  std::stringstream in(protocols);
  std::string name;
  while (std::getline(in, name, ',')) {
    const auto found =
        std::find_if(std::begin(kProtocols), std::end(kProtocols), [&](const Protocol& p) { return name == p.name; });
    if (found == std::end(kProtocols)) {
      std::fprintf(stderr, "unknown protocol %s; known:", name.c_str());
      for (const auto& p : kProtocols) std::fprintf(stderr, " %s", p.name);
      std::fprintf(stderr, "\n");
      return std::nullopt;
    }
    options.protocols.push_back(found);
  }
  return options;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

int Main(int argc, char** argv) {
  // lrzsz's last ACK waits in the drain shim's model of a port's drain; with
  // many transfers at once the cable's relay may need longer than a real
  // port's few milliseconds to take it. A user's setting stands.
  setenv("TALVEX_DRAIN_MS", "100", 0);
  const std::optional<Options> parsed = Parse(argc, argv);
  if (!parsed) return 2;
  const Options& options = *parsed;

  // Every run of every cell in one queue, served by --jobs threads.
  std::vector<Run> runs;
  for (const Protocol* protocol : options.protocols) {
    for (const double error : options.errors) {
      for (const double drop : options.drops) {
        for (int s = 0; s < options.seeds; ++s) {
          Run run;
          run.protocol = protocol;
          run.error = error;
          run.drop = drop;
          run.seed = options.first_seed + uint32_t(s);
          runs.push_back(run);
        }
      }
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex print_mutex;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int j = 0; j < options.jobs; ++j) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < runs.size(); i = next++) {
        Run& run = runs[i];
        run.protocol->Ours() ? RunOurs(options, run) : RunWithPeers(options, run);
        const size_t finished = ++done;
        std::lock_guard<std::mutex> lock(print_mutex);
        if (options.verbose || run.outcome == Outcome::kSilent || run.outcome == Outcome::kHung) {
          std::fprintf(stderr, "%s error %g drop %g seed %u: %s in %.1f s %s\n", run.protocol->name, run.error,
                       run.drop, run.seed, Name(run.outcome), run.seconds, run.note.c_str());
        }
        std::fprintf(stderr, "\r%zu/%zu runs", finished, runs.size());
        if (finished == runs.size()) std::fprintf(stderr, "\n");
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::printf("noise matrix: %zu bytes at %d baud, %d seeds a cell, latency %u us, %.0f s in all\n\n", options.size,
              options.baud, options.seeds, options.latency_us,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::printf(
      "| protocol | error rate | drop rate | completed | failed loudly | silent corruption | hung | median s "
      "| max CPU |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  int bad = 0;
  for (const Protocol* protocol : options.protocols) {
    for (const double error : options.errors) {
      for (const double drop : options.drops) {
        std::map<Outcome, int> counts;
        std::vector<double> times;
        double cpu = 0;
        for (const Run& run : runs) {
          if (run.protocol != protocol || run.error != error || run.drop != drop) continue;
          ++counts[run.outcome];
          if (run.outcome == Outcome::kCompleted) times.push_back(run.seconds);
          cpu = std::max(cpu, run.cpu_share);
        }
        bad += counts[Outcome::kSilent] + counts[Outcome::kHung];
        std::printf("| %s | %g | %g | %d/%d | %d | %d | %d | %.1f | %.0f%% |\n", protocol->name, error, drop,
                    counts[Outcome::kCompleted], options.seeds, counts[Outcome::kLoud], counts[Outcome::kSilent],
                    counts[Outcome::kHung], Median(times), cpu * 100);
      }
    }
  }
  return options.check && bad > 0 ? 1 : 0;
}

}  // namespace
}  // namespace talvex::bench

int main(int argc, char** argv) { return talvex::bench::Main(argc, argv); }
