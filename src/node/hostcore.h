// The core's terminals as the agent hosts' code asks for them, through the node's one core
// client.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "node/hostconn.h"

namespace velna::tc {
class Client;
}  // namespace velna::tc

namespace velna::node {

// Each call to the core runs under a limit of its own, whatever the task that makes it.
inline constexpr base::Duration kHostCoreCall = std::chrono::seconds(20);

// coreTerminals over the core client that `client` gives (the node's tcClient): every call gets
// the client and makes its call within one 20 s limit. The core's "name_taken" and "not_found"
// become errNameTaken and errNotFound, with the core's text.
class clientTerminals final : public coreTerminals {
 public:
  using ClientFunc = std::function<base::Result<std::shared_ptr<tc::Client>>(const base::Context&)>;
  explicit clientTerminals(ClientFunc client) : client_(std::move(client)) {}

  base::Result<coreTerminal> Run(const hostRun& run) override;
  base::Result<coreTerminal> Get(const std::string& terminal) override;
  base::Error Kill(const std::string& address) override;
  base::Error Remove(const std::string& address) override;
  base::Result<std::vector<coreTerminal>> List(
      const std::map<std::string, std::string>& labels) override;

 private:
  ClientFunc client_;
};

}  // namespace velna::node
