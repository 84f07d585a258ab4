/*
 * Gives a Level's text; any value other than Warning or Critical reads "ok".
 */
#include "pool/records.h"

namespace velna::pool {

std::string_view String(Level l) {
  switch (l) {
    case Level::Warning: return "warning";
    case Level::Critical: return "critical";
    default: return "ok";
  }
}

}  // namespace velna::pool
