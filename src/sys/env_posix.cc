/*
 * Reads the process environment through the C library, telling a missing variable from an empty
 * one. It also reduces a list with repeated names to the last setting of each, and sets a write to
 * a closed pipe to fail with an error instead of a signal.
 */
#include <signal.h>
#include <stdlib.h>

#include <map>

#include "sys/env.h"

extern char** environ;

namespace velna::sys {

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, size_t> last;
  // An entry without '=' is its own name, since find gives npos and substr then takes it all; a
  // later index overwrites an earlier one.
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i)
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  return out;
}

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace velna::sys
