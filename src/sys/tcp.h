// TCP on the loopback interface: listening at a given or any free port, dialling, accepting until
// stopped, sending without SIGPIPE, and noticing peers that hang up while a request is served.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "sys/fd.h"

namespace velna::sys {

// Listens on 127.0.0.1 at the port (0: any free one). The address is reusable, so a port whose
// last connections still linger in TIME_WAIT can be listened on again at once.
Result<Fd> ListenLoopback(int port);
// The local port of a bound socket; 0 when it cannot be read.
int LocalPort(int fd);
// Connects to 127.0.0.1 at the port, giving up after the limit.
Result<Fd> DialLoopback(int port, base::Duration limit);

// Sends small writes at once rather than waiting to gather them.
void SetNoDelay(int fd);
// Writes all of data to a socket; a peer that has gone is an error, never a signal.
Error SendAll(int fd, std::string_view data);
// Waits until the descriptor is readable (or has hung up); false when the limit passes first.
// No limit waits as long as it takes.
bool WaitReadable(int fd, std::optional<base::Duration> limit);

// Calls a socket's callback once its peer hangs up (or the connection fails) while it is
// watched. One thread watches every socket of the owner.
class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watches fd until Remove; the callback runs at most once, on the watching thread.
  uint64_t Add(int fd, std::function<void()> onHangup);
  // Stops watching; after it returns the callback is not started again (it may be running).
  void Remove(uint64_t id, int fd);

 private:
  void run(std::stop_token stop);
  Fd ep_, wake_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> watched_;
  std::jthread thread_;
};

}  // namespace velna::sys
