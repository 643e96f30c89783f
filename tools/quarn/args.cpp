/*
 * Sorts a verb's arguments into positionals, valued options and flags, using the OptionSet the
 * verb passes in. Parse stops at the first mistake and returns it as an error; otherwise the verb
 * reads the result through Args.
 */
#include "args.h"

#include "base/strfmt/strfmt.h"

namespace quarntool {

std::optional<std::string> Args::Get(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

errors::Result<Args> Parse(const std::vector<std::string>& argv, const OptionSet& options) {
  Args out;
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // The size test covers empty arguments as well as a lone "-"; both are positional.
    if (options_done || a.size() < 2 || a[0] != '-' || a == "-") {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) return errors::Fail(errors::New(strfmt::Sprintf("unknown option %s", a)));
    std::string name = a.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Splits at the first '=', so "--out=a=b" gives out the value "a=b". The value is taken
      // first because the next line cuts it off name.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (options.flags.contains(name)) {
      if (value) return errors::Fail(errors::New(strfmt::Sprintf("option --%s takes no value", name)));
      out.flags.insert(name);
      continue;
    }
    if (!options.valued.contains(name)) return errors::Fail(errors::New(strfmt::Sprintf("unknown option --%s", name)));
    if (!value) {
      if (i + 1 >= argv.size()) return errors::Fail(errors::New(strfmt::Sprintf("option --%s needs a value", name)));
      // The next argument is taken as it stands, even if it starts with '-': "--out --verbose"
      // sets out to "--verbose".
      value = argv[++i];
    }
    // Only valued options are refused when repeated; a flag given twice is simply set.
    if (out.values.contains(name)) return errors::Fail(errors::New(strfmt::Sprintf("option --%s given twice", name)));
    out.values[name] = *value;
  }
  return out;
}

}  // namespace quarntool
