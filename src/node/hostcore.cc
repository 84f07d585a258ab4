/*
 * Adapts the core client to the coreTerminals interface that the agent hosts' code uses. Each
 * method gets a client through the stored function, then makes one core call under its own
 * kHostCoreCall limit. The core's terminals are moved field by field into coreTerminal, and its
 * errors pass through kinded. Kill and Remove reduce their result to an error alone.
 */
#include "node/hostcore.h"

#include "tc/client.h"

namespace velna::node {

namespace {

// The core's error with the kind this side tests for, when it is one of those.
base::Error kinded(base::Error err) {
  // Only the kind changes and the core's text is kept, so callers can compare against errNameTaken
  // or errNotFound; any other error is returned as it came.
  if (tc::IsKind(err, errNameTaken.text)) return base::Error(err.Text(), errNameTaken);
  if (tc::IsKind(err, errNotFound.text)) return base::Error(err.Text(), errNotFound);
  return err;
}

// Moves out of t, so the core's terminal is consumed; any of its fields other than these four are
// dropped.
coreTerminal fromCore(tc::Terminal t) {
  return {.Address = std::move(t.address),
          .Name = std::move(t.name),
          .State = std::move(t.state),
          .Labels = std::move(t.labels)};
}

// Runs op on the client within one limit of its own, which starts once the client is had.
template <class Op>
auto withClient(const clientTerminals::ClientFunc& client, Op op)
    -> decltype(op(std::declval<const base::Context&>(), std::declval<tc::Client&>())) {
  // Getting the client is not under the limit: the 20 s clock starts only after a client is had,
  // and covers the call alone.
  auto c = client(base::Context());
  if (!c) return std::unexpected(c.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kHostCoreCall);
  auto r = op(ctx, **c);
  cancel();
  return r;
}

}  // namespace

base::Result<coreTerminal> clientTerminals::Run(const hostRun& run) {
  return withClient(client_,
                    [&](const base::Context& ctx, tc::Client& c) -> base::Result<coreTerminal> {
                      // Starts from the template's defaults and overwrites only these five fields
                      // from run.
                      auto p = tc::RunParams::Template();
                      p.argv = run.Argv;
                      p.cwd = run.Cwd;
                      p.env = run.Env;
                      p.name = run.Name;
                      p.labels = run.Labels;
                      auto t = c.Run(ctx, p);
                      if (!t) return std::unexpected(kinded(t.error()));
                      return fromCore(std::move(*t));
                    });
}

base::Result<coreTerminal> clientTerminals::Get(const std::string& terminal) {
  return withClient(client_,
                    [&](const base::Context& ctx, tc::Client& c) -> base::Result<coreTerminal> {
                      auto t = c.Get(ctx, terminal);
                      if (!t) return std::unexpected(kinded(t.error()));
                      return fromCore(std::move(*t));
                    });
}

base::Error clientTerminals::Kill(const std::string& address) {
  // The bool is only a carrier so withClient has a result type; ErrOf then yields just its error,
  // empty on success.
  auto r = withClient(client_, [&](const base::Context& ctx, tc::Client& c) -> base::Result<bool> {
    if (auto e = c.Kill(ctx, address)) return std::unexpected(kinded(e));
    return true;
  });
  return base::ErrOf(r);
}

base::Error clientTerminals::Remove(const std::string& address) {
  auto r = withClient(client_, [&](const base::Context& ctx, tc::Client& c) -> base::Result<bool> {
    if (auto e = c.Remove(ctx, address)) return std::unexpected(kinded(e));
    return true;
  });
  return base::ErrOf(r);
}

base::Result<std::vector<coreTerminal>> clientTerminals::List(
    const std::map<std::string, std::string>& labels) {
  return withClient(
      client_,
      [&](const base::Context& ctx, tc::Client& c) -> base::Result<std::vector<coreTerminal>> {
        auto ts = c.List(ctx, labels, false);
        if (!ts) return std::unexpected(kinded(ts.error()));
        std::vector<coreTerminal> out;
        out.reserve(ts->size());
        for (auto& t : *ts) out.push_back(fromCore(std::move(t)));
        return out;
      });
}

}  // namespace velna::node
