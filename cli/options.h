#pragma once
// The command line of `talvex`: four commands (send, receive, loopback,
// ports) with the line settings, the work directory, saved settings and
// verbosity.
//
// Parsing only checks what can be checked without touching the file system
// or a port; the commands check the rest and report it in their own words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/transfer_choices.h"
#include "control/talvex_ctrl.h"

namespace talvex::cli {

enum class Command { kSend, kReceive, kLoopback, kPorts };

/// -q, nothing, -v (a protocol trace), -vv (the trace and every event).
enum class Verbosity { kQuiet, kNormal, kVerbose, kDebug };

/// Exit statuses scripts can rely on.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // refused, failed or aborted
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT

/// Line settings given on the command line; an unset one keeps the control's
/// value (its start value, or the one loaded with --settings).
struct LineOptions {
  std::optional<std::string> port;
  std::optional<int32_t> baud;
  std::optional<DataBitType> data_bits;
  std::optional<ParityType> parity;
  std::optional<StopBitType> stop_bits;
  std::optional<FlowControlType> flow;
};

struct Options {
  Command command = Command::kLoopback;
  std::optional<ProtocolType> protocol;
  bool detect = false;  // receive: -p auto, or no -p (unless --settings names one)
  LineOptions line;
  std::optional<std::string> dir;
  std::optional<std::string> settings_in;
  std::optional<std::string> settings_out;
  Verbosity verbosity = Verbosity::kNormal;
  std::vector<std::string> files;                    // send and loopback
  std::optional<std::string> name;                   // receive
  int32_t line_baud = 0;                             // loopback
  std::optional<std::string> keep_dir;               // loopback
  bool stdio = false;                                // send and receive: the line is stdin and stdout
  CollisionType collision = CollisionType::kBackup;  // receive
  bool keep_partial = false;                         // receive
  bool resume = false;                               // receive, ZModem
  bool text = false;                                 // send, Kermit
  bool file_stamps = true;                           // send and receive: files' times and modes travel
  std::vector<std::string> ports;  // send and receive: every --port, in order (line.port is the first)
  bool json = false;               // send and receive: a JSON report on stdout at the end
  TransferChoices choices;         // send and receive
};

/// The outcome of parsing: either options to run, or an exit status after
/// help, the version or a usage message has been printed.
struct ParseOutcome {
  std::optional<Options> options;
  int exit_code = kExitOk;
};

/// Parses argv. Help and the version go to stdout; usage errors to stderr,
/// each naming the fix, with exit status 2.
ParseOutcome ParseCommandLine(int argc, const char* const* argv);

/// The command-line name of a protocol ("xmodem-crc") and back.
std::string_view ProtocolName(ProtocolType protocol);
std::optional<ProtocolType> ProtocolFromName(std::string_view name);
/// "xmodem, xmodem-crc, ..., kermit", for messages and help.
std::string ProtocolNameList();

/// The three variants that carry one file and no name.
bool IsXModemVariant(ProtocolType protocol);

/// The usage message for a transfer that has no port; for checks that can
/// only be made once --settings has been read.
std::string MissingPortMessage(Command command);
/// The usage message for a protocol that is neither given nor saved.
std::string MissingProtocolMessage(Command command);
/// The usage message for line settings no port can take together; empty
/// when they can.
std::string ImpossibleLineMessage(DataBitType data_bits, StopBitType stop_bits);
/// The usage message for an XModem download without NAME.
std::string MissingNameMessage(ProtocolType protocol);

}  // namespace talvex::cli
