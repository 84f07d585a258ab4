// Test helpers: a one-line gist of events, and (from testing/events.h) their whole JSON.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/event.h"
#include "testing/events.h"

namespace velna::codex {

using testing::EventJSON;
using testing::EventJSONs;

// One line with the fields a session is about.
inline std::string describe(const model::Event& ev) {
  // The gist begins with the event's kind, and each later piece follows after one space: a "turn"
  // event with Turn "t1", Working set and no end or text reads "turn t1 working".
  std::string s = ev.Kind;
  auto add = [&](const std::string& v) {
    // Empty values are skipped, so absent fields leave no doubled spaces.
    if (!v.empty()) s += " " + v;
  };
  // An event that carries an entry is described by that entry alone, whatever its kind; the kind
  // branches below apply only without one.
  if (ev.Entry) {
    add(ev.Entry->ID);
    if (ev.Kind == "block") add(ev.Entry->Kind);
    if (ev.Entry->Streaming) add("streaming");
    if (ev.Entry->Waiting) add("waiting");
    add(ev.Entry->Text);
    if (ev.Entry->Tool) add(ev.Entry->Tool->Summary);
  } else if (ev.Kind == "turn") {
    add(ev.Turn);
    if (ev.Working) add("working");
    if (ev.TurnEnd) add(ev.TurnEnd->Outcome);
    add(ev.Text);
  } else if (ev.Kind == "ask") {
    add(ev.Ask->ID);
    add(ev.Ask->Title);
  } else if (ev.Kind == "ask_gone") {
    add(ev.ID);
    add(ev.Resolution->How);
  } else if (ev.Kind == "started") {
    add(ev.Model);
    add(ev.Session);
  } else if (ev.Kind == "result") {
    add(ev.ID);
    add(ev.State);
    add(ev.Text);
  } else {
    add(ev.ID);
    add(ev.Field);
    add(ev.Text);
  }
  return s;
}

inline std::vector<std::string> describeAll(const std::vector<model::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(describe(ev));
  return out;
}

}  // namespace velna::codex
