// The one logger: "velna: " and the local date and time, one line to standard error.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace velna::base {

void LogLine(std::string_view message);

// Where log lines go: a descriptor (standard error at the start), or -1 for nowhere.
void SetLogOutput(int fd);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velna::base
