// The velna executable: registers the agent adapters, then runs the command the words name.
#include <string>
#include <vector>

#include "claude/adapter.h"
#include "cmd/velna/dispatch.h"
#include "codex/adapter.h"
#include "sys/env.h"
#include "sys/memory.h"
#include "tandril/adapter.h"

int main(int argc, char** argv) {
  velna::sys::TuneAllocator();
  velna::sys::IgnoreSigpipe();
  velna::claude::Register();
  velna::codex::Register();
  velna::tandril::Register();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velna::cmd::Main(args);
}
