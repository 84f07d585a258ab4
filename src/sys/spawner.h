// The process's one long-lived thread for starting children that must end with this process.
// Linux sends a parent-death signal when the *thread* that forked a child ends, not the process:
// a child forked from a request's task would be killed when that task's thread goes. Forking
// every such child here ties it to the process instead.
#pragma once

#include <functional>

namespace velna::sys {

// Runs fn on the spawner thread and returns once it has run. fn should fork and return; it must
// not wait on anything that needs the spawner. Safe to call from any thread.
void OnSpawner(const std::function<void()>& fn);

}  // namespace velna::sys
