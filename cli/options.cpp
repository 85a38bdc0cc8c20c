/*
 * Turns the talvex argument list into an Options value for one of four commands, using CLI11.
 * ParseCommandLine builds the root app and three transfer subcommands. AddCommonOptions registers
 * each one's options, writing the raw strings into a single RawOptions shared by all of them, and
 * keeps that subcommand's option handles in its own CommandOptions. During parsing, validators
 * built from the name tables below reject bad spellings. Afterwards, the handles of the subcommand
 * that ran decide which raw strings are converted, and cross-option checks follow; each refusal
 * goes through UsageError, which prints a message and a --help hint and yields exit status 2.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <utility>

#ifndef TALVEX_VERSION
// Used only in the --version text, so a build that does not define the macro still prints a
// version line.
#define TALVEX_VERSION "unknown"
#endif

namespace talvex::cli {

namespace {

// In the order of ProtocolType, so the value is the index.
constexpr std::array<std::string_view, 7> kProtocolNames = {"xmodem",   "xmodem-crc", "xmodem-1k", "ymodem",
                                                            "ymodem-g", "zmodem",     "kermit"};

// Pairs a command-line spelling with the value it selects; the tables below are searched in order
// by Lookup, and their order is also the order their names appear in refusal messages.
template <typename T>
struct Named {
  std::string_view name;
  T value;
};

// Besides validating --data-bits, this table turns a DataBitType back into its name for
// ImpossibleLineMessage.
constexpr std::array<Named<DataBitType>, 4> kDataBits = {
    {{"5", FiveBits}, {"6", SixBits}, {"7", SevenBits}, {"8", EightBits}}};
constexpr std::array<Named<ParityType>, 5> kParities = {
    {{"none", pNone}, {"odd", pOdd}, {"even", pEven}, {"mark", pMark}, {"space", pSpace}}};
// Names are matched as exact strings, so "1.5" is accepted but "1.50" or "1,5" is refused.
constexpr std::array<Named<StopBitType>, 3> kStopBits = {{{"1", OneBit}, {"1.5", OnePointFiveBits}, {"2", TwoBits}}};
constexpr std::array<Named<FlowControlType>, 3> kFlows = {
    {{"none", FlowNone}, {"xonxoff", FlowXonXoff}, {"hardware", FlowHardware}}};
constexpr std::array<Named<CollisionType>, 4> kCollisions = {{{"backup", CollisionType::kBackup},
                                                              {"rename", CollisionType::kRename},
                                                              {"overwrite", CollisionType::kOverwrite},
                                                              {"skip", CollisionType::kSkip}}};
constexpr std::array<Named<PacingType>, 2> kPacings = {
    {{"event", PacingType::kEventDriven}, {"fixed", PacingType::kFixed}}};
// The values are int16_t because they go straight into the transfer choices; 8192 in the subpacket
// table below still fits.
constexpr std::array<Named<int16_t>, 2> kBlockSizes = {{{"1024", 1024}, {"128", 128}}};
constexpr std::array<Named<int16_t>, 4> kSubpacketLengths = {
    {{"8192", 8192}, {"4096", 4096}, {"2048", 2048}, {"1024", 1024}}};

// Returns the first entry whose name equals `name` exactly, and nullopt when none does. The
// comparison is case-sensitive, so Lookup(kParities, "Odd") is nullopt, unlike protocol names,
// which ProtocolFromName lowercases first.
template <typename T, size_t N>
std::optional<T> Lookup(const std::array<Named<T>, N>& table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// Joins the names in table order with ", ", e.g. kStopBits gives "1, 1.5, 2"; an empty table gives
// "".
template <typename T, size_t N>
std::string Choices(const std::array<Named<T>, N>& table) {
  std::string text;
  for (const auto& entry : table) {
    if (!text.empty()) text += ", ";
    text += entry.name;
  }
  return text;
}

/// A CLI11 check that accepts one of the names of `table`.
template <typename T, size_t N>
CLI::Validator OneOf(const std::array<Named<T>, N>& table, std::string what) {
  // The lambda keeps `table` by reference; each caller here passes one of the namespace-scope
  // tables, which outlive the app. CLI11 treats an empty returned string as acceptance and any
  // other string as the error text.
  return CLI::Validator(
      [&table, what](std::string& value) -> std::string {
        if (Lookup(table, value)) return "";
        return "'" + value + "' is not a " + what + "; use one of " + Choices(table);
      },
      "", what);
}

// Accepts only 1 to 10 ASCII digits, so signs, spaces and decimal points are refused. Ten digits
// at most (9999999999) cannot overflow the long long from atoll, and the INT32_MAX test then
// catches what is too big: "2147483648" is refused, and so is "00000000005" because it has 11
// characters.
std::optional<int32_t> WholeNumber(const std::string& text, int32_t min) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const long long value = std::atoll(text.c_str());
  if (value < min || value > INT32_MAX) return std::nullopt;
  return int32_t(value);
}

// The refusal wording depends only on whether min is above 0; the calls here use 1 (--baud) and 0
// (--line-baud), e.g. "'-5' is not a whole number above 0 (for example 115200)".
CLI::Validator NumberFrom(int32_t min, std::string example) {
  return CLI::Validator(
      [min, example](std::string& value) -> std::string {
        if (WholeNumber(value, min)) return "";
        return "'" + value + "' is not a whole number" + (min > 0 ? " above 0" : " of 0 or more") + " (for example " +
               example + ")";
      },
      "", "number");
}

// A whole number from `min` to `max`; `what` names it in the refusal, which
// ends with how to give one.
CLI::Validator InRange(int32_t min, int32_t max, std::string what, std::string how) {
  return CLI::Validator(
      [=](std::string& value) -> std::string {
        // WholeNumber already enforces `min` and INT32_MAX, so only the upper bound `max` is added
        // here; the lambda copies min, max, what and how, so the strings outlive this call.
        const auto n = WholeNumber(value, min);
        if (n && *n <= max) return "";
        return "'" + value + "' is not " + what + "; use " + how;
      },
      "", "number");
}

// --window is accepted from 1 to transfer::kMaxKermitWindow; 0 is refused because WholeNumber is
// given a minimum of 1.
CLI::Validator WindowCheck() {
  return InRange(1, transfer::kMaxKermitWindow, "a Kermit window",
                 "a number of packets from 1 to " + std::to_string(transfer::kMaxKermitWindow) + " (for example 30)");
}

// Zero is allowed here (it requests a continuous stream), so the minimum is 0, not 1.
CLI::Validator ReceiveBufferCheck() {
  return InRange(0, transfer::kMaxZModemReceiveBuffer, "a ZModem receive buffer",
                 "0 for a continuous stream or a length in bytes up to " +
                     std::to_string(transfer::kMaxZModemReceiveBuffer) + " (for example 8192)");
}

// `with_auto` is true only for receive, so "auto" is refused on send and loopback. Protocol names
// are compared case-insensitively but "auto" exactly: "ZModem" passes, "AUTO" does not.
CLI::Validator ProtocolCheck(bool with_auto) {
  return CLI::Validator(
      [with_auto](std::string& value) -> std::string {
        if (ProtocolFromName(value) || (with_auto && value == "auto")) return "";
        return "unknown protocol '" + value + "'; use one of " + ProtocolNameList() + (with_auto ? ", auto" : "");
      },
      "", "protocol");
}

/// The raw strings as the command line gave them; converted after parsing.
struct RawOptions {
  // Holds "auto" as given; it becomes no protocol in Options and sets detect.
  std::string protocol;
  // Every --port in the order given; the first also becomes line.port.
  std::vector<std::string> ports;
  std::string baud;
  std::string data_bits;
  std::string parity;
  std::string stop_bits;
  std::string flow;
  std::string dir;
  std::string settings_in;
  std::string settings_out;
  bool quiet = false;
  // An int flag, so CLI11 counts repeats: -v gives 1 and -vv gives 2.
  int verbose = 0;
  std::vector<std::string> files;
  std::string name;
  std::string line_baud;
  std::string keep_dir;
  bool stdio = false;
  std::string collision;
  bool keep_partial = false;
  bool resume = false;
  bool text = false;
  bool no_file_stamps = false;
  bool json = false;
  std::string pacing;
  std::string block_size;
  std::string zmodem_subpacket;
  std::string zmodem_buffer;
  bool escape_controls = false;
  std::string window;
  bool prefix_all = false;
};

// Handles to the options one subcommand registered. count() tells whether the user gave an option,
// so an unset option leaves its Options field empty and a --settings value can apply. Options a
// subcommand does not register stay null: port and stdio for loopback, files for receive, name and
// collision outside receive, and line_baud and keep_dir outside loopback. That is why
// ParseCommandLine tests those for null.
struct CommandOptions {
  CLI::Option* protocol = nullptr;
  CLI::Option* port = nullptr;
  CLI::Option* baud = nullptr;
  CLI::Option* data_bits = nullptr;
  CLI::Option* parity = nullptr;
  CLI::Option* stop_bits = nullptr;
  CLI::Option* flow = nullptr;
  CLI::Option* dir = nullptr;
  CLI::Option* settings_in = nullptr;
  CLI::Option* settings_out = nullptr;
  CLI::Option* files = nullptr;
  CLI::Option* name = nullptr;
  CLI::Option* line_baud = nullptr;
  CLI::Option* keep_dir = nullptr;
  CLI::Option* stdio = nullptr;
  CLI::Option* collision = nullptr;
  CLI::Option* pacing = nullptr;
  CLI::Option* block_size = nullptr;
  CLI::Option* zmodem_subpacket = nullptr;
  CLI::Option* zmodem_buffer = nullptr;
  CLI::Option* window = nullptr;
};

// with_port is false only for loopback, which then gets no --port, --json, --stdio or
// --no-file-stamps. `receiving` allows "auto" for -p and adds it to the help. Every subcommand
// writes into the same `raw`, which works because at most one subcommand is parsed.
void AddCommonOptions(CLI::App& app, RawOptions& raw, CommandOptions& opts, bool with_port, const std::string& dir_help,
                      bool receiving = false) {
  opts.protocol =
      app.add_option("-p,--protocol", raw.protocol,
                     "Protocol: " + ProtocolNameList() +
                         (receiving ? "; auto (the default) finds the sender's protocol from what it sends" : ""))
          ->type_name("NAME")
          ->check(ProtocolCheck(receiving));
  // --dir has no check here; an empty value is refused after parsing.
  opts.dir = app.add_option("-d,--dir", raw.dir, dir_help)->type_name("DIR");
  if (with_port) {
    // allow_extra_args(false) makes each --port take one value, so a FILE after it is not
    // swallowed into the port list.
    opts.port = app.add_option("--port", raw.ports,
                               "Serial port: a device path (/dev/ttyUSB0) or COMn; 'talvex ports' lists them. "
                               "Give it more than once to run the same transfer on several ports at once")
                    ->type_name("PORT")
                    ->allow_extra_args(false);
    app.add_flag("--json", raw.json,
                 "At the end, print one JSON document on standard output: per port and per file, the outcome, "
                 "bytes, time, rate and any message");
    opts.stdio = app.add_flag("--stdio", raw.stdio,
                              "Speak the protocol on standard input and output, which the caller has connected to "
                              "the line (a terminal program's transfer command, a pipe, ssh); messages go to "
                              "standard error and the line's settings stay as the caller set them");
    app.add_flag("--no-file-stamps", raw.no_file_stamps,
                 "Neither send nor keep files' modification times and modes (by default YModem and ZModem send "
                 "them, and a received file keeps its sender's time and permission bits, within the umask)");
  }
  // The minimum of 1 refuses a baud rate of 0.
  opts.baud =
      app.add_option("-b,--baud", raw.baud, "Baud rate (default 9600)")->type_name("N")->check(NumberFrom(1, "115200"));
  opts.data_bits = app.add_option("--data-bits", raw.data_bits, "Data bits: 5, 6, 7 or 8 (default 8)")
                       ->type_name("N")
                       ->check(OneOf(kDataBits, "number of data bits"));
  opts.parity = app.add_option("--parity", raw.parity, "Parity: none, odd, even, mark or space (default none)")
                    ->type_name("P")
                    ->check(OneOf(kParities, "parity"));
  opts.stop_bits = app.add_option("--stop-bits", raw.stop_bits, "Stop bits: 1, 1.5 or 2 (default 1)")
                       ->type_name("N")
                       ->check(OneOf(kStopBits, "number of stop bits"));
  opts.flow = app.add_option("--flow", raw.flow, "Flow control: none, xonxoff or hardware (default none)")
                  ->type_name("F")
                  ->check(OneOf(kFlows, "flow control"));
  // Only the file name is kept here; the file is read when the command runs, and it decides
  // whether several checks below are skipped.
  opts.settings_in =
      app.add_option("--settings", raw.settings_in, "Load saved settings from FILE before the options above apply")
          ->type_name("FILE");
  opts.settings_out =
      app.add_option("--save-settings", raw.settings_out, "Save the settings to FILE once the options have applied")
          ->type_name("FILE");
  // Both pacing names map to PacingType; an unset --pacing leaves the default in TransferChoices.
  opts.pacing = app.add_option("--pacing", raw.pacing,
                               "event (default): wait for the line only until bytes arrive; fixed: pause 1 ms after "
                               "every piece of I/O, as the library does by default")
                   ->type_name("P")
                   ->check(OneOf(kPacings, "pacing"));
  opts.block_size =
      app.add_option("--block-size", raw.block_size, "YModem and YModem-G data blocks: 1024 (default) or 128 bytes")
          ->type_name("N")
          ->check(OneOf(kBlockSizes, "YModem block size"));
  opts.zmodem_subpacket =
      app.add_option("--zmodem-subpacket", raw.zmodem_subpacket,
                     "ZModem upload to a streaming receiver: longest data subpacket, 8192 (default), 4096, 2048 or "
                     "1024 bytes; each file starts at 1024 and grows while the line stays clean")
          ->type_name("N")
          ->check(OneOf(kSubpacketLengths, "ZModem subpacket length"));
  opts.zmodem_buffer =
      app.add_option("--zmodem-buffer", raw.zmodem_buffer,
                     "ZModem download: the receive buffer announced to the sender, up to 65535 bytes (default "
                     "8192): the sender waits for an acknowledgement after each one; 0 asks for a continuous "
                     "stream, as rz does, which spares the sender those waits on a clean line")
          ->type_name("N")
          ->check(ReceiveBufferCheck());
  // Passes through WindowCheck, so the 31 in the help must match transfer::kMaxKermitWindow to
  // stay true.
  opts.window = app.add_option("--window", raw.window,
                               "Kermit: the sliding window offered, in packets: 1 to 31 (default 30, as C-Kermit "
                               "offers); 1 sends each packet only once the one before is acknowledged")
                    ->type_name("N")
                    ->check(WindowCheck());
  app.add_flag("--escape-controls", raw.escape_controls,
               "ZModem download: ask the sender to escape every control character, for a path that acts on "
               "them (by default only those ZModem always escapes)");
  app.add_flag("--prefix-all", raw.prefix_all,
               "Kermit upload: prefix every control character, for a path that acts on them (by default only "
               "NUL, the packet mark, CR, LF, XON, XOFF, DEL and a few escape characters are prefixed)");
  auto* quiet = app.add_flag("-q,--quiet", raw.quiet, "Print only errors");
  auto* verbose = app.add_flag("-v,--verbose", raw.verbose,
                               "Print a protocol trace: a line per file, per retry and per error, with the bytes "
                               "sent and received; -vv adds every event of the control");
  // Giving both -q and -v becomes a CLI11 parse error, so the verbosity choice after parsing never
  // sees both set.
  quiet->excludes(verbose);
}

// Walks from the failed app up through its parents, putting each name in front. For the receive
// subcommand this gives "talvex receive", so the hint reads "Run 'talvex receive --help' for the
// options.".
std::string UsageHint(const CLI::App& failed) {
  std::string path;
  for (const CLI::App* app = &failed; app != nullptr; app = app->get_parent()) {
    path = app->get_name() + (path.empty() ? "" : " " + path);
  }
  return "Run '" + path + " --help' for the options.";
}

// Prints to standard error and returns no options with kExitUsage (2), so the caller only has to
// exit with the code.
ParseOutcome UsageError(const std::string& message, const CLI::App& app) {
  std::cerr << "talvex: " << message << "\n" << UsageHint(app) << "\n";
  return ParseOutcome{std::nullopt, kExitUsage};
}

}  // namespace

// Relies on kProtocolNames being in ProtocolType order; a value past the table gives "unknown"
// instead of reading out of bounds.
std::string_view ProtocolName(ProtocolType protocol) {
  const auto index = size_t(protocol);
  return index < kProtocolNames.size() ? kProtocolNames[index] : std::string_view("unknown");
}

// Lowercases through unsigned char, because std::tolower needs a non-negative value for bytes
// above 127. The matching index is cast back to ProtocolType, so "XModem-CRC" becomes
// "xmodem-crc", index 1.
std::optional<ProtocolType> ProtocolFromName(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kProtocolNames.size(); ++i) {
    if (kProtocolNames[i] == lower) return ProtocolType(i);
  }
  return std::nullopt;
}

// Lists the protocols in table order; it appears in the -p help, in ProtocolCheck's refusal and in
// MissingProtocolMessage.
std::string ProtocolNameList() {
  std::string text;
  for (auto name : kProtocolNames) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

bool IsXModemVariant(ProtocolType protocol) {
  return protocol == XModemChecksum || protocol == XModemCRC || protocol == XModem1K;
}

// Every command other than kSend is worded as "receive".
std::string MissingPortMessage(Command command) {
  const std::string verb = command == Command::kSend ? "send" : "receive";
  return verb +
         " needs a port: give --port with a device ('talvex ports' lists them), or --stdio when a terminal "
         "program runs talvex on its line";
}

std::string MissingProtocolMessage(Command command) {
  const std::string verb = command == Command::kSend ? "send" : "receive";
  return verb + " needs a protocol: add -p with one of " + ProtocolNameList();
}

// Returns empty unless 1.5 stop bits go with more than 5 data bits. For --stop-bits 1.5 with the
// default 8 data bits, the loop finds "8" and the message says "not with 8"; "?" remains only for
// a value missing from kDataBits.
std::string ImpossibleLineMessage(DataBitType data_bits, StopBitType stop_bits) {
  if (stop_bits != OnePointFiveBits || data_bits == FiveBits) return {};
  std::string bits = "?";
  for (const auto& entry : kDataBits) {
    if (entry.value == data_bits) bits = entry.name;
  }
  return "1.5 stop bits go with 5 data bits only, not with " + bits +
         ": use --stop-bits 1 or 2, or --data-bits 5 (serial ports send 1.5 stop bits only with 5-bit characters)";
}

// Uses the command-line name, e.g. "xmodem-1k carries no file name: ...".
std::string MissingNameMessage(ProtocolType protocol) {
  const std::string name(ProtocolName(protocol));
  return name + " carries no file name: give NAME, the file to store the download in (talvex receive -p " + name +
         " [options] NAME)";
}

// Nothing is checked against the file system or a port here; validators run during app.parse, and
// cross-option rules after it.
ParseOutcome ParseCommandLine(int argc, const char* const* argv) {
  CLI::App app("Talvex: send and receive files over a serial line with XModem, YModem, ZModem or Kermit.", "talvex");
  // A --version request surfaces as CLI::CallForVersion, caught below.
  app.set_version_flag("--version", std::string("talvex ") + TALVEX_VERSION, "Print the version and exit");
  app.footer(
      "Exit status: 0 when the transfer finished (and, for loopback, every copy is identical);\n"
      "1 when it was refused, failed or aborted; 2 for a usage error; 130 after Ctrl-C.\n"
      "Run 'talvex COMMAND --help' for the options of a command.");

  // One RawOptions serves all three subcommands; only the chosen one's strings are read
  // afterwards.
  RawOptions raw;

  CommandOptions send_opts;
  CLI::App* send = app.add_subcommand("send", "Upload files to the peer on the serial port");
  AddCommonOptions(*send, raw, send_opts, true,
                   "Directory that plain FILE names are taken from (default: the current directory, or the one saved "
                   "in --settings)");
  // An empty type name keeps CLI11 from printing a type after FILE in the help.
  send_opts.files = send->add_option("FILE", raw.files, "Files to send")->type_name("");
  send->add_flag("--text", raw.text,
                 "Kermit: send the files as text (CR LF line ends on the line, and a type the receiver stores "
                 "with its own line ends); by default they go as binary, byte for byte");
  send->footer(
      "FILE is a name in the work directory or a path; the peer receives the file under its\n"
      "base name, so 'talvex send /some/where/report.pdf' delivers report.pdf. The files of one\n"
      "run must all live in one directory, and the XModem variants (xmodem, xmodem-crc,\n"
      "xmodem-1k) carry exactly one file per run. An empty file in a batch is left out with a\n"
      "warning and the others are sent.");

  CommandOptions receive_opts;
  CLI::App* receive = app.add_subcommand("receive", "Download files from the peer on the serial port");
  AddCommonOptions(*receive, raw, receive_opts, true,
                   "Directory to store the files in (default: the current directory, or the one saved in --settings)",
                   true);
  // Only XModem needs NAME; for other protocols a given NAME is kept in Options unused, as the
  // footer says.
  receive_opts.name = receive->add_option("NAME", raw.name, "File to store an XModem download in")->type_name("");
  receive_opts.collision = receive
                               ->add_option("--collision", raw.collision,
                                            "When a file of the same name is already there: backup (the old file "
                                            "becomes NAME.~1~), rename (the new one is stored as NAME.1), "
                                            "overwrite, or skip (refuse the file); default backup")
                               ->type_name("POLICY")
                               ->check(OneOf(kCollisions, "collision policy"));
  receive->add_flag("--keep-partial", raw.keep_partial,
                    "Keep a file that did not arrive whole as NAME.part (by default it is removed)");
  receive->add_flag("--resume", raw.resume,
                    "ZModem: go on from what an earlier download kept of a file (NAME.part, or a NAME shorter "
                    "than the offer), asking the sender for the rest once a CRC shows the kept bytes are its own");
  receive->footer(
      "XModem carries no file name: the XModem variants need NAME, the file to store the\n"
      "download in (taken relative to the work directory unless it is a path). YModem,\n"
      "ZModem and Kermit senders name their files themselves; they are stored in the work\n"
      "directory, and NAME is not used. A file is received into a temporary file beside its\n"
      "name and takes the name only once it has arrived whole: a transfer that fails or is\n"
      "stopped never destroys the file that was there.");

  CommandOptions loop_opts;
  CLI::App* loopback = app.add_subcommand(
      "loopback", "Send files to a receiver in this same process over a virtual null-modem cable and check the copies");
  AddCommonOptions(*loopback, raw, loop_opts, false,
                   "Directory that plain FILE names are taken from (default: the current directory, or the one saved "
                   "in --settings)");
  loop_opts.files =
      loopback->add_option("FILE", raw.files, "Files to send (default: a small sample set)")->type_name("");
  loop_opts.line_baud = loopback
                            ->add_option("--line-baud", raw.line_baud,
                                         "Pace the cable like a line of N baud (N/10 bytes a second; 0 = unpaced)")
                            ->type_name("N")
                            ->check(NumberFrom(0, "9600"));
  loop_opts.keep_dir =
      loopback
          ->add_option("--keep", raw.keep_dir,
                       "Keep the received copies in DIR/<protocol>/ (and the sample set in DIR/samples/)")
          ->type_name("DIR");
  loopback->footer(
      "Without -p, every protocol that is built runs, one after another; those not built are\n"
      "listed as not available. The XModem variants send the files one at a time. Each copy\n"
      "is compared with its source, and one summary line per protocol is printed.");

  app.add_subcommand("ports",
                     "List the serial devices present: /dev/ttyUSB*, /dev/ttyACM*, the /dev/ttyS* with a UART "
                     "behind them, and their stable names under /dev/serial/by-id/");

  // Zero subcommands is allowed so the parse itself succeeds; the missing command is refused
  // afterwards with talvex's own message.
  app.require_subcommand(0, 1);

  // Help and version requests arrive as exceptions; app.exit prints them and returns their status,
  // and no options are returned.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return ParseOutcome{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForAllHelp& e) {
    return ParseOutcome{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return ParseOutcome{std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    // Report against the command the user was writing, so the hint names
    // the right --help.
    const CLI::App* failed = &app;
    // The always-true filter lists every subcommand; the one that was parsed becomes the target of
    // the hint, and the root app is used otherwise.
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->parsed()) failed = sub;
    }
    return UsageError(e.what(), *failed);
  }

  CLI::App* chosen = nullptr;
  CommandOptions* opts = nullptr;
  Options options;
  // Picks the handles of the subcommand that ran so that only its options are converted below.
  if (send->parsed()) {
    chosen = send, opts = &send_opts, options.command = Command::kSend;
  } else if (receive->parsed()) {
    chosen = receive, opts = &receive_opts, options.command = Command::kReceive;
  } else if (loopback->parsed()) {
    chosen = loopback, opts = &loop_opts, options.command = Command::kLoopback;
  } else if (app.got_subcommand("ports")) {
    // ports takes no options, so it returns without any of the conversions or checks below.
    options.command = Command::kPorts;
    return ParseOutcome{std::move(options), kExitOk};
  } else {
    return UsageError("a command is needed: send, receive, loopback or ports", app);
  }

  // The validator has already accepted the string, so ProtocolFromName yields nullopt only for
  // "auto", which leaves the protocol unset and lets detect be set.
  if (opts->protocol->count() > 0) options.protocol = ProtocolFromName(raw.protocol);
  // port is null for loopback; line.port takes the first port, the one that settings and
  // single-port checks use.
  if (opts->port != nullptr && opts->port->count() > 0) {
    options.ports = raw.ports;
    options.line.port = raw.ports.front();
  }
  options.json = raw.json;
  // Each line setting stays nullopt unless given, so a value loaded with --settings, or the
  // control's start value, still applies.
  if (opts->baud->count() > 0) options.line.baud = WholeNumber(raw.baud, 1);
  if (opts->data_bits->count() > 0) options.line.data_bits = Lookup(kDataBits, raw.data_bits);
  if (opts->parity->count() > 0) options.line.parity = Lookup(kParities, raw.parity);
  if (opts->stop_bits->count() > 0) options.line.stop_bits = Lookup(kStopBits, raw.stop_bits);
  if (opts->flow->count() > 0) options.line.flow = Lookup(kFlows, raw.flow);
  if (opts->dir->count() > 0) options.dir = raw.dir;
  if (opts->settings_in->count() > 0) options.settings_in = raw.settings_in;
  if (opts->settings_out->count() > 0) options.settings_out = raw.settings_out;
  // -q wins over any -v, though the excludes rule keeps both from arriving together; -vvv or more
  // counts as debug.
  options.verbosity = raw.quiet          ? Verbosity::kQuiet
                      : raw.verbose >= 2 ? Verbosity::kDebug
                      : raw.verbose == 1 ? Verbosity::kVerbose
                                         : Verbosity::kNormal;
  // Without a protocol a receiver finds the sender's (a protocol saved with
  // --settings still counts).
  options.detect = options.command == Command::kReceive && !options.protocol &&
                   (raw.protocol == "auto" || !options.settings_in.has_value());
  options.files = raw.files;
  if (opts->name != nullptr && opts->name->count() > 0) options.name = raw.name;
  // Dereferenced without a test because NumberFrom(0, ...) has already accepted the same string
  // with the same minimum.
  if (opts->line_baud != nullptr && opts->line_baud->count() > 0) options.line_baud = *WholeNumber(raw.line_baud, 0);
  if (opts->keep_dir != nullptr && opts->keep_dir->count() > 0) options.keep_dir = raw.keep_dir;
  options.stdio = raw.stdio;
  if (opts->collision != nullptr && opts->collision->count() > 0) {
    // Without --collision the kBackup default in Options stays.
    options.collision = *Lookup(kCollisions, raw.collision);
  }
  options.keep_partial = raw.keep_partial;
  options.resume = raw.resume;
  options.text = raw.text;
  options.file_stamps = !raw.no_file_stamps;
  if (opts->pacing->count() > 0) options.choices.pacing = *Lookup(kPacings, raw.pacing);
  if (opts->block_size->count() > 0) options.choices.block_size = *Lookup(kBlockSizes, raw.block_size);
  if (opts->zmodem_subpacket->count() > 0) {
    options.choices.zmodem_subpacket = *Lookup(kSubpacketLengths, raw.zmodem_subpacket);
  }
  // The upper bound of transfer::kMaxZModemReceiveBuffer was already enforced by
  // ReceiveBufferCheck; here only the value is taken.
  if (opts->zmodem_buffer->count() > 0) options.choices.zmodem_buffer = *WholeNumber(raw.zmodem_buffer, 0);
  options.choices.escape_controls = raw.escape_controls;
  // The cast to int16_t keeps the value because WindowCheck capped it at
  // transfer::kMaxKermitWindow.
  if (opts->window->count() > 0) options.choices.kermit_window = int16_t(*WholeNumber(raw.window, 1));
  options.choices.prefix_all = raw.prefix_all;

  // An empty --dir is given but empty, which the dir option's own parse does not refuse.
  if (options.dir && options.dir->empty()) return UsageError("--dir needs a directory name", *chosen);
  // line.port is set only when --port was given, so this tests the two flags.
  if (options.stdio && options.line.port) {
    return UsageError(
        "--stdio and --port exclude each other: the line is either standard input and output or the "
        "named port",
        *chosen);
  }

  // With --stdio, standard output is the line, so a JSON report there would corrupt the transfer.
  if (options.stdio && options.json) {
    return UsageError("--json and --stdio exclude each other: with --stdio, standard output carries the line", *chosen);
  }

  // A protocol and a port may also come from --settings, which is read when
  // the command runs; it checks them then.
  const bool saved = options.settings_in.has_value();
  // Only send and receive need a port; loopback uses its in-process cable.
  const bool transfer = options.command == Command::kSend || options.command == Command::kReceive;
  // Receive is exempt because, without a protocol, it detects one.
  if (options.command == Command::kSend && !options.protocol && !saved) {
    return UsageError(MissingProtocolMessage(options.command), *chosen);
  }
  // Skipped with --settings because saved values may fill unset fields; otherwise unset fields are
  // taken as 8 data bits and 1 stop bit. "--stop-bits 1.5" alone is therefore refused, and with
  // "--data-bits 5" it passes.
  if (!saved) {
    const std::string impossible =
        ImpossibleLineMessage(options.line.data_bits.value_or(EightBits), options.line.stop_bits.value_or(OneBit));
    if (!impossible.empty()) return UsageError(impossible, *chosen);
  }
  switch (options.command) {
    case Command::kSend:
      if (options.files.empty()) {
        return UsageError("send needs at least one FILE to send", *chosen);
      }
      break;
    case Command::kReceive:
      // When the protocol is detected it is unknown here, so NAME can only be required later.
      if (options.protocol && IsXModemVariant(*options.protocol) && (!options.name || options.name->empty())) {
        return UsageError(MissingNameMessage(*options.protocol), *chosen);
      }
      break;
    case Command::kLoopback:
    case Command::kPorts:
      break;
  }
  // With --settings the port may be saved there; the command checks it with MissingPortMessage
  // once the file is read.
  if (transfer && !options.stdio && !options.line.port && !saved) {
    return UsageError(MissingPortMessage(options.command), *chosen);
  }
  return ParseOutcome{std::move(options), kExitOk};
}

}  // namespace talvex::cli
