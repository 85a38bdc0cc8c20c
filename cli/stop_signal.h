#pragma once
// Ctrl-C as XferStop.
//
// A transfer runs inside put_XferStart on the thread that owns the control,
// so a stop has to reach that thread: it is posted to the thread's message
// loop and runs inside the engine's next yield. SIGINT, SIGTERM and SIGHUP
// (the terminal went away) are blocked in every thread and taken by one
// small thread with sigwait, which asks every running control to stop; a
// second signal ends the process at once, with every port put back as it
// was found. The exit status is then 128 plus the signal's number (130 after
// Ctrl-C).
#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "control/talvex_ctrl.h"

namespace talvex::cli {

class Console;

/// The controls that a stop must reach, each on its own thread.
class StopHub {
 public:
  /// Registers `ctrl`, owned by the calling thread, whose message loop will
  /// run the stop. Returns an id for Stop and Unregister.
  int Register(TalvexCtrl& ctrl);
  /// Called on the owning thread before the control goes away: tasks still
  /// queued for it then do nothing.
  void Unregister(int id);
  /// Posts XferStop True to one control (any thread); nothing if it has
  /// been unregistered.
  void Stop(int id);
  /// Marks the process as stopping and stops every registered control.
  void StopAll(int signal_number);

  bool stop_requested() const { return stop_signal_.load() != 0; }
  /// The signal that asked for the stop (0 when none did).
  int stop_signal() const { return stop_signal_.load(); }

 private:
  struct Target {
    TalvexCtrl* ctrl;
    bool live = true;  // read and written only on the owning thread
  };
  struct Entry {
    platform::MessageLoop* loop;
    std::shared_ptr<Target> target;
  };
  void PostLocked(const Entry& entry);

  std::mutex mutex_;
  std::map<int, Entry> entries_;
  int next_id_ = 1;
  std::atomic<int> stop_signal_{0};
};

/// Registers a control with a hub for as long as it is in scope.
class ScopedStopTarget {
 public:
  ScopedStopTarget(StopHub& hub, TalvexCtrl& ctrl) : hub_(hub), id_(hub.Register(ctrl)) {}
  ~ScopedStopTarget() { hub_.Unregister(id_); }
  ScopedStopTarget(const ScopedStopTarget&) = delete;
  ScopedStopTarget& operator=(const ScopedStopTarget&) = delete;
  int id() const { return id_; }

 private:
  StopHub& hub_;
  int id_;
};

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread
/// it starts afterwards) and waits for them on a thread of its own. Create it
/// first thing in main, before any other thread exists.
class SignalWatcher {
 public:
  SignalWatcher(StopHub& hub, Console& console);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Run();

  StopHub& hub_;
  Console& console_;
  sigset_t set_;
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace talvex::cli
