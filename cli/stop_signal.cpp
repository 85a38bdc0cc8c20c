#include "cli/stop_signal.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "cli/console.h"
#include "platform/serial_device.h"

namespace talvex::cli {

int StopHub::Register(TalvexCtrl& ctrl) {
  std::lock_guard lock(mutex_);
  const int id = next_id_++;
  Entry entry{&platform::MessageLoop::Current(), std::make_shared<Target>(Target{&ctrl})};
  entries_.emplace(id, entry);
  // A control that registers after the stop was asked for (the next
  // loopback session, say) is stopped as soon as it yields.
  if (stop_requested()) PostLocked(entry);
  return id;
}

void StopHub::Unregister(int id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // This runs on the owning thread, the only one that runs its tasks, so a
  // task already queued sees the flag cleared and leaves the control alone.
  it->second.target->live = false;
  entries_.erase(it);
}

void StopHub::PostLocked(const Entry& entry) {
  entry.loop->Post([target = entry.target] {
    if (target->live) target->ctrl->put_XferStop(kTrue);
  });
}

void StopHub::Stop(int id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) PostLocked(it->second);
}

void StopHub::StopAll(int signal_number) {
  std::lock_guard lock(mutex_);
  int expected = 0;
  stop_signal_.compare_exchange_strong(expected, signal_number);
  for (const auto& [id, entry] : entries_) PostLocked(entry);
}

SignalWatcher::SignalWatcher(StopHub& hub, Console& console) : hub_(hub), console_(console) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  sigaddset(&set_, SIGUSR1);  // our own wake-up to end the watcher
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] { Run(); });
}

SignalWatcher::~SignalWatcher() {
  quitting_ = true;
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

void SignalWatcher::Run() {
  int signals_seen = 0;
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set_, &signal_number) != 0) continue;
    if (signal_number == SIGUSR1) {
      if (quitting_) return;
      continue;  // someone else's; ours comes only from the destructor
    }
    if (++signals_seen > 1) {
      // No destructor runs now: the ports go back as they were found here.
      // A single stop request often comes as two signals (timeout(1) signals
      // the command and then its process group), so this is no rare path.
      platform::RestorePortsForExit();
      _exit(128 + signal_number);
    }
    console_.Error(signal_number == SIGINT
                       ? "Stopping: the abort goes to the peer. Press Ctrl-C again to quit at once."
                       : std::string("Stopping on ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGHUP") +
                             ": the abort goes to the peer. A second signal quits at once.");
    hub_.StopAll(signal_number);
  }
}

}  // namespace talvex::cli
