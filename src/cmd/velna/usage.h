// The command line's usage text: the general section followed by the app commands' section,
// which the app commands also print alone.
#pragma once

#include <string>
#include <string_view>

namespace velna::cmd {

const std::string& usageText();
const std::string& appHelpText();
// "Usage:" and the general section's entries of a command and its subcommands ("velna node",
// "velna node call"), for their help.
std::string usageOf(std::string_view command);
// The words that ask for help after a command.
bool isHelpWord(std::string_view word);

}  // namespace velna::cmd
