/*
 * A client of one node over a JSON-RPC connection. NewClient hands the connection's incoming calls
 * to notified, which routes thread events to callbacks registered by OnThread and terminal output
 * and exit to Terminals from AttachTerminal. A dropper thread waits for the connection to end and
 * then drops every attached terminal, so their readers wake. heartbeat starts at most one ping
 * loop that closes the client after two failed pings in a row. Each Terminal buffers its bytes
 * under its own lock, and Read blocks until there are bytes, an end, or a detach.
 */
#include "node/client.h"

#include <vector>

namespace velna::node {

namespace {

struct appCallParams {
  std::string Method;
  json::Raw Params;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("method", &appCallParams::Method),
                        json::Field("params", &appCallParams::Params));
  }
};

struct eventNote {
  std::string Thread;
  model::Event Event;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &eventNote::Thread),
                        json::Field("event", &eventNote::Event));
  }
};

struct outputNote {
  std::string ID;
  json::Bytes Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &outputNote::ID), json::Field("data", &outputNote::Data));
  }
};

struct exitNote {
  std::string ID;
  int Code = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &exitNote::ID), json::Field("code", &exitNote::Code));
  }
};

// Calls with null params and decodes the result into a value-initialised T.
template <class T>
base::Result<T> callFor(jsonrpc::Conn& c, const base::Context& ctx, std::string_view method) {
  T out{};
  if (auto e = c.Call(ctx, method, nullptr, &out)) return std::unexpected(e);
  return out;
}

}  // namespace

std::unique_ptr<Client> NewClient(std::string name, std::string target, int reader, int writer,
                                  std::unique_ptr<Closer> closer) {
  std::unique_ptr<Client> cl(new Client(std::move(name), std::move(target), std::move(closer)));
  // The handler and the dropper keep a raw pointer. The destructor joins the dropper before
  // resetting c_.
  Client* self = cl.get();
  cl->c_ = jsonrpc::NewConn(reader, writer, [self](const std::string& m, const json::Raw& p) {
    return self->notified(m, p);
  });
  // Started only after c_ is set, because dropAtEnd reads it straight away.
  cl->dropper_ = std::jthread([self] { self->dropAtEnd(); });
  return cl;
}

void Client::dropAtEnd() {
  base::WaitAny({&c_->Done(), &stop_});
  // Woken by stop_ alone means the client is going away, so nothing is dropped.
  if (!c_->Done().IsSet()) return;
  // Copies the terminals under mu_ and drops them outside it, since drop takes each terminal's own
  // lock.
  std::vector<std::shared_ptr<Terminal>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : terms_) open.push_back(t);
  }
  for (auto& t : open) t->drop();
}

Client::Client(std::string name, std::string target, std::unique_ptr<Closer> closer)
    : name_(std::move(name)), target_(std::move(target)), closer_(std::move(closer)) {}

// stop_ wakes the dropper and heartbeat loops so the joins return. c_ outlives both, because they
// read it.
Client::~Client() {
  Close();
  stop_.Set();
  if (heartbeat_.joinable()) heartbeat_.join();
  if (dropper_.joinable()) dropper_.join();
  // Without a closer the stream is the caller's; the connection's own stop ends its reader.
  c_.reset();
}

base::Error Client::Close() { return closer_ ? closer_->Close() : base::Error(); }

base::Result<Info> Client::NodeInfo(const base::Context& ctx) {
  return callFor<Info>(*c_, ctx, "node.info");
}
base::Result<pool::Load> Client::Load(const base::Context& ctx) {
  return callFor<pool::Load>(*c_, ctx, "node.load");
}
base::Result<std::vector<ThreadInfo>> Client::Threads(const base::Context& ctx) {
  return callFor<std::vector<ThreadInfo>>(*c_, ctx, "threads.list");
}
base::Result<std::vector<TerminalInfo>> Client::Terminals(const base::Context& ctx) {
  return callFor<std::vector<TerminalInfo>>(*c_, ctx, "terminals.list");
}

base::Result<jsonrpc::Any> Client::notified(const std::string& method, const json::Raw& params) {
  // Params are still decoded, so a malformed call reports its decode error instead of the refusal.
  if (method == "app.call") {
    appCallParams p;
    if (auto e = json::Unmarshal(params.text, p)) return std::unexpected(e);
    return std::unexpected(base::Error("not the app"));
  }
  if (method == "mcp.forward") {
    MCPForward p;
    if (auto e = json::Unmarshal(params.text, p)) return std::unexpected(e);
    return std::unexpected(base::Error("no tools here"));
  }
  if (method == "threads.event") {
    eventNote n;
    // An undecodable event is dropped with an empty answer.
    if (json::Unmarshal(params.text, n)) return jsonrpc::Any();
    std::vector<EventFunc> fns;
    {
      std::lock_guard lock(mu_);
      if (auto it = threads_.find(n.Thread); it != threads_.end())
        for (auto& [sub, fn] : it->second) fns.push_back(fn);
    }
    // Callbacks run outside mu_, so one may subscribe or unsubscribe without deadlocking on it.
    for (auto& fn : fns) fn(n.Event);
    return jsonrpc::Any();
  }
  if (method == "terminals.output" || method == "terminals.exit") {
    outputNote out;
    exitNote end;
    std::string id;
    if (method == "terminals.output") {
      if (json::Unmarshal(params.text, out)) return jsonrpc::Any();
      id = out.ID;
    } else {
      if (json::Unmarshal(params.text, end)) return jsonrpc::Any();
      id = end.ID;
    }
    std::shared_ptr<Terminal> t;
    {
      std::lock_guard lock(mu_);
      if (auto it = terms_.find(id); it != terms_.end()) t = it->second;
    }
    // Output or an exit for a terminal nobody attached is ignored.
    if (!t) return jsonrpc::Any();
    if (method == "terminals.output")
      t->push(out.Data.data);
    else
      t->ended(end.Code);
    return jsonrpc::Any();
  }
  return jsonrpc::Any();
}

// Each subscription gets a fresh number. The returned function removes only that callback, and
// drops the thread's map once it is empty.
std::function<void()> Client::OnThread(const std::string& thread, EventFunc fn) {
  uint64_t sub;
  {
    std::lock_guard lock(mu_);
    sub = ++nextSub_;
    threads_[thread].emplace(sub, std::move(fn));
  }
  return [this, thread, sub] {
    std::lock_guard lock(mu_);
    auto it = threads_.find(thread);
    if (it == threads_.end()) return;
    it->second.erase(sub);
    if (it->second.empty()) threads_.erase(it);
  };
}

std::shared_ptr<Client::Terminal> Client::AttachTerminal(const std::string& id) {
  auto t = std::make_shared<Terminal>(id);
  {
    std::lock_guard lock(mu_);
    // Attaching an id again replaces the earlier terminal in the map.
    terms_[id] = t;
  }
  // A connection that has already ended never sends its end.
  if (c_->Done().IsSet()) t->drop();
  return t;
}

void Client::DetachTerminal(const std::shared_ptr<Terminal>& t) {
  {
    std::lock_guard lock(mu_);
    // Erases only if the map still holds this object, so a newer terminal under the same id stays.
    if (auto it = terms_.find(t->ID()); it != terms_.end() && it->second == t) terms_.erase(it);
  }
  std::lock_guard lock(t->mu_);
  t->closed_ = true;
  t->cond_.notify_all();
}

void Client::heartbeat(base::Duration interval) {
  // Only the first call starts a loop; later intervals are ignored.
  std::call_once(beating_,
                 [&] { heartbeat_ = std::jthread([this, interval] { beat(interval); }); });
}

void Client::beat(base::Duration interval) {
  int failures = 0;
  for (;;) {
    // A non-negative index means the connection ended or stop_ was set; otherwise the interval
    // passed.
    if (base::WaitAny({&c_->Done(), &stop_}, interval) >= 0) return;
    // Each ping is given one interval to answer.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), interval);
    base::Error err = c_->Call(ctx, "node.ping", nullptr);
    cancel();
    // An error answer is an answer: the node is there.
    if (!err || base::As<jsonrpc::Error>(err)) {
      failures = 0;
      continue;
    }
    // Only two failures in a row close the client; any answer resets the count.
    if (++failures >= 2) {
      Close();
      return;
    }
  }
}

std::string Client::Terminal::Read() {
  std::unique_lock lock(mu_);
  // Returns whatever is buffered, which is empty when it wakes on an end or a detach with nothing
  // pending.
  cond_.wait(lock, [&] { return !buf_.empty() || done_ || closed_; });
  return std::exchange(buf_, {});
}

bool Client::Terminal::Done() {
  std::lock_guard lock(mu_);
  return done_;
}
int Client::Terminal::Code() {
  std::lock_guard lock(mu_);
  return code_;
}
bool Client::Terminal::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}
int64_t Client::Terminal::Received() {
  std::lock_guard lock(mu_);
  return received_;
}
bool Client::Terminal::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void Client::Terminal::push(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    buf_.append(bytes);
    received_ += static_cast<int64_t>(bytes.size());
  }
  cond_.notify_all();
}

void Client::Terminal::ended(int code) {
  {
    std::lock_guard lock(mu_);
    // The first end wins; a later exit or drop keeps the first code.
    if (!done_) {
      done_ = true;
      code_ = code;
    }
  }
  cond_.notify_all();
}

void Client::Terminal::drop() {
  {
    std::lock_guard lock(mu_);
    // A terminal that has already ended is not marked dropped. A drop otherwise ends it with code
    // -1.
    if (done_) return;
    dropped_ = true;
  }
  ended(-1);
}

}  // namespace velna::node
