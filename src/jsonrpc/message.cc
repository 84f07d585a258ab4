#include "jsonrpc/message.h"

#include <fmt/format.h>

namespace velna::jsonrpc {

std::string Error::Text() const { return fmt::format("{} ({})", Message, Code); }

base::Error Error::Err() const { return base::Error::WithDetail(Text(), *this); }

}  // namespace velna::jsonrpc
