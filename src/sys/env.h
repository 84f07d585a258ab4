// The environment: this process's list, lookups, and building a child's list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velna::sys {

std::vector<std::string> Environ();
std::optional<std::string> LookupEnv(const std::string& name);
std::string Getenv(const std::string& name);  // empty when unset
// De-duplicates a child's list with the last entry for a name winning, as Go's os/exec does.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// Ignores SIGPIPE in this process, so a write to a closed peer is an error, not a death.
void IgnoreSigpipe();

}  // namespace velna::sys
