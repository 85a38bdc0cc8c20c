#pragma once
// Running controls on threads of their own, for loopback and interop tests
// and benchmarks.
//
// A transfer runs inside the call that sets XferStart and yields only to its
// own thread's message loop, so each ControlThread creates, uses and destroys
// its TalvexCtrl on one thread. A control that does not finish within its
// limit is asked to stop (XferStop posted to its thread, as a host would);
// one that ignores that too aborts the test process with a message rather
// than hang the suite.
//
// Also helpers for the files of a transfer: random content and a readable
// comparison.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/talvex_ctrl.h"
#include "tests/fakes/event_log.h"

namespace talvex::testing {

/// What one control is asked to do.
struct ControlJob {
  std::string port;  // device path, such as a NullModemCable end
  ProtocolType protocol = XModemCRC;
  ActionType mode = FileUpload;
  std::string work_dir;
  std::vector<std::string> files;  // names to send, relative to work_dir
  std::string dst_file;            // where an XModem download is stored
  int32_t baud = 115200;
  CollisionType collision = CollisionType::kOverwrite;  // what a download does with a name already taken
};

/// What one control did.
struct ControlResult {
  bool connected = false;  // the port opened
  bool returned = false;   // XferStart returned within the limit
  bool stopped = false;    // the limit passed and XferStop was posted
  EventLog log;
  ProtocolType protocol_after = XModemChecksum;  // XferProtocol once the transfer ended
  int16_t transferring_after = kTrue;
  double wall_seconds = 0;  // inside XferStart
  double cpu_seconds = 0;   // this thread's CPU time inside XferStart

  /// Ended normally: FinishTransfer, no AbortTransfer, not stopped.
  bool Finished() const {
    return returned && !stopped && log.Count("FinishTransfer") == 1 && log.Count("AbortTransfer") == 0;
  }
  /// Every event, one a line, for failure messages.
  std::string Events() const;
};

class ControlThread {
 public:
  explicit ControlThread(ControlJob job) : job_(std::move(job)) {}
  /// Joins the thread, stopping the transfer first if it still runs.
  ~ControlThread();
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;

  /// Before Start: `setup` runs on the control before its transfer starts
  /// (the additions a test turns on: keep-partial, resume, file stamps, ...).
  void Setup(std::function<void(TalvexCtrl&)> setup) { setup_ = std::move(setup); }
  /// Before Start: the control stops itself (XferStop, as a host would) once
  /// XferCurrBytes reaches `bytes`, leaving a download unfinished.
  void StopAtBytes(int32_t bytes) { stop_at_bytes_ = bytes; }
  /// Starts the thread: it creates the control, opens the port and sets
  /// XferStart True.
  void Start();
  /// Waits until the control has raised DoInit (it is then waiting for its
  /// peer) or has ended; false when `timeout` passed first.
  bool WaitForDoInit(std::chrono::milliseconds timeout) { return WaitForEvent("DoInit", timeout); }
  /// Waits until the control has raised `event` (an EventLog name without
  /// its text, such as "OneBlockDone") or has ended; false when `timeout`
  /// passed first or the control ended without it.
  bool WaitForEvent(const std::string& event, std::chrono::milliseconds timeout);
  /// Waits for the transfer to end. After `limit` it posts XferStop to the
  /// control's thread and waits a grace period; a control that still does
  /// not return aborts the process.
  const ControlResult& Join(std::chrono::milliseconds limit);

 private:
  void Run();

  ControlJob job_;
  std::function<void(TalvexCtrl&)> setup_;
  int32_t stop_at_bytes_ = 0;
  ControlResult result_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::vector<std::string> seen_;  // event names raised so far
  bool joined_ = false;
  // Set on the control's thread; a posted stop reaches the control only while
  // it is alive, and the post happens only while the thread still runs.
  platform::MessageLoop* loop_ = nullptr;
  std::atomic<TalvexCtrl*> ctrl_{nullptr};
};

struct LoopbackResult {
  ControlResult sender;
  ControlResult receiver;
};

/// Runs `sender` and `receiver` (ports already set, to the two ends of one
/// cable) against each other. The sender starts first and the receiver once
/// the sender waits for it, so that the receiver's first start character
/// is not lost to a port that is not yet open.
LoopbackResult RunLoopback(const ControlJob& sender, const ControlJob& receiver, std::chrono::milliseconds limit);

/// `size` bytes from a fixed seed; the same seed always gives the same bytes.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);

/// Where two byte strings first differ, for failure messages ("identical"
/// when they do not).
std::string FirstDifference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual);

}  // namespace talvex::testing
