/*
 * Maps locale strings to the interface's languages. Detection takes one environment variable, cuts
 * it down to a bare code and looks that code up in the single table, so a new table entry is
 * enough to make a language detectable.
 */
#include "base/lang/language.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace lang {

const std::map<std::string, std::string>& SupportedLanguages() {
  static const std::map<std::string, std::string> kLanguages = {{"en", "English"}};
  return kLanguages;
}

bool IsSupported(std::string_view code) { return SupportedLanguages().contains(std::string(code)); }

std::string normalizeLanguageCode(std::string_view code) {
  std::string s(code);
  std::replace(s.begin(), s.end(), '_', '-');
  // A leading dash is not a separator.
  if (auto dash = s.find('-'); dash != std::string::npos && dash > 0) s.resize(dash);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string DetectSystemLanguage() {
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string code = normalizeLanguageCode(v);
    // "C.UTF-8" is cut to "c.utf", which the table lacks, so the result is "en" and the later
    // variables are not tried.
    return IsSupported(code) ? code : "en";
  }
  return "en";
}

}  // namespace lang
