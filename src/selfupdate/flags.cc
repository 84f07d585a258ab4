/*
 * Implements the flag set, a parser after Go's flag package. Bool and String register a flag with
 * its default, writing that default into the target at once; Parse walks the arguments, sets the
 * targets and keeps what follows the flags in args_. Every parse error is printed, followed by the
 * usage, through the output sink before it is returned. PrintDefaults lists flags_ in that
 * container's iteration order.
 */
#include "selfupdate/flags.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace velna::selfupdate {

namespace {

// Go's strconv.ParseBool.
bool parseBool(std::string_view s, bool& v) {
  // Exactly these spellings are accepted, so "yes" or "TRUE " fail, and v is set only on success.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return v = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return v = false, true;
  return false;
}

}  // namespace

void FlagSet::Bool(bool* value, std::string name, bool def, std::string usage) {
  *value = def;
  // Registering a name again replaces its earlier entry; the default is kept as text for
  // PrintDefaults.
  flags_[std::move(name)] = {true, value, nullptr, def ? "true" : "false", std::move(usage)};
}

void FlagSet::String(std::string* value, std::string name, std::string def, std::string usage) {
  *value = def;
  flags_[std::move(name)] = {false, nullptr, value, std::move(def), std::move(usage)};
}

void FlagSet::usage() const {
  // A custom Usage replaces the whole default text, the header line included.
  if (Usage) return Usage();
  output_(fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

base::Error FlagSet::fail(std::string text) {
  output_(text + "\n");
  usage();
  return base::Error(std::move(text));
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // One-letter booleans keep their help on the same line; the rest go below.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default is shown only when it differs from the zero value: false for a bool, empty for a
    // string, which is quoted.
    if (f.isBool ? f.def != "false" : !f.def.empty())
      line += f.isBool ? fmt::format(" (default {})", f.def)
                       : fmt::format(" (default {})", base::Quote(f.def));
    output_(line + "\n");
  }
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto done = [&] {
    // args_ keeps everything from i on, so after "--" it starts just past the marker.
    args_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
    return base::Error();
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' ends the flags and stays, with all that
    // follows, as an argument.
    if (s.size() < 2 || s[0] != '-') return done();
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        return done();
      }
    }
    std::string name = s.substr(dashes);
    // "---x" and "-=x" are refused as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", s));
    ++i;
    bool hasValue = false;
    std::string value;
    // "-channel=dev" gives name "channel" and value "dev"; the search starts at 1 since name[0] is
    // never '='.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h act as built-ins only when no flag of that name is registered.
      if (name == "help" || name == "h") {
        usage();
        return base::Error(ErrHelp);
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bool never takes the next word: "-check false" sets check and leaves "false" as an
      // argument.
      if (!hasValue) {
        *f.b = true;
      } else if (!parseBool(value, *f.b)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      }
      continue;
    }
    // A string flag takes the next word even if it looks like a flag: "--channel --force" sets
    // channel to "--force".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    // Only a string flag that is the last argument and has no "=" ends up without a value.
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    *f.s = value;
  }
  return done();
}

}  // namespace velna::selfupdate
