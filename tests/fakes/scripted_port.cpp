/*
 * Implements the scripted device and the opener that hands it out. Each ScriptedPort keeps a
 * reference to its ScriptedLine and turns every driver call into three things: an entry in
 * `calls`, a chance of a scripted failure, and a read or write of the line's public fields.
 * Constructing a port marks the line open and destroying it marks the line closed. So while one
 * device lives, a further open returns null, as an exclusive port would.
 */
#include "tests/fakes/scripted_port.h"

#include <algorithm>

namespace talvex::testing {

// Holds no state of its own. Everything a test scripts or checks lives in the ScriptedLine, which
// must outlive every port it opened.
class ScriptedPort : public platform::SerialDevice {
 public:
  explicit ScriptedPort(ScriptedLine& line) : line_(line) { line_.open = true; }
  // Logs the close as "CloseHandle" and frees the line for the next open.
  ~ScriptedPort() override {
    line_.calls.push_back("CloseHandle");
    line_.open = false;
  }

  // Each override below first goes through Fails, which logs its name and may return false before
  // anything on the line changes.
  bool SetupComm(uint32_t in_queue, uint32_t out_queue) override {
    if (line_.Fails("SetupComm")) return false;
    line_.in_queue = in_queue;
    line_.out_queue = out_queue;
    return true;
  }
  bool GetCommState(platform::DCB& dcb) override {
    if (line_.Fails("GetCommState")) return false;
    dcb = line_.dcb;
    return true;
  }
  bool SetCommState(const platform::DCB& dcb) override {
    if (line_.Fails("SetCommState")) return false;
    line_.dcb = dcb;
    return true;
  }
  bool SetCommTimeouts(const platform::CommTimeouts& timeouts) override {
    if (line_.Fails("SetCommTimeouts")) return false;
    line_.timeouts = timeouts;
    return true;
  }
  bool SetCommMask(uint32_t mask) override {
    if (line_.Fails("SetCommMask")) return false;
    line_.mask = mask;
    return true;
  }
  bool PurgeComm(uint32_t flags) override {
    if (line_.Fails("PurgeComm")) return false;
    line_.purges.push_back(flags);
    // Only an RX purge drops the peer's queued bytes; any other flags are just recorded.
    if (flags & platform::kPurgeRxClear) line_.to_control.clear();
    return true;
  }
  bool ClearCommError(uint32_t* errors, platform::ComStat* stat) override {
    if (line_.Fails("ClearCommError")) return false;
    // on_poll runs before the count is taken, so bytes it queues are reported by this same call.
    if (line_.on_poll) line_.on_poll(line_);
    if (errors) *errors = 0;
    if (stat) {
      // A non-zero reported_waiting replaces the real queue length: with 100 reported and 3
      // queued, the count says 100 but ReadFile still yields at most 3.
      stat->cbInQue = line_.reported_waiting ? line_.reported_waiting : uint32_t(line_.to_control.size());
      stat->cbOutQue = 0;
    }
    return true;
  }
  bool WaitForInput(uint32_t ms, int /*wake_fd*/) override {
    // Without on_wait the wait reports failure. The wake descriptor is ignored either way.
    if (!line_.on_wait) return false;
    line_.on_wait(line_, ms);
    return true;
  }
  bool ReadFile(uint8_t* buffer, uint32_t length, uint32_t* read) override {
    if (line_.Fails("ReadFile")) return false;
    // Takes at most `length` bytes from the front of to_control, in their queued order.
    uint32_t n = std::min<uint32_t>(length, uint32_t(line_.to_control.size()));
    for (uint32_t i = 0; i < n; ++i) {
      buffer[i] = line_.to_control.front();
      line_.to_control.pop_front();
    }
    // A short read waits out the driver's time-outs, as a real one would.
    if (n < length && line_.clock_) {
      // Virtual sleep is the multiplier times the requested length plus the constant. For example,
      // 10 per byte on a 64-byte read plus 50 sleeps 690 ms.
      line_.clock_->Sleep(line_.timeouts.ReadTotalTimeoutMultiplier * length + line_.timeouts.ReadTotalTimeoutConstant);
    }
    if (read) *read = n;
    return true;
  }
  bool WriteFile(const uint8_t* buffer, uint32_t length, uint32_t* written) override {
    if (line_.Fails("WriteFile")) return false;
    std::vector<uint8_t> bytes(buffer, buffer + length);
    line_.writes.push_back(bytes);
    if (written) *written = length;
    // The write is recorded before the peer runs, so the peer sees it last in `writes`; bytes the
    // peer queues come out on the next ReadFile.
    if (line_.peer) line_.peer(line_, bytes);
    return true;
  }

 private:
  ScriptedLine& line_;
};

platform::DeviceOpener ScriptedLine::Opener() {
  return [this](const std::string& path) -> std::unique_ptr<platform::SerialDevice> {
    calls.push_back("CreateFile");
    opened_path = path;
    // The attempt is logged and its path kept even when the open is refused.
    if (open_fails || open) return nullptr;  // exclusive, like a real port
    ++open_count;
    return std::make_unique<ScriptedPort>(*this);
  };
}

std::vector<uint8_t> ScriptedLine::Sent() const {
  std::vector<uint8_t> all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// Counts are per name and start at 1. So fail_at {"ReadFile", 2} fails only the second ReadFile,
// and later ones succeed again.
bool ScriptedLine::Fails(const std::string& call) {
  calls.push_back(call);
  int n = ++counts_[call];
  auto it = fail_at.find(call);
  return it != fail_at.end() && it->second == n;
}

}  // namespace talvex::testing
