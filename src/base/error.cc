/*
 * Is follows the cause chain and matches kinds by address, not by text.
 */
#include "base/error.h"

namespace velna::base {

bool Is(const Error& err, const ErrorKind& kind) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Kind() == &kind) return true;
  }
  return false;
}

}  // namespace velna::base
