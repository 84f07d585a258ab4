// The node's own git runner and what its checkouts and worktrees share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "node/node.h"

namespace velna::node {

// How long one clone URL, and the fetch from origin into an existing checkout, may take.
inline constexpr base::Duration kCloneLimit = std::chrono::minutes(10);
inline constexpr base::Duration kFetchOriginLimit = std::chrono::minutes(2);
// Shortens the limits, for tests only; zero restores the constants.
void SetGitLimitsForTest(base::Duration clone, base::Duration fetchOrigin);

// The committer of a WIP commit in a repository without user.email.
inline constexpr std::string_view kFallbackName = "Velna";
inline constexpr std::string_view kFallbackEmail = "velna@localhost";

// Runs git in the folder, never asking for input (no terminal prompt, ssh in batch mode), and
// kills it with its process group when the context ends. Gives the trimmed standard output, also
// on failure, and the error "git <command>: <trimmed standard error, else the run's error>".
std::pair<std::string, base::Error> git(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& args);

// The URLs a clone of the origin tries, in order.
std::vector<std::string> cloneURLs(const std::string& origin);

// Where the origin's checkout is: the node's known folder for it, else its repository's name in
// the code folder. An origin that names no repository there is refused.
base::Result<std::string> checkoutDir(Node& n, const std::string& origin);

}  // namespace velna::node
