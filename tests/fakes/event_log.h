#pragma once
// An event sink that records every event as one line of text, in order:
// "HasError:<text>", "DoInit", "StartFile:<name>", "OneBlockDone",
// "FinishFile:<name>", "FinishTransfer", "AbortTransfer".
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/events.h"

namespace talvex::testing {

class EventLog : public TalvexEvents {
 public:
  void HasError(std::string& ErrorMsg) override { Add("HasError:" + ErrorMsg); }
  void DoInit() override { Add("DoInit"); }
  void StartFile(std::string& FileName) override { Add("StartFile:" + FileName); }
  void OneBlockDone() override { Add("OneBlockDone"); }
  void FinishFile(std::string& FileName) override { Add("FinishFile:" + FileName); }
  void FinishTransfer() override { Add("FinishTransfer"); }
  void AbortTransfer() override { Add("AbortTransfer"); }

  /// Runs after each event is recorded (a host reacting inside the event).
  std::function<void(const std::string& event)> on_event;

  std::vector<std::string> events;

  int Count(const std::string& event) const { return int(std::count(events.begin(), events.end(), event)); }
  /// The events with every "OneBlockDone" dropped, for comparing shapes.
  std::vector<std::string> WithoutBlocks() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e != "OneBlockDone") out.push_back(e);
    }
    return out;
  }

 private:
  void Add(const std::string& e) {
    events.push_back(e);
    if (on_event) on_event(e);
  }
};

}  // namespace talvex::testing
