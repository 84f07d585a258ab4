// One JSON-RPC 2.0 line on the wire, the error member a failed reply carries, and a line read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace velna::jsonrpc {

// The codes this connection makes; handlers may send codes of their own.
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kServerError = -32000;

struct Error {
  int64_t Code = 0;
  std::string Message;

  // "message (code)", the text it reads as an error value.
  std::string Text() const;
  // As an error value, found again in a chain with base::As<jsonrpc::Error>.
  base::Error Err() const;

  bool operator==(const Error&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &Error::Code), json::Field("message", &Error::Message));
  }
};

struct Message {
  std::string JSONRPC;
  std::optional<int64_t> ID;  // none on notifications
  std::string Method;
  json::Raw Params;
  json::Raw Result;
  std::optional<jsonrpc::Error> Error;

  static constexpr auto JsonFields() {
    using M = Message;
    return json::Fields(json::Field("jsonrpc", &M::JSONRPC),
                        json::Field("id", &M::ID, json::OmitEmpty),
                        json::Field("method", &M::Method, json::OmitEmpty),
                        json::Field("params", &M::Params, json::OmitEmpty),
                        json::Field("result", &M::Result, json::OmitEmpty),
                        json::Field("error", &M::Error, json::OmitEmpty));
  }
};

// A message as a peer sent it, its id kept as received (a number of any size, a string, or a
// present null, which counts as an id), so that an answer gives it back unchanged.
struct RawMessage {
  json::Raw ID;
  std::string Method;
  json::Raw Params, Result;
  std::optional<jsonrpc::Error> Error;
  static constexpr auto JsonFields() {
    using T = RawMessage;
    return json::Fields(json::Field("id", &T::ID), json::Field("method", &T::Method),
                        json::Field("params", &T::Params), json::Field("result", &T::Result),
                        json::Field("error", &T::Error));
  }
};

// A reply carries an id and no method.
inline bool IsReply(const Message& m) { return m.Method.empty() && m.ID; }

// The line as a message: the usual request shape at once, anything else by the whole decode.
// False when the line is no message.
bool Decode(std::string_view line, Message& m);

}  // namespace velna::jsonrpc
