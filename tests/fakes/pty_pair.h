#pragma once
// A real pseudo-terminal for tests of the serial device: the test plays the
// far end of the line on the master while the code under test opens the
// slave by its path, as it would a serial port.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

class PtyPair {
 public:
  /// Opens a master and its slave. The slave is held open (and never read)
  /// until CloseSlave, so that the master keeps working while the code under
  /// test opens and closes its own descriptor. Throws std::runtime_error.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return slave_path_; }
  /// "\\.\" + the slave path: what the control builds from a port name.
  std::string DevicePath() const { return "\\\\.\\" + slave_path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  /// Hangs the line up, as a peer that goes away does.
  void CloseMaster();
  void CloseSlave();

  /// Writes all of `bytes` to the master: they arrive as the slave's input.
  void Send(const std::vector<uint8_t>& bytes);
  /// Reads from the master what the slave's user wrote, until `count` bytes
  /// came or `timeout` passed without one.
  std::vector<uint8_t> Receive(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

}  // namespace talvex::testing
