/*
 * Keeps a table of named flags and fills their values from an argument list. Registering a flag
 * allocates its value, hands the caller a pointer to it and stores the same pointer in the table,
 * so registration comes before Parse and results are read after it. Parse splits each argument
 * into name and value, and Set converts the text according to the pointer type the flag holds. A
 * malformed command line goes through FlagSet::Fail, which prints before the error is returned.
 */
#include "base/flag/flag.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

#include "base/strfmt/strfmt.h"

namespace flag {
namespace {

// Made once, because errors compare by identity: a fresh error on each call would not match an
// earlier one.
const errors::Error& ErrParse() {
  static const errors::Error e = errors::New("parse error");
  return e;
}
const errors::Error& ErrRange() {
  static const errors::Error e = errors::New("value out of range");
  return e;
}

errors::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return errors::Fail(ErrParse());
}

// Whether underscores in a base-prefixed literal only separate digits (or follow the prefix).
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // Counting the prefix as a digit lets an underscore follow it directly, so "0x_1f" passes.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // "_1" and "1__0" fail here; the final check below catches a trailing "1_".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A 64-bit integer literal: optional sign, then decimal, 0x/0o/0b or leading-0 octal, with
// underscores allowed between digits.
errors::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return errors::Fail(ErrParse());
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return errors::Fail(ErrParse());
  }
  // Keeps the base prefix, which UnderscoresOK needs to tell that a to f are digits.
  const std::string_view literal = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" is read as octal and fails on the
    // x.
    char p = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For plain "0" this leaves nothing to scan and the result stays 0; "017" gives 15.
      s.remove_prefix(1);
    }
  }
  // The negative range reaches one further: 2^63 is a valid magnitude only with a minus sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return errors::Fail(ErrParse());
    if (d >= base) return errors::Fail(ErrParse());
    // Scanning goes on after an overflow so that a bad digit further along is still a parse error,
    // not a range error.
    if (overflow) continue;
    // Tests v * base + d > limit without computing it, as the product could wrap. With a limit of
    // 9223372036854775807 and v at 922337203685477580, a next digit of 7 fits and 8 overflows.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      overflow = true;
    else
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoresOK(literal)) return errors::Fail(ErrParse());
  if (overflow) return errors::Fail(ErrRange());
  // Negating while unsigned is well defined even for 2^63, which becomes the smallest int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

const errors::Error& ErrHelp() {
  static const errors::Error e = errors::New("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, std::ostream* out) : name_(std::move(name)), out_(out) {}

std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  // Each value has its own heap cell, so the returned pointer stays valid while the vector grows
  // and until the FlagSet is destroyed.
  auto& p = bools_.emplace_back(std::make_unique<bool>(def));
  flags_[name] = Flag{name, std::move(usage), p.get(), def ? "true" : "false"};
  return p.get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto& p = ints_.emplace_back(std::make_unique<int64_t>(def));
  flags_[name] = Flag{name, std::move(usage), p.get(), std::to_string(def)};
  return p.get();
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto& p = strings_.emplace_back(std::make_unique<std::string>(def));
  flags_[name] = Flag{name, std::move(usage), p.get(), def};
  return p.get();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A bool has no type word, so only a one-letter bool flag, such as "  -v", is short enough for
    // the tab below.
    std::string type = std::holds_alternative<int64_t*>(f.value)       ? "int"
                       : std::holds_alternative<std::string*>(f.value) ? "string"
                                                                       : "";
    if (!type.empty()) line += " " + type;
    // Short names share the line with their help text.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // The step of 6 is the length of the replacement; a smaller one would find the same newline
    // again.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6)
      usage.replace(pos, 1, "\n    \t");
    line += usage;
    bool zero = f.defValue.empty() || f.defValue == "false" || f.defValue == "0";
    if (!zero) {
      line += std::holds_alternative<std::string*>(f.value) ? strfmt::Sprintf(" (default %q)", f.defValue)
                                                            : " (default " + f.defValue + ")";
    }
    Output() << line << "\n";
  }
}

// The returned error is new and has no cause, so callers cannot match a bad value against ErrParse
// or ErrRange. Inside the class this name hides errors::Fail, hence the qualified calls in Parse.
errors::Error FlagSet::Fail(const std::string& text) {
  Output() << text << "\n";
  if (usage_) {
    usage_();
  } else {
    Output() << "Usage of " << name_ << ":\n";
    PrintDefaults();
  }
  return errors::New(text);
}

// TRY leaves before the assignment, so a value that does not parse keeps the flag as it was.
errors::Result<void> FlagSet::Set(Flag& f, const std::string& value) {
  if (auto* b = std::get_if<bool*>(&f.value)) {
    auto v = TRY(ParseBool(value));
    **b = v;
  } else if (auto* i = std::get_if<int64_t*>(&f.value)) {
    auto v = TRY(ParseInt(value));
    **i = v;
  } else {
    *std::get<std::string*>(f.value) = value;
  }
  return {};
}

// Stops at the first error: flags already set keep their new values and Args() is empty.
errors::Result<void> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" is not a flag and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // The "--" itself is consumed and does not appear in Args().
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return errors::Fail(Fail("bad flag syntax: " + s));
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c", and "-a=" gives it an empty
    // one.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        if (usage_) {
          usage_();
        } else {
          Output() << "Usage of " << name_ << ":\n";
          PrintDefaults();
        }
        return errors::Fail(ErrHelp());
      }
      return errors::Fail(Fail("flag provided but not defined: -" + name));
    }
    Flag& f = it->second;
    // A bool never takes the next argument: "-v false" sets v to true, and "false" ends the flags.
    if (std::holds_alternative<bool*>(f.value)) {
      if (hasValue) {
        if (auto r = Set(f, value); !r) {
          return errors::Fail(
              Fail(strfmt::Sprintf("invalid boolean value %q for -%s: %v", value, name, r.error().Message())));
        }
      } else {
        Set(f, "true").value();
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      // Taken whatever it looks like, so "-n -5" works.
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return errors::Fail(Fail("flag needs an argument: -" + name));
    if (auto r = Set(f, value); !r) {
      return errors::Fail(Fail(strfmt::Sprintf("invalid value %q for flag -%s: %v", value, name, r.error().Message())));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace flag
