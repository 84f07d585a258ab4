// The command line's usage text: the general section followed by the app commands' section,
// which the app commands also print alone.
#pragma once

#include <string>

namespace velna::cmd {

const std::string& usageText();
const std::string& appHelpText();

}  // namespace velna::cmd
