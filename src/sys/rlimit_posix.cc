/*
 * Raises the soft descriptor limit once and keeps the limit from before it, behind one mutex, so
 * any thread may raise it or read it.
 */
#include <mutex>
#include <utility>

#include "sys/rlimit.h"

namespace velna::sys {

namespace {
std::mutex mu;  // guards raised and original
bool raised = false;
std::optional<rlimit> original;
}  // namespace

void RaiseNofile() {
  std::lock_guard lock(mu);
  if (std::exchange(raised, true)) return;
  rlimit lim{};
  // A failed query, or a soft limit already at the hard one, leaves original empty, so children
  // then get no limit set.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlimit high = lim;
  high.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &high) == 0) original = lim;
}

std::optional<rlimit> OriginalNofile() {
  std::lock_guard lock(mu);
  return original;
}

}  // namespace velna::sys
