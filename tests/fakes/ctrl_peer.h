/*
 * Forwards test calls to the control's private transfer state, comm calls, timer and error
 * counters through a held reference, so every call acts on the live control, which must outlive
 * the peer.
 */
#pragma once
// Reaches the control's private transfer state and operations from tests.
#include "control/talvex_ctrl.h"

namespace talvex {

class TalvexCtrlTestPeer {
 public:
  explicit TalvexCtrlTestPeer(TalvexCtrl& ctrl) : c_(ctrl) {}
  transfer::SharedState& state() { return c_.s_; }
  transfer::CommCalls& comm() { return *c_.comm_; }
  void CancelTransfer() { c_.CancelTransfer(); }
  int16_t CountDataError() { return c_.CountDataError(); }
  void StartTimerOut() { c_.StartTimerOut(); }
  void StopTimerOut() { c_.StopTimerOut(); }
  bool TimerEnabled() const { return c_.TimerOut_.Enabled(); }
  bool TimeoutGivesUp() { return c_.TimeoutGivesUp(); }
  int16_t TimedOut() const { return c_.TimedOut_; }

 private:
  TalvexCtrl& c_;
};

}  // namespace talvex
