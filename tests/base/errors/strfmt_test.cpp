/*
 * Checks printf-style formatting that follows the verbs of Go's fmt package, through a table of
 * got and want pairs. The Sprintf calls run while the table is built, so the loop just compares
 * strings.
 */
#include "base/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Offers nothing but a String method, so %s has to call it to print the value.
struct Named {
  std::string String() const { return "linux-amd64"; }
};

TEST(Strfmt, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<uint8_t> bytes = {0xde, 0xad};
  std::optional<std::string> none;
  // Argument mistakes are part of the expected output: a missing, mismatched or surplus argument
  // leaves a %! marker in the text.
  const Case cases[] = {
      {strfmt::Sprintf("HTTP status: %d (body: %q)", 404, std::string("not \"found\"\n")),
       "HTTP status: 404 (body: \"not \\\"found\\\"\\n\")"},
      {strfmt::Sprintf("%q", std::string("\x01tab\t\xff")), "\"\\x01tab\\t\\xff\""},
      {strfmt::Sprintf("%q", std::string("héllo")), "\"héllo\""},
      {strfmt::Sprintf("%x %X %x", 255, 255, bytes), "ff FF dead"},
      {strfmt::Sprintf("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {strfmt::Sprintf("%s", Named{}), "linux-amd64"},
      {strfmt::Sprintf("%v", none), "<nil>"},
      {strfmt::Sprintf("build-%d", int64_t{42}), "build-42"},
      {strfmt::Sprintf("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042"},
      {strfmt::Sprintf("%.2f%%", 99.5), "99.50%"},
      {strfmt::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {strfmt::Sprintf("%d", "x"), "%!d(string=x)"},
      {strfmt::Sprintf("a", 1), "a%!(EXTRA 1)"},
      {strfmt::Sprintf("%v", 0.1), "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
