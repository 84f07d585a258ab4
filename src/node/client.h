// The dialling side of a node connection: one JSON-RPC connection over any byte stream, which
// answers the few requests a node sends its clients, routes its notifications, and offers typed
// calls for the node's description, load, threads and terminals. Any other method goes through
// c() directly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "jsonrpc/conn.h"
#include "model/event.h"
#include "node/node.h"
#include "pool/records.h"

namespace velna::node {

// What a client's Close ends: the socket, or the ssh process that carries the stream. Close may
// be called more than once and from several threads; the stream's descriptors stay open until
// the closer is destroyed, so that nothing is ever written to a reused descriptor.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

class Client {
 public:
  class Terminal;
  using EventFunc = std::function<void(const model::Event&)>;

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Target() const { return target_; }
  jsonrpc::Conn& c() { return *c_; }

  // Closes the closer, which ends the connection; without one, success.
  base::Error Close();

  base::Result<Info> NodeInfo(const base::Context& ctx);
  base::Result<pool::Load> Load(const base::Context& ctx);
  base::Result<std::vector<ThreadInfo>> Threads(const base::Context& ctx);
  base::Result<std::vector<TerminalInfo>> Terminals(const base::Context& ctx);

  // Calls fn with every "threads.event" the node sends for the thread, until the returned
  // operation is called. Subscribing on the node is the caller's call.
  std::function<void()> OnThread(const std::string& thread, EventFunc fn);
  // A terminal whose "terminals.output" and "terminals.exit" this client collects, until
  // DetachTerminal.
  std::shared_ptr<Terminal> AttachTerminal(const std::string& id);
  void DetachTerminal(const std::shared_ptr<Terminal>& t);

  // Pings the node every interval, in a task of its own; two failed pings in a row close the
  // closer. Calls after the first are ignored.
  void heartbeat(base::Duration interval);

 private:
  friend std::unique_ptr<Client> NewClient(std::string name, std::string target, int reader,
                                           int writer, std::unique_ptr<Closer> closer);
  Client(std::string name, std::string target, std::unique_ptr<Closer> closer);
  base::Result<jsonrpc::Any> notified(const std::string& method, const json::Raw& params);
  void beat(base::Duration interval);
  void dropAtEnd();

  const std::string name_, target_;
  std::unique_ptr<Closer> closer_;  // outlives c_, so the descriptors do too

  std::mutex mu_;  // guards threads_, nextSub_ and terms_; never held while calling out
  std::map<std::string, std::map<uint64_t, EventFunc>> threads_;
  uint64_t nextSub_ = 0;
  std::map<std::string, std::shared_ptr<Terminal>> terms_;

  std::unique_ptr<jsonrpc::Conn> c_;
  base::Signal stop_;       // set by the destructor for the tasks below
  std::jthread dropper_;    // drops the open terminals once the connection has ended
  std::once_flag beating_;  // the heartbeat starts once
  std::jthread heartbeat_;
};

// A terminal as seen from a client: the output the node sent and how it ended.
class Client::Terminal {
 public:
  const std::string& ID() const { return id_; }
  // Output received and not yet read, waiting until there is some or the terminal has ended
  // (then what is left, possibly nothing).
  std::string Read();
  bool Done();
  int Code();      // the exit code once ended; -1 when the connection was lost
  bool Dropped();  // ended because the connection was lost, not by an exit
  int64_t Received();
  bool Closed();  // detached by its owner

  explicit Terminal(std::string id) : id_(std::move(id)) {}

 private:
  friend class Client;
  void push(std::string_view bytes);
  void ended(int code);
  void drop();

  const std::string id_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::string buf_;
  bool done_ = false;
  int code_ = 0;
  bool closed_ = false;
  bool dropped_ = false;
  int64_t received_ = 0;
};

// Opens the connection on reader and writer; the closer (may be none) ends it.
std::unique_ptr<Client> NewClient(std::string name, std::string target, int reader, int writer,
                                  std::unique_ptr<Closer> closer);

}  // namespace velna::node
