/*
 * Keeps a process-wide map of adapters by name behind one mutex, filled by Register and read by
 * Get and Names, plus small helpers for locating programs, home-relative folders, a filtered
 * environment and a thread's socket path.
 */
#include <sys/stat.h>

#include <mutex>

#include "agent/agent.h"
#include "base/ids.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"

namespace velna::agent {

namespace {
struct Registry {
  std::mutex mu;
  // std::less<> lets Get find a string_view key without building a string.
  std::map<std::string, std::shared_ptr<Adapter>, std::less<>> adapters;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void Register(std::shared_ptr<Adapter> adapter) {
  auto& r = registry();
  // Taken before the move below empties adapter, and outside the lock.
  std::string name = adapter->Name();
  std::lock_guard lock(r.mu);
  // A later adapter of the same name replaces the earlier one.
  r.adapters[name] = std::move(adapter);
}

std::shared_ptr<Adapter> Get(std::string_view name) {
  if (name.empty()) name = "claude";
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.adapters.find(name);
  return it == r.adapters.end() ? nullptr : it->second;
}

std::vector<std::string> Names() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  // Map order, so the names come sorted.
  for (const auto& [name, a] : r.adapters) out.push_back(name);
  return out;
}

std::string FindProgram(const std::string& name) {
  if (auto p = sys::LookPath(name)) return *p;
  std::vector<std::string> places = {"/opt/homebrew/bin/" + name, "/usr/local/bin/" + name};
  if (auto home = sys::HomeDir()) places.push_back(sys::Join({*home, ".local/bin", name}));
  for (const auto& p : places) {
    struct stat st;
    // A directory of that name is passed over.
    if (stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return "";
}

std::string HomeFolder(const char* variable, std::string_view dotDir) {
  if (std::string dir = sys::Getenv(variable); !dir.empty()) return dir;
  auto home = sys::HomeDir();
  return sys::Join({home ? *home : "", dotDir});
}

std::vector<std::string> EnvironWithout(const std::function<bool(std::string_view name)>& drop) {
  std::vector<std::string> out;
  for (auto& e : sys::Environ())
    if (!drop(std::string_view(e).substr(0, e.find('=')))) out.push_back(std::move(e));
  return out;
}

std::string SocketPath(std::string_view threadID) {
  // Hashing the ID gives the same socket file for the same thread, of fixed length whatever the ID
  // holds.
  std::string file = "c-" + base::Hex64(base::Fnv1a64(threadID)) + ".sock";
  auto home = sys::HomeDir();
  return sys::Join({home ? *home : "", ".velna", "agents", file});
}

}  // namespace velna::agent
