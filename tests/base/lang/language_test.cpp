#include "base/lang/language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.h"

namespace {

TEST(NormalizeLanguageCode, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "en"}, {"pt-BR", "pt"}, {"-x", "-x"}, {"EN", "en"}, {"C.UTF-8", "c.utf"},
      {"de_DE", "de"},       {"", ""},        {"_x", "-x"}, {"fr", "fr"}, {"zh_Hant_TW", "zh"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang::normalizeLanguageCode(c.in), c.want) << c.in;
}

// Only "en" is supported, so every answer is "en"; what this pins down is that an unsupported
// or empty locale falls back to it.
TEST(DetectSystemLanguage, FallsBackToEnglish) {
  using V = std::optional<std::string>;
  struct Case {
    V lang, language, lcAll, lcMessages;
  };
  const Case cases[] = {{"en_GB.UTF-8", {}, {}, {}},
                        {"C.UTF-8", {}, {}, {}},
                        {"", "de_DE", "en_US", {}},
                        {{}, {}, {}, "EN"},
                        {{}, {}, {}, {}}};
  for (const auto& c : cases) {
    testsupport::ScopedEnv a("LANG", c.lang), b("LANGUAGE", c.language), d("LC_ALL", c.lcAll),
        e("LC_MESSAGES", c.lcMessages);
    EXPECT_EQ(lang::DetectSystemLanguage(), "en");
  }
  EXPECT_EQ(lang::SupportedLanguages(), (std::map<std::string, std::string>{{"en", "English"}}));
}

}  // namespace
