// The speed table: every protocol between the talvex command and the peers
// users compare it with (lrzsz's sx/rx, sb/rb and sz/rz, C-Kermit), in all
// four pairings, over one virtual null-modem cable per transfer, paced like a
// line of the baud given (or unpaced).
//
// Each cell is the payload over the line time, as a share of what the line
// carries (baud / 10 bytes a second), with the CPU seconds of the sender and
// of the receiver. The line time runs from the moment both ends have put a
// byte on the line to the last byte either way, so how long a program takes
// to start is left out. Unpaced, a cell gives KiB/s over the same time.
//
// Both sides are processes run as a user runs them: the command with its
// defaults on the cable's end as its --port, the peers with the end as their
// line and the drain shim that gives a pty a real port's tcdrain().
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"

namespace talvex::bench {
namespace {

using testing::FindPeer;
using testing::PeerExit;
using testing::PeerOptions;
using testing::PeerProcess;
using testing::TempDir;

constexpr const char* kFileName = "bench.bin";

struct Settings {
  int32_t baud = 115200;
  size_t size = 256 * 1024;
  std::string talvex;                   // the command under test
  std::vector<std::string> ours_extra;  // options added to each of its runs
  std::vector<std::string> rows;        // empty: every row
  std::vector<std::string> pairings;    // empty: every pairing
  int seconds_limit = 600;
  uint32_t latency_ms = 0;  // added to every byte, each way
  int kermit_window = 0;    // C-Kermit's window (its -v); 0: its own default
  std::string logs;         // where each side's messages are kept; empty: nowhere
};

// One protocol: how the command and the peers are asked to speak it.
struct Row {
  std::string name;
  std::string ours;  // the command's -p
  std::vector<std::string> peer_send;
  std::vector<std::string> peer_receive;
  bool kermit = false;
};

std::vector<Row> Rows() {
  return {
      {"XModem-CRC", "xmodem-crc", {"sx"}, {"rx", "-c"}, false},
      {"XModem-1K", "xmodem-1k", {"sx", "-k"}, {"rx", "-c"}, false},
      {"YModem 1K", "ymodem", {"sb", "-k"}, {"rb"}, false},
      {"ZModem", "zmodem", {"sz"}, {"rz"}, false},
      {"Kermit", "kermit", {"kermit"}, {"kermit"}, true},
  };
}

struct Pairing {
  std::string name;
  bool ours_send;
  bool ours_receive;
};

const std::vector<Pairing> kPairings = {
    {"peer->peer", false, false}, {"ours->ours", true, true}, {"ours->peer", true, false}, {"peer->ours", false, true}};

struct Cell {
  bool ok = false;
  std::string failure;
  double line_seconds = 0;
  double send_cpu = 0;
  double receive_cpu = 0;
};

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, by);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The command line of one side. The line is the cable's end `tty`.
PeerOptions SideOptions(const Settings& settings, const Row& row, bool ours, bool sends, const std::string& tty,
                        const std::string& dir, const std::string& log) {
  PeerOptions options;
  options.tty = tty;
  options.cwd = dir;
  options.log_path = log;
  options.limit = std::chrono::seconds(settings.seconds_limit);
  const int32_t baud = settings.baud > 0 ? settings.baud : 115200;
  if (ours) {
    options.program = settings.talvex;
    // Kept messages are our side's trace, each retry and error with its
    // reason; otherwise only errors.
    options.args = {sends ? "send" : "receive",          "-p", row.ours, "--port", tty, "-b", std::to_string(baud),
                    settings.logs.empty() ? "-q" : "-v", "-d", dir};
    options.args.insert(options.args.end(), settings.ours_extra.begin(), settings.ours_extra.end());
    // XModem carries no name: the receiver is given it.
    if (sends || row.ours.rfind("xmodem", 0) == 0) options.args.push_back(kFileName);
    return options;
  }
  const std::vector<std::string>& command = sends ? row.peer_send : row.peer_receive;
  options.program = FindPeer(command[0]);
  options.args.assign(command.begin() + 1, command.end());
  options.drain_shim = true;
  if (row.kermit) {
    // No init file, binary mode, the cable's end as its line.
    options.args = {"-Y", "-B", "-q", "-i", "-l", tty, "-b", std::to_string(baud), "-C", "set carrier-watch off"};
    if (settings.kermit_window > 0)
      options.args.insert(options.args.end(), {"-v", std::to_string(settings.kermit_window)});
    if (sends) {
      options.args.insert(options.args.end(), {"-P", "-s", kFileName});
    } else {
      options.args.insert(options.args.end(), {"-w", "-r"});
    }
    return options;
  }
  // lrzsz's rx takes the name to store; the senders take the file.
  if (sends || command[0] == "rx") options.args.push_back(kFileName);
  return options;
}

Cell RunCell(const Settings& settings, const Row& row, const Pairing& pairing, const std::vector<uint8_t>& content) {
  Cell cell;
  platform::NullModemCable cable(settings.baud);
  cable.SetLatency(settings.latency_ms * 1000);
  TempDir send_dir;
  TempDir receive_dir;
  TempDir logs;
  send_dir.Write(kFileName, content);
  PeerProcess sender(
      SideOptions(settings, row, pairing.ours_send, true, cable.EndA(), send_dir.path(), logs / "sender.log"));
  PeerProcess receiver(
      SideOptions(settings, row, pairing.ours_receive, false, cable.EndB(), receive_dir.path(), logs / "receiver.log"));
  // A Kermit sender that finds nobody waits its whole time-out before it
  // says its Send-Init again, so the receiver goes first; the others' senders
  // wait for the receiver's first word, so they go first.
  PeerProcess& first = row.kermit ? receiver : sender;
  PeerProcess& second = row.kermit ? sender : receiver;
  std::string error;
  if (!first.Start(&error)) return Cell{false, error};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!second.Start(&error)) return Cell{false, error};
  const auto limit = std::chrono::seconds(settings.seconds_limit);
  const PeerExit sent = sender.Wait(limit);
  const PeerExit received = receiver.Wait(std::chrono::seconds(30));
  if (!settings.logs.empty()) {
    const std::string stem = settings.logs + "/" + row.name + " " + pairing.name;
    std::error_code ignored;
    std::filesystem::copy_file(logs / "sender.log", stem + " sender.log",
                               std::filesystem::copy_options::overwrite_existing, ignored);
    std::filesystem::copy_file(logs / "receiver.log", stem + " receiver.log",
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
  if (!sent.Succeeded() || !received.Succeeded()) {
    // The end of each side's messages says why.
    const auto tail = [](const std::string& log) { return log.size() > 300 ? log.substr(log.size() - 300) : log; };
    cell.failure = "sender " + sent.Describe() + ": " + tail(sender.Log()) + "\n  receiver " + received.Describe() +
                   ": " + tail(receiver.Log());
    return cell;
  }
  if (receive_dir.Read(kFileName) != content) {
    cell.failure = "the copy differs";
    return cell;
  }
  const auto activity = cable.Activity();
  const int64_t start = std::max(activity.first_us[0], activity.first_us[1]);
  const int64_t end = std::max(activity.last_us[0], activity.last_us[1]);
  if (activity.first_us[0] < 0 || activity.first_us[1] < 0 || end <= start) {
    cell.failure = "no line time";
    return cell;
  }
  cell.ok = true;
  cell.line_seconds = double(end - start) / 1e6;
  cell.send_cpu = sent.cpu_seconds;
  cell.receive_cpu = received.cpu_seconds;
  return cell;
}

std::string Format(const Settings& settings, const Cell& cell) {
  if (!cell.ok) return "fails";
  char text[96];
  const double rate = double(settings.size) / cell.line_seconds;
  if (settings.baud > 0) {
    std::snprintf(text, sizeof text, "%.3f (cpu %.3f/%.3f)", rate / (settings.baud / 10.0), cell.send_cpu,
                  cell.receive_cpu);
  } else {
    std::snprintf(text, sizeof text, "%.0f KiB/s (cpu %.3f/%.3f)", rate / 1024, cell.send_cpu, cell.receive_cpu);
  }
  return text;
}

bool Wanted(const std::vector<std::string>& wanted, const std::string& name) {
  if (wanted.empty()) return true;
  for (const auto& w : wanted) {
    if (w == name) return true;
  }
  return false;
}

int Usage(const char* error) {
  if (error) std::cerr << "speed_table: " << error << "\n";
  std::cerr << "usage: speed_table [--baud=N (0: unpaced; default 115200)] [--size=KiB (default 256)]\n"
               "                   [--talvex=PATH] [--ours-args='--pacing fixed ...']\n"
               "                   [--rows=XModem-CRC,XModem-1K,YModem 1K,ZModem,Kermit]\n"
               "                   [--pairings=peer->peer,ours->ours,ours->peer,peer->ours]\n"
               "                   [--latency-ms=N (each way)] [--kermit-window=N (C-Kermit's)]\n"
               "                   [--logs=DIR (keeps each side's messages, ours with -v)]\n";
  return error ? 2 : 0;
}

}  // namespace
}  // namespace talvex::bench

int main(int argc, char** argv) {
  using namespace talvex::bench;
  Settings settings;
  std::error_code ignored;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ignored);
  settings.talvex = (exe.parent_path().parent_path() / "talvex").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if (auto v = value("--baud")) {
      settings.baud = std::atoi(v->c_str());
    } else if (auto v = value("--size")) {
      settings.size = size_t(std::atol(v->c_str())) * 1024;
    } else if (auto v = value("--talvex")) {
      settings.talvex = *v;
    } else if (auto v = value("--ours-args")) {
      settings.ours_extra = Split(*v, ' ');
    } else if (auto v = value("--rows")) {
      settings.rows = Split(*v, ',');
    } else if (auto v = value("--pairings")) {
      settings.pairings = Split(*v, ',');
    } else if (auto v = value("--latency-ms")) {
      settings.latency_ms = uint32_t(std::atol(v->c_str()));
    } else if (auto v = value("--kermit-window")) {
      settings.kermit_window = std::atoi(v->c_str());
    } else if (auto v = value("--logs")) {
      settings.logs = *v;
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  if (settings.baud < 0 || settings.size == 0) return Usage("--baud and --size take numbers above 0");
  if (::access(settings.talvex.c_str(), X_OK) != 0) return Usage(("no command at " + settings.talvex).c_str());
  for (const char* peer : {"sx", "rx", "sb", "rb", "sz", "rz", "kermit"}) {
    if (FindPeer(peer).empty()) return Usage((std::string(peer) + " is not installed (lrzsz, ckermit)").c_str());
  }

  const std::vector<uint8_t> content = talvex::testing::RandomBytes(settings.size, 2024);
  std::cout << (settings.baud > 0 ? "Paced at " + std::to_string(settings.baud) + " baud" : std::string("Unpaced"))
            << ", " << settings.size / 1024 << " KiB of random bytes, latency " << settings.latency_ms << " ms; "
            << (settings.baud > 0 ? "payload / line time / (baud/10)" : "payload / line time")
            << ", (cpu sender/receiver, seconds)\n\n";
  std::cout << "| protocol |";
  for (const auto& p : kPairings) {
    if (Wanted(settings.pairings, p.name)) std::cout << " " << p.name << " |";
  }
  std::cout << "\n|---|";
  for (const auto& p : kPairings) {
    if (Wanted(settings.pairings, p.name)) std::cout << "---|";
  }
  std::cout << "\n" << std::flush;
  int failures = 0;
  std::vector<std::string> notes;
  for (const Row& row : Rows()) {
    if (!Wanted(settings.rows, row.name)) continue;
    std::cout << "| " << row.name << " |" << std::flush;
    for (const auto& pairing : kPairings) {
      if (!Wanted(settings.pairings, pairing.name)) continue;
      const Cell cell = RunCell(settings, row, pairing, content);
      if (!cell.ok) {
        ++failures;
        notes.push_back(row.name + " " + pairing.name + ": " + cell.failure);
      }
      std::cout << " " << Format(settings, cell) << " |" << std::flush;
    }
    std::cout << "\n" << std::flush;
  }
  for (const auto& note : notes) std::cout << "\n" << note;
  if (!notes.empty()) std::cout << "\n";
  return failures == 0 ? 0 : 1;
}
