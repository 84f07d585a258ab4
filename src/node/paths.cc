/*
 * Works out where the node's files and binary are: a home-relative path made absolute, the running
 * executable's resolved path with its modification time in nanoseconds, and the workspace path,
 * taken from VELNA_WORKSPACE when set.
 */
#include <filesystem>

#include "model/workspace.h"
#include "node/node.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/host.h"

namespace velna::node {

std::string expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  // Only a lone ~ or ~ followed by a separator is expanded, so ~user forms stay as given.
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return path;
  auto home = sys::HomeDir();
  if (!home) return path;
  return sys::Join({*home, std::string_view(path).substr(1)});
}

std::pair<std::string, int64_t> exeIdentity() {
  auto exe = sys::Executable();
  if (!exe) return {"", 0};
  std::error_code ec;
  std::string path = *exe;
  if (auto real = std::filesystem::canonical(path, ec); !ec) path = real.string();
  auto mod = std::filesystem::last_write_time(path, ec);
  if (ec) return {path, 0};
  auto at = std::chrono::file_clock::to_sys(mod);
  return {path,
          std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()};
}

std::string workspacePath() {
  if (auto ws = sys::Getenv("VELNA_WORKSPACE"); !ws.empty()) return sys::Clean(ws);
  return model::Path();
}

}  // namespace velna::node
