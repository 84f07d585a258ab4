// What the terminal-host core and the node exchange: the hello's answer, the core's errors, its
// status and terminals, and the parameters of the calls that need more than an address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace velna::tc {

// Plain records for what the node and the core exchange: each record's static constexpr JsonFields
// pairs JSON keys with member pointers through json::Field, and json::OmitEmpty marks the members
// an empty value may leave out. Hello nests a CoreID, Terminal nests an optional Status and
// Foreground, RunParams an optional Size and AttachParams an optional Display, so the nested
// records are described by the same means. Error has no JsonFields here: it travels inside a
// base::Error built by CoreError and is told apart again by IsKind or base::As.
struct CoreID {
  std::string name, id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &CoreID::name, json::OmitEmpty),
                        json::Field("id", &CoreID::id, json::OmitEmpty));
  }
};

struct Hello {
  int64_t generation = 0;
  std::string version;
  bool framed = false;
  std::vector<std::string> methods, features;
  CoreID core;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("generation", &Hello::generation), json::Field("version", &Hello::version),
        json::Field("framed", &Hello::framed), json::Field("methods", &Hello::methods),
        json::Field("features", &Hello::features), json::Field("core", &Hello::core));
  }
};

// A failure the core reported. Its text, as errors carry it, is Text().
struct Error {
  int64_t Code = 0;
  // Kind is the string IsKind matches; the tests expect kinds such as "name_taken", "finished" and
  // "not_found".
  std::string Message, Kind, Hint;
  std::string Text() const;
};

// The error the core reported, carried as a base::Error; callers find it again with IsKind or
// base::As<tc::Error>.
base::Error CoreError(Error e);

// The error is itself a core error (not one wrapped in another) of the kind.
bool IsKind(const base::Error& err, std::string_view kind);

struct ServerStatus {
  std::string version;
  // The core process's own id: the tests compare it with the process they started and use it to
  // stop daemons they did not start themselves.
  int64_t pid = 0;
  double uptime_ms = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &ServerStatus::version),
                        json::Field("pid", &ServerStatus::pid),
                        json::Field("uptime_ms", &ServerStatus::uptime_ms));
  }
};

struct Status {
  // Of these only state is written without json::OmitEmpty.
  std::string app, state, kind, msg, title;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("app", &Status::app, json::OmitEmpty),
                        json::Field("state", &Status::state),
                        json::Field("kind", &Status::kind, json::OmitEmpty),
                        json::Field("msg", &Status::msg, json::OmitEmpty),
                        json::Field("title", &Status::title, json::OmitEmpty));
  }
};

struct Foreground {
  std::vector<std::string> argv;
  std::string cwd;
  int64_t pid = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("argv", &Foreground::argv, json::OmitEmpty),
                        json::Field("cwd", &Foreground::cwd, json::OmitEmpty),
                        json::Field("pid", &Foreground::pid, json::OmitEmpty));
  }
};

using Labels = std::map<std::string, std::string>;

struct Terminal {
  // A terminal can be reached by address or by name; running again under a freed name gives a new
  // address, so the address is the one that tells two runs apart.
  std::string address, name, state;
  std::vector<std::string> argv;
  std::string cwd;
  Labels labels;
  // cols and rows follow the latest resize: after a resize to 100 by 30, List reports cols 100.
  int64_t cols = 0, rows = 0, pid = 0;
  std::optional<int64_t> exit_code;  // none while live
  std::string reason;
  std::optional<Status> status;
  std::optional<Foreground> foreground;
  int64_t created_ms = 0, finished_ms = 0, turn = 0;

  // Only the exact state "live" counts; any other value, including an empty one, and the states of
  // killed or exited terminals, reads as not live.
  bool Live() const { return state == "live"; }

  static constexpr auto JsonFields() {
    using T = Terminal;
    return json::Fields(
        json::Field("address", &T::address), json::Field("name", &T::name, json::OmitEmpty),
        json::Field("state", &T::state), json::Field("argv", &T::argv, json::OmitEmpty),
        json::Field("cwd", &T::cwd, json::OmitEmpty),
        json::Field("labels", &T::labels, json::OmitEmpty),
        json::Field("cols", &T::cols, json::OmitEmpty),
        json::Field("rows", &T::rows, json::OmitEmpty),
        json::Field("pid", &T::pid, json::OmitEmpty),
        json::Field("exit_code", &T::exit_code, json::OmitEmpty),
        json::Field("reason", &T::reason, json::OmitEmpty),
        json::Field("status", &T::status, json::OmitEmpty),
        json::Field("foreground", &T::foreground, json::OmitEmpty),
        json::Field("created_ms", &T::created_ms, json::OmitEmpty),
        json::Field("finished_ms", &T::finished_ms, json::OmitEmpty),
        json::Field("turn", &T::turn, json::OmitEmpty));
  }
};

struct Size {
  int64_t cols = 0, rows = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("cols", &Size::cols), json::Field("rows", &Size::rows));
  }
};

struct RunParams {
  std::vector<std::string> argv;
  // Either argv or line can name what to run; the tests use argv only.
  std::string line, cwd;
  std::map<std::string, std::string> env;
  std::string name;
  Labels labels;
  std::optional<Size> size;
  // Left false here; Template sets the first two.
  bool no_parent = false, no_notify = false, keep = false;

  // Every run of this system starts from this.
  static RunParams Template() {
    RunParams p;
    // The chained assignment sets both flags; keep stays false.
    p.no_parent = p.no_notify = true;
    return p;
  }

  static constexpr auto JsonFields() {
    using P = RunParams;
    return json::Fields(json::Field("argv", &P::argv, json::OmitEmpty),
                        json::Field("line", &P::line, json::OmitEmpty),
                        json::Field("cwd", &P::cwd, json::OmitEmpty),
                        json::Field("env", &P::env, json::OmitEmpty),
                        json::Field("name", &P::name, json::OmitEmpty),
                        json::Field("labels", &P::labels, json::OmitEmpty),
                        json::Field("size", &P::size, json::OmitEmpty),
                        json::Field("no_parent", &P::no_parent, json::OmitEmpty),
                        json::Field("no_notify", &P::no_notify, json::OmitEmpty),
                        json::Field("keep", &P::keep, json::OmitEmpty));
  }
};

// The display facts a facts frame carries; the node sends only the cell size.
struct Display {
  std::string fg, bg, cursor;
  std::vector<int64_t> cell;  // width and height of one character cell in pixels
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("fg", &Display::fg, json::OmitEmpty),
                        json::Field("bg", &Display::bg, json::OmitEmpty),
                        json::Field("cursor", &Display::cursor, json::OmitEmpty),
                        json::Field("cell", &Display::cell, json::OmitEmpty));
  }
};

struct AttachParams {
  // A name or an address: the tests attach by either.
  std::string terminal;
  int64_t cols = 0, rows = 0;
  // An observer's Write fails with ErrWatchOnly, while it still reads the terminal's output from
  // the start.
  bool observe = false, resize_notifications = false;
  int64_t history = 0;
  // Set when attaching again after the previous connection to the core was lost.
  bool resumed = false;
  std::optional<Display> display;
  static constexpr auto JsonFields() {
    using P = AttachParams;
    return json::Fields(
        json::Field("terminal", &P::terminal), json::Field("cols", &P::cols),
        json::Field("rows", &P::rows), json::Field("observe", &P::observe, json::OmitEmpty),
        json::Field("resize_notifications", &P::resize_notifications, json::OmitEmpty),
        json::Field("history", &P::history, json::OmitEmpty),
        json::Field("resumed", &P::resumed, json::OmitEmpty),
        json::Field("display", &P::display, json::OmitEmpty));
  }
};

}  // namespace velna::tc
