#pragma once
// A serial device with a scripted peer behind it, for unit tests.
//
// The test owns a ScriptedLine and hands the control line.Opener(): every
// device the control opens then talks to that line. The line records each
// WriteFile the control makes, feeds the control the bytes queued in
// `to_control`, and lets a peer function answer each write. Any of the
// driver calls can be made to fail.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_device.h"

namespace talvex::testing {

class ScriptedLine {
 public:
  explicit ScriptedLine(platform::Clock* clock = nullptr) : clock_(clock) {}

  /// A device opener for platform::Environment. `open_fails` makes opens fail.
  platform::DeviceOpener Opener();

  // What the peer sends to the control.
  void Queue(const std::vector<uint8_t>& bytes) { to_control.insert(to_control.end(), bytes.begin(), bytes.end()); }
  void Queue(uint8_t byte) { to_control.push_back(byte); }

  /// All bytes the control wrote, concatenated.
  std::vector<uint8_t> Sent() const;
  /// Calls the control made, in order ("SetupComm", "GetCommState", ...).
  std::vector<std::string> calls;
  /// Each WriteFile's bytes.
  std::vector<std::vector<uint8_t>> writes;
  std::deque<uint8_t> to_control;

  /// Answers each WriteFile; it may Queue bytes for the control.
  std::function<void(ScriptedLine& line, const std::vector<uint8_t>& written)> peer;
  /// Runs on every ClearCommError (the engines' poll); a peer that speaks on
  /// its own timing (the virtual clock's time) lives here.
  std::function<void(ScriptedLine& line)> on_poll;
  /// When set, the device waits for input as a real port does: it is called
  /// with each wait's bound and lets the wait's virtual time pass (up to a
  /// byte it may Queue). Unset, the device cannot wait so.
  std::function<void(ScriptedLine& line, uint32_t ms)> on_wait;

  /// Makes the n-th call (1-based) of the named driver function fail; 0 = never.
  std::map<std::string, int> fail_at;
  bool open_fails = false;
  std::string opened_path;
  int open_count = 0;
  bool open = false;  // a device on this line is open

  platform::DCB dcb;  // what GetCommState returns and SetCommState stored
  platform::CommTimeouts timeouts;
  uint32_t mask = 0;
  std::vector<uint32_t> purges;
  uint32_t in_queue = 0;
  uint32_t out_queue = 0;
  /// Made to pretend this many bytes wait (ClearCommError), when non-zero.
  uint32_t reported_waiting = 0;

  platform::Clock* clock_;

 private:
  friend class ScriptedPort;
  bool Fails(const std::string& call);
  std::map<std::string, int> counts_;
};

}  // namespace talvex::testing
