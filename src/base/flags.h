// A flag set with the behaviour and texts of Go's flag package (ContinueOnError): one or two
// dashes, "=value" or the next word for text flags, "--" ending the flags, -h/-help asking for
// help, and the failure lines and the defaults listing that users know from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velna::base {

using Sink = std::function<void(std::string_view)>;

// Returned by Parse when help was asked for; the usage writer has run.
inline constexpr ErrorKind ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  FlagSet(std::string name, Sink output) : name_(std::move(name)), output_(std::move(output)) {}

  void Bool(bool* value, std::string name, bool def, std::string usage);
  void String(std::string* value, std::string name, std::string def, std::string usage);
  // A whole number in Go's integer syntax: a sign, a base prefix (0x, 0o, 0b, or 0 for octal)
  // and underscores between digits.
  void Int(int64_t* value, std::string name, int64_t def, std::string usage);

  // Parses flags from the front of args; the words after the flags are kept as Args. A failure
  // has been written, with the usage, to the output.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // The listing of the flags in name order, with their help texts and non-zero defaults.
  void PrintDefaults() const;
  // The usage writer; by default "Usage of <name>:" and the listing.
  std::function<void()> Usage;
  const Sink& Output() const { return output_; }

 private:
  struct Flag {
    bool isBool;
    bool* b;
    std::string* s;
    int64_t* i;
    std::string def;
    std::string usage;
  };
  Error fail(std::string text);
  void usage() const;
  std::string name_;
  Sink output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace velna::base
