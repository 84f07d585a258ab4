// The update's flags use the command line's one flag parser.
#pragma once

#include "base/flags.h"

namespace velna::selfupdate {

using base::ErrHelp;
using base::FlagSet;
using base::Sink;

}  // namespace velna::selfupdate
