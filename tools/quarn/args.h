// Command-line parsing shared by the verbs: positional arguments and "--name value",
// "--name=value" or "--flag" options, each verb declaring which it takes.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace quarntool {

struct OptionSet {
  std::set<std::string> valued;  // options taking a value ("sig", "quality")
  std::set<std::string> flags;   // options without one ("in-place")
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool help = false;

  std::optional<std::string> Get(const std::string& name) const;
  bool Has(const std::string& flag) const { return flags.contains(flag); }
};

// "--help" and "-h" are accepted everywhere; "--" ends the options.
errors::Result<Args> Parse(const std::vector<std::string>& argv, const OptionSet& options);

}  // namespace quarntool
