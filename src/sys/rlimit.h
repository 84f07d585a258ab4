// The limit of open descriptors: raised to the hard limit at the start of a program that serves
// many connections, as Go programs do, while the children it starts get the limit it started
// with (programs written for the usual limit may misbehave above it).
#pragma once

#include <sys/resource.h>

#include <optional>

namespace velna::sys {

// Raises this process's soft RLIMIT_NOFILE to its hard limit, once; the original is kept.
void RaiseNofile();
// The soft and hard limits this process had before RaiseNofile; none when it was not raised.
std::optional<rlimit> OriginalNofile();

}  // namespace velna::sys
