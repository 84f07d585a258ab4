// The MCP endpoint's keeper: the key its tokens are derived from and the port it listens on,
// kept in "mcp.key" and "mcp.port" beside the node's socket so that a restarted node still
// answers the agents started before it; and the tool-list event streams of the agents.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "mcpkeep/http.h"
#include "sys/fd.h"

namespace velna::mcpkeep {

// How often a busy kept port is tried again.
inline constexpr base::Duration kRetry = std::chrono::milliseconds(100);
// How long HeldByVelna waits for an answer.
inline constexpr base::Duration kProbeLimit = std::chrono::seconds(1);
// The interval of a stream's keep-alive comments.
inline constexpr base::Duration kKeepalive = std::chrono::seconds(25);
// Shortens the retry interval, for tests only; zero restores kRetry.
void SetRetryForTest(base::Duration d);

struct Kept {
  std::string Dir;
  std::string Key;  // 32 bytes or more
  int Port = 0;     // 0: none known

  // Keeps the port in "mcp.port"; a failure to write it is ignored.
  void Save(int port);
  // A listener at the kept port, tried every kRetry for up to the wait (one try with none);
  // else at any free port, saved unless the kept one is held by an endpoint of this key (this
  // node's forerunner, going). Another node's endpoint there will not let it go for this node:
  // it is given up at once. The context ends the wait early.
  base::Result<sys::Fd> ListenKept(const base::Context& ctx, base::Duration wait);
};

// The bearer token of a thread under a key: HMAC-SHA256 of the thread id, in hexadecimal.
std::string Token(std::string_view key, std::string_view thread);

// The challenge a holder of a port is shown, and the header its proof of the key comes back in:
// an HMAC of the challenge under the key that is never a thread's token.
inline constexpr std::string_view kChallengeHeader = "X-Velna-Mcp-Challenge";
inline constexpr std::string_view kProofHeader = "X-Velna-Mcp-Proof";
std::string Proof(std::string_view key, std::string_view challenge);

// What holds a port: an endpoint of this system that holds the key (shown by its proof of a
// fresh challenge), an endpoint of this system without it (another node's, of another key), or
// anything else (no answer within kProbeLimit included). The probe carries nothing an endpoint
// would take as a token.
enum class Holder { Other, Ours, AnotherNode };
Holder WhoHolds(int port, std::string_view key);

// Reads the keeper files of the folder, making the folder and a new key when missing. A folder
// or key that is not this user's own (sys::ErrNotOwn) is refused.
base::Result<Kept> Open(const std::string& dir);
// A listener on 127.0.0.1 at the port (0: any free one).
base::Result<sys::Fd> Listen(int port);
// Whether an endpoint of this system answers on the port.
bool HeldByVelna(int port);

// Whether the request asks for the tool-list event stream.
bool WantsStream(const Request& r);

// The open tool-list streams of one endpoint.
class Streams {
 public:
  // 0 or less: kKeepalive.
  base::Duration Keepalive{0};

  // Serves the thread's stream until the client goes, a write fails or the server closes.
  void Serve(Response& w, Request& r, const std::string& thread);
  // Tells every open stream that the tool list changed; never waits for a stream.
  void NotifyAll();

 private:
  struct stream {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false, done = false;
  };
  std::mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<stream>>> m_;
};

}  // namespace velna::mcpkeep
