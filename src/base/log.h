// The one logger: "velna: " and the local date and time, one line to standard error.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace velna::base {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velna::base
