/*
 * Parses the answer limit from the environment and rewords a failed call's error, checking a stop
 * signal before the deadline and the deadline before a closed connection.
 */
#include "cmd/velna/calls.h"

#include <charconv>
#include <chrono>
#include <string>

#include "sys/env.h"

namespace velna::cmd {

namespace {
constexpr base::Duration kAnswerLimit = std::chrono::seconds(30);
}

base::Result<base::Duration> answerLimit() {
  std::string v = sys::Getenv("VELNA_CALL_TIMEOUT");
  if (v.empty()) return kAnswerLimit;
  int64_t secs = 0;
  // from_chars takes no leading spaces or plus sign, and the end check refuses trailing text:
  // "30s" parses 30 but stops short of the end, so it is refused.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // Up to a year: beyond that a limit means none, and the sum with --wait can't overflow.
  if (ec != std::errc() || end != v.data() + v.size() || secs < 1 || secs > 366 * 86400)
    return std::unexpected(
        base::Errorf("VELNA_CALL_TIMEOUT={} isn't a whole number of seconds above 0", v));
  return std::chrono::seconds(secs);
}

base::Error noAnswer(base::Error e, const base::Context& signals, const base::Context& limited,
                     std::string_view where, base::Duration limit) {
  // Checked first, so a stop that also let the deadline pass still reads "stopped".
  if (signals.Canceled()) return base::Error("stopped");
  if (base::Is(limited.Err(), base::ErrDeadline))
    return base::Errorf("the node at {} didn't answer in {} s", where,
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (base::Is(e, base::ErrEOF))
    return base::Error("the node closed the connection before it answered");
  return e;
}

}  // namespace velna::cmd
