/*
 * Go-compatible flag parsing. Registering a flag writes its default into the caller's variable and
 * records a Flag that points at that variable. Parse consumes words from the front until a
 * non-flag or "--" and keeps the rest as Args. Every failure goes through fail, which writes the
 * line, runs the usage writer and returns the text as an Error.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace velna::base {

namespace {

// Go's strconv.ParseBool.
bool parseBool(std::string_view s, bool& v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return v = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return v = false, true;
  return false;
}

// Setting bit 0x20 lowercases ASCII letters and leaves digits unchanged. Other characters may
// change, but callers compare the result only against letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Go's underscoreOK: underscores only between digits, or after a base prefix.
bool underscoreOK(std::string_view s) {
  // saw is '^' at the start, '0' after a digit or base prefix, '_' after an underscore, and '!'
  // after any other character. For example, "1__0" fails at the second underscore, and "_1" fails
  // at once.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1F" is allowed.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseInt(s, 0, 64); the failure is the flag package's word for it.
const char* parseInt(std::string_view s0, int64_t& v) {
  constexpr const char* kSyntax = "parse error";
  constexpr const char* kRange = "value out of range";
  std::string_view s = s0;
  if (s.empty()) return kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return kSyntax;
  }
  unsigned base = 10;
  // A prefix needs at least one more character. "0x" falls through to octal, leaving "x", whose
  // digit value 33 is at least 8 and so a parse error, as is "08".
  if (s[0] == '0') {
    if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return kSyntax;
    }
    if (d >= base) return kSyntax;
    // The overflow test runs before each multiply, so "99999999999999999999x" reports out of range
    // at its twentieth digit, before reaching the 'x'.
    if (n > (UINT64_MAX - d) / base) return kRange;
    n = n * base + d;
  }
  // Underscore placement is checked on the original text, with its sign and prefix.
  if (underscores && !underscoreOK(s0)) return kSyntax;
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  // A magnitude of 2^63 fits only as a negative number: "-9223372036854775808" parses, and the
  // same digits without the sign are out of range.
  if (neg ? n > cutoff : n >= cutoff) return kRange;
  // Unsigned negation then a cast gives the two's-complement value, and v is written only on
  // success.
  v = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return nullptr;
}

}  // namespace

// Registering a name again replaces the earlier record. def keeps the default's text for
// PrintDefaults.
void FlagSet::Int(int64_t* value, std::string name, int64_t def, std::string usage) {
  *value = def;
  flags_[std::move(name)] = {false, nullptr, nullptr, value, std::to_string(def), std::move(usage)};
}

void FlagSet::Bool(bool* value, std::string name, bool def, std::string usage) {
  *value = def;
  flags_[std::move(name)] = {
      true, value, nullptr, nullptr, def ? "true" : "false", std::move(usage)};
}

void FlagSet::String(std::string* value, std::string name, std::string def, std::string usage) {
  *value = def;
  flags_[std::move(name)] = {false, nullptr, value, nullptr, std::move(def), std::move(usage)};
}

// A custom Usage replaces the default output entirely.
void FlagSet::usage() const {
  if (Usage) return Usage();
  output_(fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

// The written line ends in a newline, but the returned Error's text does not.
Error FlagSet::fail(std::string text) {
  output_(text + "\n");
  usage();
  return Error(std::move(text));
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += f.i ? " int" : " string";
    // One-letter booleans keep their help on the same line; the rest go below.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Zero defaults are left out of the listing, and string defaults are quoted.
    bool zero = f.isBool ? f.def == "false" : f.i ? f.def == "0" : f.def.empty();
    if (!zero)
      line +=
          f.s ? fmt::format(" (default {})", Quote(f.def)) : fmt::format(" (default {})", f.def);
    output_(line + "\n");
  }
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto done = [&] {
    args_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
    return Error();
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a word without a dash ends the flags and stays in Args.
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
    // Rejects three dashes and names starting with '=', such as "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", s));
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is reported only when no flag of that name is defined, so a user flag "h" takes
      // precedence.
      if (name == "help" || name == "h") {
        usage();
        return Error(ErrHelp);
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // A boolean never takes the next word: "-b false" sets true and stops at "false", which stays
    // in Args.
    if (f.isBool) {
      if (!hasValue) {
        *f.b = true;
      } else if (!parseBool(value, *f.b)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      continue;
    }
    // A typed flag takes the next word even when it starts with a dash.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    if (f.i) {
      if (const char* why = parseInt(value, *f.i))
        return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why));
      continue;
    }
    *f.s = value;
  }
  return done();
}

}  // namespace velna::base
