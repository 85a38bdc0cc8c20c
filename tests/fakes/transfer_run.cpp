/*
 * Runs both ends of one transfer and gathers what became of each. RunTransfer builds a control
 * thread or a peer process per end. It starts the first end and waits until that end can listen,
 * then starts the second after the late-start delay, and optionally waits for a stop event. It
 * then joins our controls within one shared deadline and waits for the peers last. Setup problems
 * are appended to setup_error instead of being thrown, so a run always returns a result.
 */
#include "tests/fakes/transfer_run.h"

#include <algorithm>
#include <thread>

namespace talvex::testing {

using Clock = std::chrono::steady_clock;

std::string EndResult::Describe() const {
  // Our control shows only its events; a peer shows how it ended and its whole log, both labelled
  // with the program name.
  if (ours) return "ours:\n" + control.Events();
  return program + ": " + peer.Describe() + "\n" + program + " log:\n" + peer_log;
}

std::string TransferResult::Trace() const {
  std::string trace;
  // A setup error, if any, leads the trace so it is read before either end.
  if (!setup_error.empty()) trace += "\n" + setup_error;
  trace += "\nsender, " + sender.Describe();
  trace += "\nreceiver, " + receiver.Describe();
  return trace;
}

TransferResult RunTransfer(const TransferEnd& sender, const TransferEnd& receiver, const TransferOptions& options) {
  // Our control or a peer on each end; index 0 is the sender.
  const TransferEnd* ends[2] = {&sender, &receiver};
  // Exactly one of ours[i] and peers[i] is filled for each end; the other stays unconstructed.
  std::optional<ControlThread> ours[2];
  std::optional<PeerProcess> peers[2];
  TransferResult result;
  EndResult* results[2] = {&result.sender, &result.receiver};
  for (int i = 0; i < 2; ++i) {
    results[i]->ours = ends[i]->ours.has_value();
    if (ends[i]->ours) {
      ours[i].emplace(*ends[i]->ours);
      // The run's setup first, so that an end's own choices win.
      ours[i]->Setup([all = options.setup, own = ends[i]->setup](TalvexCtrl& ctrl) {
        if (all) all(ctrl);
        if (own) own(ctrl);
      });
    } else {
      results[i]->program = ends[i]->peer.program;
      peers[i].emplace(ends[i]->peer);
    }
  }
  const auto note = [&result](const std::string& problem) {
    // Notes are joined with "; ", so two notes give "a; b".
    result.setup_error += (result.setup_error.empty() ? "" : "; ") + problem;
  };

  // Starts end `i`; false when a peer could not be started.
  const auto start = [&](int i, bool first) {
    if (ours[i]) {
      ours[i]->Start();
      results[i]->started = true;
      // Only the end started first waits for DoInit; a time-out is noted and the run goes on.
      if (first && !ours[i]->WaitForDoInit(std::chrono::seconds(10))) note("our control never raised DoInit");
      return true;
    }
    std::string error;
    if (!peers[i]->Start(&error)) {
      note(results[i]->program + " did not start: " + error);
      return false;
    }
    results[i]->started = true;
    // A peer gives no readiness signal, so the first one just gets `settle` of wall time.
    if (first) std::this_thread::sleep_for(options.settle);
    return true;
  };
  const int first = options.receiver_first ? 1 : 0;
  result.first_started = Clock::now();
  result.second_started = result.first_started;
  // If the first end fails, the second is never started and its `started` stays false.
  bool started = start(first, true);
  if (started) {
    std::this_thread::sleep_for(options.late_start);
    result.second_started = Clock::now();
    started = start(1 - first, false);
  }

  auto deadline = result.first_started + options.limit;
  // A failed start leaves no time, so every join and wait below gets only the 1 ms floor from
  // left().
  if (!started) deadline = Clock::now();
  const auto left = [&deadline] {
    // Clamped to 1 ms so a passed deadline still gives a positive bound rather than zero or
    // negative.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  if (started && !options.stop_after.empty()) {
    for (auto& control : ours) {
      if (control && !control->WaitForEvent(options.stop_after, left())) {
        note("our control never raised " + options.stop_after);
      }
    }
    // After the event, the deadline is now, so each join below gets only the 1 ms floor.
    deadline = Clock::now();
  }
  // Our controls first, the receiver before the sender; then the peers.
  for (const int i : {1, 0}) {
    if (!ours[i]) continue;
    results[i]->control = ours[i]->Join(left());
    // Taken after the join returns, so wall_seconds includes the join itself.
    results[i]->ended = Clock::now();
  }
  const bool any_ours = ours[0] || ours[1];
  for (const int i : {1, 0}) {
    if (!peers[i]) continue;
    // Only a receiver peer with no control of ours on either end gets an unbounded Wait; every
    // other peer gets peer_grace.
    results[i]->peer = (i == 1 && !any_ours) ? peers[i]->Wait() : peers[i]->Wait(options.peer_grace);
    results[i]->ended = Clock::now();
    results[i]->peer_log = peers[i]->Log();
  }
  return result;
}

}  // namespace talvex::testing
