// Test helpers: events written whole, without the entry times that no test can know.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "model/event.h"

namespace velna::codex {

inline std::string eventJSON(const model::Event& ev) {
  model::Event e = ev;
  if (e.Entry && !base::IsZero(e.Entry->At)) {
    auto copy = std::make_shared<model::Entry>(*e.Entry);
    copy->At = {};
    e.Entry = std::move(copy);
  }
  return json::Marshal(e).value_or("?");
}

inline std::vector<std::string> eventJSONs(const std::vector<model::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(eventJSON(ev));
  return out;
}

}  // namespace velna::codex
