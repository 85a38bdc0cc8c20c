#pragma once
// One transfer between two ends of a line, each end our control or a real
// peer program: the one way the loopback and interop tests, the benchmarks
// and the noise matrix start both ends and wait for them.
//
// The side that must be listening starts first. Our control is listening
// once it has raised DoInit; a peer program is given a moment to set up its
// line (lrzsz flushes its input meanwhile, and a start character sent then
// would be lost). Then the other side starts. Our controls are joined
// first, within the limit; a peer is waited for afterwards, for a grace
// period, or, when both ends are peers, the receiver for its whole limit.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"

namespace talvex::testing {

/// One end of a transfer: our control doing `ours`, or the peer `peer`.
struct TransferEnd {
  std::optional<ControlJob> ours;
  PeerOptions peer;
  /// Runs on our control before its transfer starts (the additions a test
  /// or a benchmark turns on).
  std::function<void(TalvexCtrl&)> setup;

  static TransferEnd Ours(ControlJob job, std::function<void(TalvexCtrl&)> setup = {}) {
    return TransferEnd{std::move(job), {}, std::move(setup)};
  }
  static TransferEnd Peer(PeerOptions options) { return TransferEnd{std::nullopt, std::move(options), {}}; }
};

struct TransferOptions {
  /// Each of our controls is stopped when the transfer has run this long.
  std::chrono::milliseconds limit{60000};
  /// How long a peer may go on once the other end has ended.
  std::chrono::milliseconds peer_grace{10000};
  /// The receiver is started first (Kermit's sender talks first), instead
  /// of the sender (the XModem family's receiver does).
  bool receiver_first = false;
  /// How long a peer started first is given to set up its line.
  std::chrono::milliseconds settle{200};
  /// The end started second waits this much longer still, as a person
  /// starting the far end by hand at a second terminal.
  std::chrono::milliseconds late_start{0};
  /// When set, our control is stopped as a host would stop it as soon as it
  /// has raised this event (an EventLog name, such as "OneBlockDone").
  std::string stop_after;
  /// Our additions to turn on in each of our controls before it starts.
  std::function<void(TalvexCtrl&)> setup;
};

/// What became of one end.
struct EndResult {
  bool ours = false;
  bool started = false;   // false: a peer that could not be started, or the other end's failed first
  std::string program;    // a peer's executable
  ControlResult control;  // our control
  PeerExit peer;          // a peer
  std::string peer_log;
  /// When the end was seen to have ended.
  std::chrono::steady_clock::time_point ended{};

  /// Our control finished, or the peer exited with 0.
  bool Succeeded() const { return ours ? control.Finished() : peer.Succeeded(); }
  double cpu_seconds() const { return ours ? control.cpu_seconds : peer.cpu_seconds; }
  /// Our events, or how the peer ended and its log, for failure messages.
  std::string Describe() const;
};

struct TransferResult {
  EndResult sender;
  EndResult receiver;
  /// Why the ends did not start as they should ("" when they did): a peer
  /// that could not be started, our control that never raised DoInit or
  /// the stop_after event.
  std::string setup_error;
  std::chrono::steady_clock::time_point first_started{};
  std::chrono::steady_clock::time_point second_started{};

  bool Succeeded() const { return setup_error.empty() && sender.Succeeded() && receiver.Succeeded(); }
  /// The transfer's time: from the start of the end started second to the
  /// end of the receiver.
  double wall_seconds() const { return std::chrono::duration<double>(receiver.ended - second_started).count(); }
  /// Both ends described, for failure messages.
  std::string Trace() const;
};

TransferResult RunTransfer(const TransferEnd& sender, const TransferEnd& receiver, const TransferOptions& options);

}  // namespace talvex::testing
