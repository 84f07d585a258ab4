// The methods of terminals: opening and closing one, its input and size, and following its
// output through a view of this connection's own.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/methods.h"

namespace velna::node {

namespace {

// Parameters of terminals.open, decoded from these snake_case keys. An empty Thread opens a plain
// terminal rather than a view of a thread, and there an empty Command runs the user's shell.
struct OpenTerminal {
  std::vector<std::string> Command;
  std::string Dir;
  std::vector<std::string> Env;
  int64_t Cols = 0, Rows = 0, CellWidth = 0, CellHeight = 0;
  std::string Thread;
  static constexpr auto JsonFields() {
    using T = OpenTerminal;
    return json::Fields(json::Field("command", &T::Command), json::Field("dir", &T::Dir),
                        json::Field("env", &T::Env), json::Field("cols", &T::Cols),
                        json::Field("rows", &T::Rows), json::Field("cell_width", &T::CellWidth),
                        json::Field("cell_height", &T::CellHeight),
                        json::Field("thread", &T::Thread));
  }
};

// Parameters of terminals.resize; on a local terminal a Cols or Rows of 0 or less leaves its size
// unchanged.
struct terminalResize {
  std::string ID;
  int64_t Cols = 0, Rows = 0, CellWidth = 0, CellHeight = 0;
  static constexpr auto JsonFields() {
    using T = terminalResize;
    return json::Fields(json::Field("id", &T::ID), json::Field("cols", &T::Cols),
                        json::Field("rows", &T::Rows), json::Field("cell_width", &T::CellWidth),
                        json::Field("cell_height", &T::CellHeight));
  }
};

struct inputParams {
  std::string ID;
  // Decoded from a JSON string into raw bytes, as the base64 pieces in the session tests show, so
  // input may hold any byte.
  json::Bytes Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &inputParams::ID),
                        json::Field("data", &inputParams::Data));
  }
};

}  // namespace

base::Result<jsonrpc::Any> ConnSession::terminalsList(const json::Raw&) {
  auto list = n_->Terminals();
  // The core's list is written as it came: null when it has no rows.
  if (list.empty() && n_->Core()) return jsonrpc::Any{};
  return List<TerminalInfo>{std::move(list)};
}

base::Result<jsonrpc::Any> ConnSession::terminalsOpen(const json::Raw& params) {
  auto p = TRY(decode<OpenTerminal>(params));
  return TRY(n_->OpenTerminal(p.Command, p.Dir, p.Env, p.Cols, p.Rows, p.CellWidth, p.CellHeight,
                              p.Thread));
}

base::Result<jsonrpc::Any> ConnSession::terminalsClose(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  // The subscription is cancelled before the close, so no exit notice for this terminal is sent to
  // this connection.
  unsubscribe("term:" + p.ID);
  return done(n_->CloseTerminal(p.ID));
}

base::Result<jsonrpc::Any> ConnSession::terminalsInput(const json::Raw& params) {
  auto p = TRY(decode<inputParams>(params));
  // Input waits no longer than its connection: keys of a client that has gone are not typed.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Ties the cancel to the connection's end; the watch is removed before the final cancel so the
  // signal keeps no callback past this call.
  auto watch = ended().OnSet(cancel);
  base::Error err;
  // A terminal this connection follows takes input through its own view; any other id goes to the
  // node directly.
  if (auto v = view(p.ID))
    err = v->Input(p.Data.data, ctx);
  else
    err = n_->TerminalInput(p.ID, p.Data.data, ctx);
  ended().Unwatch(watch);
  cancel();
  return done(err);
}

base::Result<jsonrpc::Any> ConnSession::terminalsResize(const json::Raw& params) {
  auto p = TRY(decode<terminalResize>(params));
  if (auto v = view(p.ID)) return done(v->Resize(p.Cols, p.Rows, p.CellWidth, p.CellHeight));
  return done(n_->ResizeTerminal(p.ID, p.Cols, p.Rows, p.CellWidth, p.CellHeight));
}

base::Result<jsonrpc::Any> ConnSession::terminalsSubscribe(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  const std::string id = p.ID;
  // Each callback holds the session alive while it delivers; the cancel stored under "term:" plus
  // the id ends them.
  auto self = shared_from_this();
  // An absent From becomes -1, which gets the kept tail with no reset in front of it.
  auto sub = TRY(n_->SubscribeTerminalView(
      id, p.From.value_or(-1), [self, id](std::string_view data) { self->notifyOutput(id, data); },
      [self, id](int64_t code) { self->notifyExit(id, code); }));
  subscribe("term:" + id, std::move(sub.Cancel));
  std::lock_guard lock(mu_);
  // Once subsClosed_ is set the view is not stored, so it does not stay in views_ after
  // subscriptions were closed.
  if (!subsClosed_) views_[id] = std::move(sub.View);
  return ok{};
}

base::Result<jsonrpc::Any> ConnSession::terminalsUnsubscribe(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  unsubscribe("term:" + p.ID);
  return ok{};
}

}  // namespace velna::node
