/*
 * Runs one send or receive per port, each on its own thread, then turns the per-port results into
 * a JSON document, a summary table and one exit status. Every thread writes only its own element
 * of a reports vector sized before any thread starts, so element addresses stay fixed. Threads
 * share the StopHub, the run console and a ProgressBoard whose lines sit behind a mutex. All
 * threads are joined before the progress block is cleared and before any report is read.
 */
#include "cli/multi_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/settings.h"
#include "cli/transfer_view.h"

namespace talvex::cli {

namespace {

using Clock = std::chrono::steady_clock;
// Lines are stored at every event, but the whole block is drawn at most once per interval so that
// several busy ports do not flood the terminal.
constexpr auto kRedrawInterval = std::chrono::milliseconds(150);

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A run that never started is named "not-started" whatever its outcome field holds; a value
// outside the enum falls through to "aborted".
const char* OutcomeName(const PortReport& report) {
  if (!report.started) return "not-started";
  switch (report.outcome) {
    case Outcome::kFinished:
      return "finished";
    case Outcome::kAborted:
      return "aborted";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kStopped:
      return "stopped";
    case Outcome::kNotAvailable:
      return "not-available";
  }
  return "aborted";
}

// Success is judged by the exit code alone, not by the outcome name.
bool Succeeded(const PortReport& report) { return report.exit_code == kExitOk; }

// Zero or negative time yields a rate of 0 instead of dividing by zero; 3000 bytes in 1.5 s gives
// 2000.
double Rate(int64_t bytes, double seconds) { return seconds > 0 ? double(bytes) / seconds : 0; }

/// One progress line per port, redrawn together: each port's thread
/// updates its own line at its events.
class ProgressBoard {
 public:
  // Labels are padded to the longest port name so the columns line up: with "COM2" and
  // "/dev/ttyUSB0" (12 characters), "COM2" gets 8 trailing spaces.
  ProgressBoard(Console& console, const std::vector<std::string>& ports) : console_(console) {
    size_t width = 0;
    for (const auto& port : ports) width = std::max(width, port.size());
    for (const auto& port : ports) {
      labels_.push_back(port + std::string(width - port.size(), ' '));
      lines_.push_back(labels_.back() + "  waiting for the peer");
    }
  }

  // Negative counters are clamped to 0 and the percentage to 0..100; the line is cut one short of
  // the terminal width so it does not wrap. The line is built outside the lock; only storing it
  // and drawing take the mutex.
  void Update(size_t index, const TalvexCtrl& ctrl) {
    if (!console_.live_progress()) return;
    const int64_t bytes = std::max<int32_t>(ctrl.get_XferCurrBytes(), 0);
    const int64_t size = std::max<int32_t>(ctrl.get_XferCurrFileSize(), 0);
    std::string line = labels_[index] + "  " + ctrl.get_XferCurrFileName() + "  ";
    if (size > 0) {
      line += Format("%3.0f%%", std::clamp(double(bytes) / double(size), 0.0, 1.0) * 100) + " " +
              TransferView::HumanBytes(bytes) + " of " + TransferView::HumanBytes(size);
    } else {
      line += TransferView::HumanBytes(bytes);
    }
    const size_t width = size_t(Console::TerminalWidth() - 1);
    if (line.size() > width) line.resize(width);
    std::lock_guard lock(mutex_);
    lines_[index] = line;
    const auto now = Clock::now();
    // last_draw_ starts at the clock's epoch, so the first update always draws.
    if (now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    console_.ProgressBlock(lines_);
  }

 private:
  Console& console_;
  std::mutex mutex_;
  std::vector<std::string> labels_;
  std::vector<std::string> lines_;
  Clock::time_point last_draw_{};
};

/// The ports of the command line, or the one a settings file names.
std::vector<std::string> PortsOf(const Options& options) {
  // Precedence: the --port list, then the single port of the options, then the port the settings
  // file configures.
  if (!options.ports.empty()) return options.ports;
  if (options.line.port) return {*options.line.port};
  TalvexCtrl ctrl;
  if (options.settings_in && !ConfigureControl(ctrl, options)) return {ctrl.get_Port()};
  // An empty name still gives one run, so the usual single-port checks report the missing port.
  return {""};  // the lone run reports what is missing
}

/// The work directory the files go to or come from, settings included.
std::string BaseDirOf(const Options& options) {
  // The control exists only to apply the settings file, so the work directory it names is taken
  // into account.
  TalvexCtrl ctrl;
  if (options.settings_in) ConfigureControl(ctrl, options);
  return BaseDir(options, ctrl);
}

// ports and reports must be the same length. Each column is as wide as its widest cell, header
// included; BYTES is right-aligned, the rest left-aligned, and the last column is never padded,
// with trailing spaces trimmed when REASON is empty.
std::string SummaryTable(const std::vector<std::string>& ports, const std::vector<PortReport>& reports) {
  std::vector<std::vector<std::string>> rows = {{"PORT", "OUTCOME", "BYTES", "TIME", "RATE", "REASON"}};
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortReport& r = reports[i];
    rows.push_back({ports[i], OutcomeName(r), std::to_string(r.bytes), Format("%.2f s", r.seconds),
                    r.seconds > 0 ? TransferView::HumanRate(Rate(r.bytes, r.seconds)) : "-",
                    Succeeded(r) ? "" : r.message});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string table;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      const bool last = c + 1 == row.size();
      const bool numeric = c == 2;
      const std::string pad(widths[c] - row[c].size(), ' ');
      line += numeric ? pad + row[c] : row[c] + (last ? "" : pad);
      if (!last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    table += (table.empty() ? "" : "\n") + line;
  }
  return table;
}

}  // namespace

// --json alone selects this runner even for a single port, since only it writes the document.
bool WantsMultiPort(const Options& options) {
  const bool transfer = options.command == Command::kSend || options.command == Command::kReceive;
  return transfer && (options.ports.size() > 1 || options.json);
}

// "/dev/pts/3" loses "/dev/" to become "pts/3", then "pts-3". Leading slashes are stripped and
// every remaining slash replaced, so the name is one path component; empty, "." and ".." become
// "port" so they cannot name the work directory or its parent.
std::string PortDirName(const std::string& port) {
  std::string name = port;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '/', '-');
  if (name.empty() || name == "." || name == "..") name = "port";
  return name;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Reading the bytes as unsigned makes the comparisons with 0x20 and 0x80 hold for high bytes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else {
      // A well-formed UTF-8 sequence passes; anything else is replaced.
      size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
      bool valid = length > 0 && i + length <= size;
      for (size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
      if (valid && length == 3) {
        // E0 followed by less than A0 is an overlong form, and ED followed by A0 or more encodes a
        // surrogate; both are refused.
        valid = !(c == 0xE0 && bytes[i + 1] < 0xA0) && !(c == 0xED && bytes[i + 1] >= 0xA0);
      }
      // F0 followed by less than 90 is overlong, and F4 followed by 90 or more lies past U+10FFFF.
      if (valid && length == 4) valid = !(c == 0xF0 && bytes[i + 1] < 0x90) && !(c == 0xF4 && bytes[i + 1] >= 0x90);
      if (valid) {
        out.append(text, i, length);
        i += length;
      } else {
        // One replacement per bad byte, and scanning resumes at the next byte: "\xC3(" gives
        // U+FFFD and then "(".
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  return out + "\"";
}

// ports and reports are read in parallel by index. The top-level ok is false when there are no
// reports, protocol is null when none was chosen, and message is null when empty.
std::string JsonReport(const Options& options, const std::vector<std::string>& ports,
                       const std::vector<PortReport>& reports) {
  const auto number = [](double value) { return Format("%.3f", value); };
  bool all_ok = !reports.empty();
  for (const auto& r : reports) all_ok = all_ok && Succeeded(r);
  std::string json = "{\"command\":";
  json += options.command == Command::kSend ? "\"send\"" : "\"receive\"";
  json += ",\"protocol\":" + (options.protocol ? JsonString(std::string(ProtocolName(*options.protocol))) : "null");
  json += ",\"ok\":" + std::string(all_ok ? "true" : "false") + ",\"ports\":[";
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortReport& r = reports[i];
    if (i) json += ",";
    json += "{\"port\":" + JsonString(ports[i]) + ",\"outcome\":" + JsonString(OutcomeName(r)) +
            ",\"ok\":" + (Succeeded(r) ? "true" : "false") + ",\"bytes\":" + std::to_string(r.bytes) +
            ",\"seconds\":" + number(r.seconds) + ",\"rate\":" + number(Rate(r.bytes, r.seconds)) +
            ",\"message\":" + (r.message.empty() ? "null" : JsonString(r.message)) + ",\"files\":[";
    for (size_t f = 0; f < r.files.size(); ++f) {
      const FileRecord& file = r.files[f];
      if (f) json += ",";
      json += "{\"name\":" + JsonString(file.name) + ",\"outcome\":" + (file.complete ? "\"complete\"" : "\"incomplete\"") +
              ",\"bytes\":" + std::to_string(file.bytes) + ",\"size\":" + std::to_string(file.size) +
              ",\"seconds\":" + number(file.seconds) + ",\"rate\":" + number(Rate(file.bytes, file.seconds)) + "}";
    }
    json += "]}";
  }
  return json + "]}";
}

int RunMultiPort(const Options& options, StopHub& hub, Console& console) {
  // With --json standard output carries the document alone.
  Console run_console(console.verbosity(), console.live_progress(), options.json);
  const std::vector<std::string> ports = PortsOf(options);
  const bool several = ports.size() > 1;
  std::vector<PortReport> reports(ports.size());
  ProgressBoard board(run_console, ports);
  // A base directory is set only when several ports receive; otherwise it stays empty and each run
  // keeps the directory of its options.
  const std::string base_dir = several && options.command == Command::kReceive ? BaseDirOf(options) : "";

  std::vector<std::thread> threads;
  for (size_t i = 0; i < ports.size(); ++i) {
    // The lambda captures by reference; everything it refers to outlives the threads, which are
    // joined below.
    threads.emplace_back([&, i] {
      PortReport& report = reports[i];
      // Each thread gets its own copy of the options, so per-port changes stay private to it.
      Options one = options;
      one.ports.clear();
      // An empty port leaves the options' port as it was, so the run reports it as missing.
      if (!ports[i].empty()) one.line.port = ports[i];
      // Every port saves the same settings but for the port: one file, written once.
      if (i > 0) one.settings_out.reset();
      PortRun run;
      run.label = several ? ports[i] : "";
      run.report = &report;
      // The shared board is used only with several ports.
      if (several) run.on_event = [&board, i](const TalvexCtrl& ctrl) { board.Update(i, ctrl); };
      try {
        if (!base_dir.empty()) {
          one.dir = (std::filesystem::path(base_dir) / PortDirName(ports[i])).string();
          std::error_code error;
          std::filesystem::create_directories(*one.dir, error);
          // When the directory cannot be made, the thread stops before any transfer, leaving its
          // message in the report.
          if (error) {
            report.message = "cannot make the directory " + *one.dir + ": " + error.message();
            run_console.Error(LinePrefix(&run) + "talvex: " + report.message);
            return;
          }
        }
        const int exit_code = options.command == Command::kSend ? RunSend(one, hub, run_console, &run)
                                                                : RunReceive(one, hub, run_console, &run);
        report.exit_code = exit_code;
      } catch (const std::exception& error) {
        report.exit_code = kExitFailed;
        report.message = std::string("unexpected failure: ") + error.what();
        run_console.Error(LinePrefix(&run) + "talvex: " + report.message);
      }
    });
  }
  // Reports are read only after every thread has finished.
  for (auto& thread : threads) thread.join();
  run_console.ClearProgress();

  if (options.json) {
    std::string document = JsonReport(options, ports, reports) + "\n";
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fflush(stdout);
  }
  if (several) {
    // The table is the result of the run; with --json it goes to stderr.
    run_console.Result(SummaryTable(ports, reports));
  }

  // all_usage remains true only if every failed port failed with the usage status.
  std::vector<std::string> failed;
  bool all_usage = true;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (Succeeded(reports[i])) continue;
    failed.push_back(ports[i].empty() ? "(no port)" : ports[i]);
    all_usage = all_usage && reports[i].exit_code == kExitUsage;
  }
  // A requested stop decides the status before any failure count does.
  if (hub.stop_requested()) return ExitAfterStop(hub);
  if (failed.empty()) return kExitOk;
  if (several) {
    std::string names;
    for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
    run_console.Error("talvex: failed on " + std::to_string(failed.size()) + " of " + std::to_string(ports.size()) +
                      " ports: " + names);
  }
  return all_usage ? kExitUsage : kExitFailed;
}

}  // namespace talvex::cli
