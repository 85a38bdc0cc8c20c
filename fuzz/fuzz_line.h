#pragma once
// What every engine fuzz target shares: a control whose peer speaks the
// fuzzer's bytes through the fake device, on a virtual clock.
//
// An input is a list of turns: byte 0 is for the target (it picks the
// variant), then each turn is a 16-bit little-endian length and that many
// bytes. Turn 0 waits on the line before the transfer starts; turn n answers
// the control's n-th write. Whatever the engine writes is discarded. When
// the peer has nothing to say, time runs fast, so every run ends by the
// engine's own time-outs and limits within a few hundred polls; a run that
// does not end is a hang that libFuzzer reports.
//
// A protocol adds a target in a few lines: a file NAME_fuzz.cpp whose
// LLVMFuzzerTestOneInput calls RunTransfer with its protocol and mode, a seed
// corpus in fuzz/corpus/NAME, and kept crashing inputs in fuzz/regressions/NAME.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "control/talvex_ctrl.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"

namespace talvex::fuzz {

/// The turns of an input after its first byte.
inline std::vector<std::vector<uint8_t>> Turns(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> turns;
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(size_t(data[at]) | size_t(data[at + 1]) << 8, size - at - 2);
    turns.emplace_back(data + at + 2, data + at + 2 + length);
    at += 2 + length;
  }
  return turns;
}

/// Runs one transfer against the input's turns. `prepare` adds files and
/// names before the start. Traps when the run breaks a promise every engine
/// keeps: it returns with Transferring False, having raised exactly one of
/// FinishTransfer and AbortTransfer.
inline void RunTransfer(ProtocolType protocol, ActionType mode, const uint8_t* data, size_t size,
                        const std::function<void(TalvexCtrl&, const testing::TempDir&)>& prepare) {
  testing::VirtualClock clock{100};
  testing::ScriptedLine line{&clock};
  testing::TempDir dir;
  testing::EventLog log;
  const std::vector<std::vector<uint8_t>> turns = Turns(data, size);
  size_t next = 0;
  line.peer = [&](testing::ScriptedLine& l, const std::vector<uint8_t>&) {
    if (next < turns.size()) l.Queue(turns[next++]);
  };
  // A silent peer: let time pass quickly, so that waits end soon.
  line.on_poll = [&](testing::ScriptedLine& l) {
    if (l.to_control.empty()) clock.Advance(200'000);
  };
  {
    TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};
    ctrl.Advise(&log);
    ctrl.put_Port("/dev/fuzz");
    ctrl.put_XferWorkDir(dir.path());
    ctrl.put_XferProtocol(protocol);
    ctrl.put_XferMode(mode);
    prepare(ctrl, dir);
    ctrl.put_PortOpen(kTrue);
    if (next < turns.size()) line.Queue(turns[next++]);  // after the open, which empties the queues
    ctrl.put_XferStart(kTrue);
    if (ctrl.get_Transferring() != kFalse) __builtin_trap();
    if (log.Count("FinishTransfer") + log.Count("AbortTransfer") != 1) __builtin_trap();
    // For whoever writes seeds: how each input ended.
    if (std::getenv("TALVEX_FUZZ_TRACE") != nullptr) {
      for (const auto& event : log.events) std::fprintf(stderr, "%s; ", event.c_str());
      std::fprintf(stderr, "\n");
    }
    ctrl.put_PortOpen(kFalse);
    ctrl.Advise(nullptr);
  }
}

}  // namespace talvex::fuzz
