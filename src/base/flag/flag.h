// Command-line flags in the launcher's one syntax: single-dash flags,
// "-flag value", "-flag=value", bare boolean flags, parsing stops at the first non-flag
// argument or at "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/errors.h"

namespace flag {

// Parse's error for -h and -help when no such flag is defined; the usage has been printed.
const errors::Error& ErrHelp();

class FlagSet {
 public:
  // `name` appears in the default usage text ("Usage of <name>:").
  explicit FlagSet(std::string name, std::ostream* out = nullptr);

  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  std::string* String(const std::string& name, std::string def, std::string usage);

  // Parses `args` (without the program name). A malformed command line prints its error line
  // and then the usage to the output, and returns the error.
  errors::Result<void> Parse(std::span<const std::string> args);
  // What is left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Replaces the usage printer (it may print nothing).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Every flag, sorted by name, with its help text and non-zero default.
  void PrintDefaults() const;
  std::ostream& Output() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<bool*, int64_t*, std::string*> value;
    std::string defValue;
  };
  errors::Error Fail(const std::string& text);
  errors::Result<void> Set(Flag& f, const std::string& value);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

}  // namespace flag
