// What the handlers of a session's methods share: reading their params, their plain answers, and
// the one params record most of them read. Internal to the session and its *_methods.cc files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "jsonrpc/conn.h"
#include "node/session.h"

namespace velna::node {

template <class T>
base::Result<T> decode(const json::Raw& params) {
  T rec{};
  if (params.empty() || params.text == "null") return rec;
  if (auto e = json::Unmarshal(params.text, rec))
    return std::unexpected(jsonrpc::Error{-32602, e.Text()}.Err());
  return rec;
}

// The empty object {}.
struct ok {
  void JsonWrite(json::Writer& w) const {
    w.BeginObject();
    w.EndObject();
  }
  base::Error JsonRead(json::Reader& r) { return base::ErrOf(r.Skip()); }
};

// Refuses a path or name of the client's that holds a NUL: the system would take it only up to
// there, for another path than the one asked for.
base::Error noNul(std::initializer_list<std::string_view> given);

inline base::Result<jsonrpc::Any> done(base::Error e) {
  if (e) return std::unexpected(std::move(e));
  return ok{};
}

struct idParams {
  std::string ID, Thread, Dir;
  bool MCP = false;
  std::optional<int64_t> From;
  std::string Agent, Session;
  // The named thread.
  const std::string& named() const { return Thread.empty() ? ID : Thread; }
  static constexpr auto JsonFields() {
    using T = idParams;
    return json::Fields(json::Field("id", &T::ID), json::Field("thread", &T::Thread),
                        json::Field("dir", &T::Dir), json::Field("mcp", &T::MCP),
                        json::Field("from", &T::From), json::Field("agent", &T::Agent),
                        json::Field("session", &T::Session));
  }
};

}  // namespace velna::node
