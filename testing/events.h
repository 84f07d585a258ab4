// Events written whole for tests to compare, without the entry times that no test can know (and
// without turn durations, for codecs that measure them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "model/event.h"

namespace velna::testing {

inline std::string EventJSON(const model::Event& ev, bool blankTook = false) {
  model::Event e = ev;
  if (e.Entry && !base::IsZero(e.Entry->At)) {
    auto copy = std::make_shared<model::Entry>(*e.Entry);
    copy->At = {};
    e.Entry = std::move(copy);
  }
  if (blankTook && e.TurnEnd && e.TurnEnd->Took.count() != 0) {
    auto copy = std::make_shared<model::TurnEnd>(*e.TurnEnd);
    copy->Took = {};
    e.TurnEnd = std::move(copy);
  }
  return json::Marshal(e).value_or("?");
}

inline std::vector<std::string> EventJSONs(const std::vector<model::Event>& evs,
                                           bool blankTook = false) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(EventJSON(ev, blankTook));
  return out;
}

}  // namespace velna::testing
