// The update's HTTP client: GET over libcurl, following redirects only where checkURL lets it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velna::selfupdate {

inline constexpr base::Duration kClientTimeout = std::chrono::seconds(600);
inline constexpr int kMaxRedirects = 10;

struct Client {
  base::Duration Timeout = kClientTimeout;  // the whole exchange, redirects included
  std::string CAFile;                       // trust anchors in place of the system's
  std::vector<std::string> Resolve;         // "host:port:address" pins: no lookup, no proxy
};

struct Response {
  int Status = 0;
  std::string StatusText;  // "404 Not Found"
  std::string Body;        // of a 200 only, at most the limit
};

// GET url with the headers. A 200's body is read up to limit bytes and the transfer stopped
// there; other answers' bodies are not read. onBody, when given, hears each body piece's size.
base::Result<Response> Get(const base::Context& ctx, const Client& client, std::string url,
                           const std::vector<std::string>& headers, size_t limit,
                           const std::function<void(size_t)>& onBody = {});

}  // namespace velna::selfupdate
