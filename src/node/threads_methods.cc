// The methods of the threads the node runs: starting one, what is sent to it, its stop, and
// following its events.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "model/event.h"
#include "node/methods.h"

namespace velna::node {

namespace {

// Params of threads.start: Spec's own fields sit inline at the top level of the JSON object, next
// to "instructions", "allowed" and "mcp"; MCP defaults to false.
struct startParams {
  pool::ThreadSpec Spec;
  std::string Instructions;
  std::vector<std::string> Allowed;
  bool MCP = false;
  static constexpr auto JsonFields() {
    using T = startParams;
    return json::Fields(json::Inline(&T::Spec), json::Field("instructions", &T::Instructions),
                        json::Field("allowed", &T::Allowed), json::Field("mcp", &T::MCP));
  }
};

// Params of threads.answer, handed field by field to Node::Answer; Allow and Always default to
// false and Answers to empty.
struct Answer {
  std::string Thread, Ask;
  bool Allow = false, Always = false;
  std::string Why;
  std::map<std::string, std::string> Answers;
  static constexpr auto JsonFields() {
    using T = Answer;
    return json::Fields(json::Field("thread", &T::Thread), json::Field("ask", &T::Ask),
                        json::Field("allow", &T::Allow), json::Field("always", &T::Always),
                        json::Field("why", &T::Why), json::Field("answers", &T::Answers));
  }
};

// Params of threads.send, passed unchanged to SendFrom.
struct sendParams {
  std::string Thread, ID, Text, Origin;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &sendParams::Thread),
                        json::Field("id", &sendParams::ID), json::Field("text", &sendParams::Text),
                        json::Field("origin", &sendParams::Origin));
  }
};

struct modeParams {
  std::string Thread, Mode;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &modeParams::Thread),
                        json::Field("mode", &modeParams::Mode));
  }
};

struct modelParams {
  std::string Thread, Model;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &modelParams::Thread),
                        json::Field("model", &modelParams::Model));
  }
};

// The answer to threads.subscribe, encoded as {"before":N}, where N is the node's LogStart for the
// thread.
struct beforeResult {
  int64_t Before = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("before", &beforeResult::Before));
  }
};

}  // namespace

// When the node's listing already holds encoded JSON, those bytes are sent as they are, and the
// Encoded value keeps the listing alive while they are written; an empty json means there is none
// yet, so the list is built from Threads().
base::Result<jsonrpc::Any> ConnSession::threadsList(const json::Raw&) {
  if (auto l = n_->listing(); !l->json.empty()) return jsonrpc::Encoded{{l, &l->json}};
  return n_->Threads();
}

// Returns an error quoting the first given value that holds a NUL byte, or an empty error when
// none does; values are checked in the order given.
base::Error noNul(std::initializer_list<std::string_view> given) {
  for (std::string_view g : given)
    if (g.find('\0') != std::string_view::npos)
      return base::Errorf("{}: a path can't hold a NUL byte", base::Quote(g));
  return {};
}

// Decodes the params, rejects a NUL byte in Spec.Dir or Spec.Project before the node sees them,
// and answers with whatever StartThread returns.
base::Result<jsonrpc::Any> ConnSession::threadsStart(const json::Raw& params) {
  auto p = TRY(decode<startParams>(params));
  TRY(noNul({p.Spec.Dir, p.Spec.Project}));
  StartOptions opts{.Instructions = p.Instructions, .Allowed = p.Allowed};
  // Only with "mcp" set does this session become the thread's tool source; the options then share
  // ownership of it.
  if (p.MCP) opts.Tools = shared_from_this();
  return TRY(n_->StartThread(p.Spec, opts));
}

base::Result<jsonrpc::Any> ConnSession::threadsSend(const json::Raw& params) {
  auto p = TRY(decode<sendParams>(params));
  return done(n_->SendFrom(p.Thread, p.ID, p.Text, p.Origin));
}

base::Result<jsonrpc::Any> ConnSession::threadsStop(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  return done(n_->StopThread(p.named()));
}

base::Result<jsonrpc::Any> ConnSession::threadsInterrupt(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  return done(n_->Interrupt(p.named()));
}

base::Result<jsonrpc::Any> ConnSession::threadsAnswer(const json::Raw& params) {
  auto p = TRY(decode<Answer>(params));
  return done(n_->Answer(p.Thread, p.Ask, p.Allow, p.Always, p.Why, p.Answers));
}

base::Result<jsonrpc::Any> ConnSession::threadsSetMode(const json::Raw& params) {
  auto p = TRY(decode<modeParams>(params));
  return done(n_->SetMode(p.Thread, p.Mode));
}

base::Result<jsonrpc::Any> ConnSession::threadsSetModel(const json::Raw& params) {
  auto p = TRY(decode<modelParams>(params));
  return done(n_->SetModel(p.Thread, p.Model));
}

// With "mcp" set, this session becomes the thread's tool host before the subscription is made; a
// failed subscription returns its error and no "before".
base::Result<jsonrpc::Any> ConnSession::threadsSubscribe(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  const std::string thread = p.named();
  if (p.MCP) n_->setToolHost(thread, shared_from_this());
  TRY(subscribeThread(thread));
  // LogStart is read only after subscribing, so the number matches the log the subscription was
  // just given.
  return beforeResult{n_->LogStart(thread)};
}

base::Result<jsonrpc::Any> ConnSession::threadsUnsubscribe(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  // The subscription is named "thread:" plus the thread's name; the returned tag is what
  // unsubscribed then takes.
  const uint64_t tag = unsubscribe("thread:" + p.named());
  // A notification has no answer to order, and must not hold up the reading.
  if (!jsonrpc::Notifying()) unsubscribed(tag);
  // Answers with an empty object, "{}".
  return ok{};
}

}  // namespace velna::node
