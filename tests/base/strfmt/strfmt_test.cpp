/*
 * Compares text produced by strfmt with literals that follow Go's formatting rules. A row's text
 * is formatted while its table is being built, so the locale in force at that moment decides what
 * is tested. The float rows sit behind a function because two tests need them, once as the process
 * starts and once while CommaDecimalLocale has a comma locale installed. That class changes the
 * global locale and possibly the environment, and undoes both in its destructor. The quoting and
 * rune tables are built inside their own tests.
 */
#include "base/strfmt/strfmt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string got, want;
};

const double kInf = std::numeric_limits<double>::infinity();

// Formats anew on each call; a static table would keep the text made under the first caller's
// locale.
std::vector<Case> FloatCases() {
  // `%v` leaves fixed notation at a decimal exponent of 6 or below -4: 123456 stays plain and 1e6
  // turns into 1e+06, 0.0001 stays and 1e-05 does not. Zero padding goes after the sign, so
  // -3.14159 in `%08.3f` gives -003.142, but infinities are padded with spaces even under `%06v`.
  return {
      {strfmt::Sprintf("%v", 0.5), "0.5"},
      {strfmt::Sprintf("%v", 100000.0), "100000"},
      {strfmt::Sprintf("%v", 123456.0), "123456"},
      {strfmt::Sprintf("%v", 1234567.0), "1.234567e+06"},
      {strfmt::Sprintf("%v", 1e6), "1e+06"},
      {strfmt::Sprintf("%v", 1e20), "1e+20"},
      {strfmt::Sprintf("%v", 1e21), "1e+21"},
      {strfmt::Sprintf("%v", 1e100), "1e+100"},
      {strfmt::Sprintf("%v", 0.0001), "0.0001"},
      {strfmt::Sprintf("%v", 1e-05), "1e-05"},
      {strfmt::Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {strfmt::Sprintf("%v", -2.5), "-2.5"},
      {strfmt::Sprintf("%v", 0.0), "0"},
      {strfmt::Sprintf("%v", -0.0), "-0"},
      {strfmt::Sprintf("%v", 5e-324), "5e-324"},
      {strfmt::Sprintf("%v", 1.7976931348623157e308), "1.7976931348623157e+308"},
      {strfmt::Sprintf("%v %v %v", kInf, -kInf, std::nan("")), "+Inf -Inf NaN"},
      {strfmt::Sprintf("%+v|% v|%+v|% v", 1.5, 1.5, std::nan(""), kInf), "+1.5| 1.5|+NaN| Inf"},
      {strfmt::Sprintf("%06v|%-6v|%08.3f|% 07.2f", kInf, kInf, -3.14159, 2.5), "  +Inf|+Inf  |-003.142| 002.50"},
      {strfmt::Sprintf("%g|%g|%.3g|%.3g", 1e6, 123456.0, 1234.0, 0.0001234), "1e+06|123456|1.23e+03|0.000123"},
      {strfmt::Sprintf("%e|%.2e|%E|%G|%G", 1234.5678, 0.0, 1.0, 1e-7, kInf),
       "1.234568e+03|0.00e+00|1.000000E+00|1E-07|+Inf"},
      {strfmt::Sprintf("%f|%.0f|%.1f|%F", 1e20, 2.5, 0.05, 99.5), "100000000000000000000.000000|2|0.1|99.500000"},
      {strfmt::Sprintf("%d", 0.5), "%!d(float64=0.5)"},
  };
}

TEST(Strfmt, FloatsFollowGo) {
  for (const auto& c : FloatCases()) EXPECT_EQ(c.got, c.want);
}

// GTK start-up adopts the user's locale; a German one writes "0,5" through printf.
class CommaDecimalLocale {
 public:
  // Takes the first listed locale that really has a decimal comma. If neither these nor the
  // compiled one works, name_ stays null and the test has to skip.
  CommaDecimalLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
      if (Enter(name)) return;
    }
    // None installed: compile one for this process alone.
    dir_ = std::filesystem::temp_directory_path() / ("strfmt-locale-" + std::to_string(getpid()));
    // The process id in the path keeps test processes running side by side out of each other's
    // directory.
    std::filesystem::create_directories(dir_);
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      // Must come before Enter, since the C library consults LOCPATH when a locale is loaded by
      // name.
      setenv("LOCPATH", dir_.c_str(), 1);
      Enter("de_DE.UTF-8");
    }
  }
  // Leaves the comma locale before deleting the files it was loaded from. The directory is removed
  // even when localedef failed, as dir_ is set before the command runs.
  ~CommaDecimalLocale() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    if (!dir_.empty()) {
      unsetenv("LOCPATH");
      std::filesystem::remove_all(dir_);
    }
  }
  const char* name() const { return name_; }

 private:
  // An unknown name makes std::locale throw before the global locale is touched. A locale that
  // loads but has no comma stays global until the next attempt or the destructor replaces it.
  bool Enter(const char* name) {
    try {
      std::locale::global(std::locale(name));  // sets the C locale too
    } catch (const std::runtime_error&) {
      return false;
    }
    if (*std::localeconv()->decimal_point != ',') return false;
    name_ = name;
    return true;
  }
  const char* name_ = nullptr;
  std::filesystem::path dir_;
};

TEST(Strfmt, FloatsIgnoreTheProcessLocale) {
  CommaDecimalLocale locale;
  if (!locale.name()) GTEST_SKIP() << "no locale with a decimal comma is installed and localedef could not make one";
  char printed[16];
  std::snprintf(printed, sizeof printed, "%g", 0.5);
  // Proves that printf itself now writes a comma; without this the rows below could pass under a
  // locale that changes nothing.
  ASSERT_STREQ(printed, "0,5") << "the locale is not in effect";
  for (const auto& c : FloatCases()) EXPECT_EQ(c.got, c.want) << "under " << locale.name();
}

TEST(Strfmt, QuoteEscapesWhatGoDoesNotPrint) {
  // A valid U+FFFD in the input is printed as it is, while undecodable bytes become one `\x`
  // escape each: the truncated \xe2\x80 gives two escapes, not a replacement character.
  const Case cases[] = {
      {strfmt::Quote("plain \"q\" \\ héllo 😀 \xef\xbf\xbd"), "\"plain \\\"q\\\" \\\\ héllo 😀 \xef\xbf\xbd\""},
      {strfmt::Quote("\a\b\f\n\r\t\v\x01\x1f\x7f"), "\"\\a\\b\\f\\n\\r\\t\\v\\x01\\x1f\\x7f\""},
      // Bidi controls that reorder what follows them.
      {strfmt::Quote("a\u202Eb\u202Ac\u2066d\u2069e\u200Ff\u061C"),
       "\"a\\u202eb\\u202ac\\u2066d\\u2069e\\u200ff\\u061c\""},
      // Invisible characters and spaces other than ' '.
      {strfmt::Quote("\u200B\u200C\u200D\u2060\uFEFF\u00AD"), "\"\\u200b\\u200c\\u200d\\u2060\\ufeff\\u00ad\""},
      {strfmt::Quote("\u00A0\u2028\u2029\u3000\u0085"), "\"\\u00a0\\u2028\\u2029\\u3000\\u0085\""},
      // Private use, unassigned, and a tag character beyond the basic plane.
      {strfmt::Quote("\uE000\u0378\U000E0001"), "\"\\ue000\\u0378\\U000e0001\""},
      // Invalid UTF-8 byte by byte: stray, truncated, overlong, surrogate, past U+10FFFF.
      {strfmt::Quote("\xff|\xe2\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80"),
       "\"\\xff|\\xe2\\x80|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80\""},
      {strfmt::Sprintf("reply %q", std::string("ok\u202Egnp.exe")), "reply \"ok\\u202egnp.exe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Strfmt, RuneVerbs) {
  // Values that are no valid code point, here 0x110000, the surrogate 0xD800 and -1, come out as
  // U+FFFD. The expected literal is split before "A" because a hex escape would otherwise swallow
  // that letter as another digit.
  const Case cases[] = {
      {strfmt::Sprintf("%q %q %q %q", int32_t{'x'}, int32_t{'\''}, int32_t{'"'}, int32_t{0x202E}),
       "'x' '\\'' '\"' '\\u202e'"},
      {strfmt::Sprintf("%q %q %q", 0x1F600, 0x110000, 0xD800), "'😀' '\xef\xbf\xbd' '\xef\xbf\xbd'"},
      {strfmt::Sprintf("%c%c%c", 0x263A, int64_t{-1}, 'A'),
       "☺\xef\xbf\xbd"
       "A"},
      {strfmt::Sprintf("%c%02d:%02d", '+', 5, 30), "+05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
