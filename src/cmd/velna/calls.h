// What the node commands and the app commands share about one call to a node: how long they
// wait for its answer, and how a call that didn't get one is told.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velna::cmd {

// How long a command waits for the node's answer beyond what it asks the app to wait: 30 s, or
// the whole seconds of VELNA_CALL_TIMEOUT.
base::Result<base::Duration> answerLimit();

// The failure of a call that got no answer, said as what happened: "stopped" once the signal
// context has ended, the limit when the limited context's deadline passed, the node's leaving when
// the connection ended first; anything else unchanged. where names the node (its socket or SSH
// target).
base::Error noAnswer(base::Error e, const base::Context& signals, const base::Context& limited,
                     std::string_view where, base::Duration limit);

}  // namespace velna::cmd
