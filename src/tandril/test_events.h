// Test helpers: a one-line gist of events, and (from testing/events.h) their whole JSON.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/event.h"
#include "testing/events.h"

namespace velna::tandril {

// Turn durations are measured here, so they are left out too.
inline std::string EventJSON(const model::Event& ev) { return testing::EventJSON(ev, true); }
// The JSON form of each event, leaving out turn durations as EventJSON does.
inline std::vector<std::string> EventJSONs(const std::vector<model::Event>& evs) {
  return testing::EventJSONs(evs, true);
}

// One line with the fields a session is about.
inline std::string describe(const model::Event& ev) {
  // Starts with the kind, then adds fields chosen by kind, each separated by a single space.
  std::string s = ev.Kind;
  // Empty values are skipped, so an absent field leaves no double space. The " a cat." delta still
  // shows two spaces because its text begins with one.
  auto add = [&](const std::string& v) {
    if (!v.empty()) s += " " + v;
  };
  if (ev.Kind == "user" || ev.Kind == "block" || ev.Kind == "note") {
    if (ev.Entry) {
      add(ev.Entry->ID);
      if (ev.Kind == "block") add(ev.Entry->Kind);
      // "waiting" comes before the text when an entry is flagged as waiting.
      if (ev.Entry->Waiting) add("waiting");
      add(ev.Entry->Text);
      if (ev.Entry->Tool) add(ev.Entry->Tool->Summary);
      // A count of zero is left out, so only prompts with pictures show "images=N".
      if (ev.Entry->Images) add("images=" + std::to_string(ev.Entry->Images));
      if (!ev.Entry->Turn.empty()) add("turn=" + ev.Entry->Turn);
    } else {
      add(ev.ID);
    }
  } else if (ev.Kind == "turn") {
    add(ev.Turn);
    if (ev.Working) add("working");
    // Outcome is present only on the event that ends a turn, such as "done" or "interrupted".
    if (ev.TurnEnd) add(ev.TurnEnd->Outcome);
    add(ev.Text);
  } else if (ev.Kind == "ask") {
    // Ask events are assumed to carry Ask; it is dereferenced without a check.
    add(ev.Ask->ID);
    add(ev.Ask->Title);
  } else if (ev.Kind == "ask_gone") {
    add(ev.ID);
    add(ev.Resolution->How);
  } else if (ev.Kind == "started") {
    add(ev.Model);
    add(ev.Mode);
    add(ev.Session);
  } else if (ev.Kind == "result") {
    add(ev.ID);
    add(ev.State);
    // A present exit code is printed even when it is 0.
    if (ev.ExitCode) add("exit=" + std::to_string(*ev.ExitCode));
    add(ev.Text);
  } else if (ev.Kind == "commands") {
    for (const auto& c : ev.Commands) add(c.Name);
  } else {
    // Any other kind, such as "exited", shows its ID and text, for example "exited Tandril
    // couldn't start a session: ...".
    add(ev.ID);
    add(ev.Text);
  }
  return s;
}

inline std::vector<std::string> describeAll(const std::vector<model::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(describe(ev));
  return out;
}

}  // namespace velna::tandril
