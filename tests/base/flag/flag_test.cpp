/*
 * Checks command-line parsing in the style of Go's flag package: accepted argument forms, exact
 * error lines and the usage text. The fixture struct registers three flags on a set and keeps the
 * pointers it gets back; Parse fills the values behind them and leaves the remaining arguments in
 * Args. Errors and usage go to the stream given to the set, which the tests read as a string. A
 * new fixture is built for each case, so values and output do not carry over.
 */
#include "base/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The set is given the address of out, and the three pointers come from calls on the set. Members
// are initialised in declaration order, so this order has to be kept.
struct Flags {
  std::ostringstream out;
  flag::FlagSet set{"orlith-launcher", &out};
  bool* test = set.Bool("test", false, "Run in test mode");
  int64_t* pid = set.Int("start-pid", 0, "Parent process ID to wait for before updating");
  std::string* exe = set.String("source-exe", "", "Path to the new executable to copy from");

  errors::Result<void> Parse(std::vector<std::string> args) { return set.Parse(args); }
};

TEST(FlagSet, ParsesTheAcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool test;
    int64_t pid;
    std::string exe;
    std::vector<std::string> rest;
  };
  // Integers may have a base prefix: 0x1F is 31 and -010 is octal, so -8. The first = alone splits
  // name from value, so -source-exe=a=b gives a=b. A string flag takes the next argument even if
  // it looks like a flag. Parsing stops at the first positional argument, at a lone - which is
  // kept, or at -- which is dropped.
  const std::vector<Case> cases = {
      {{}, false, 0, "", {}},
      {{"-test"}, true, 0, "", {}},
      {{"--test"}, true, 0, "", {}},
      {{"-test=false"}, false, 0, "", {}},
      {{"-test=T"}, true, 0, "", {}},
      {{"-test", "false"}, true, 0, "", {"false"}},  // a bare bool never takes the next argument
      {{"-start-pid", "42"}, false, 42, "", {}},
      {{"-start-pid=0x1F"}, false, 31, "", {}},
      {{"-start-pid=-010"}, false, -8, "", {}},
      {{"-start-pid=1_000"}, false, 1000, "", {}},
      {{"-source-exe", "/tmp/new launcher", "-test"}, true, 0, "/tmp/new launcher", {}},
      {{"-source-exe=a=b"}, false, 0, "a=b", {}},
      {{"-source-exe", "-test"}, false, 0, "-test", {}},
      {{"-test", "positional", "-start-pid", "3"}, true, 0, "", {"positional", "-start-pid", "3"}},
      {{"--", "-test"}, false, 0, "", {"-test"}},
      {{"-", "-test"}, false, 0, "", {"-", "-test"}},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string label = testing::PrintToString(c.args);
    ASSERT_TRUE(f.Parse(c.args)) << label << ": " << f.out.str();
    EXPECT_EQ(*f.test, c.test) << label;
    EXPECT_EQ(*f.pid, c.pid) << label;
    EXPECT_EQ(*f.exe, c.exe) << label;
    EXPECT_EQ(f.set.Args(), c.rest) << label;
    // A successful parse must write nothing.
    EXPECT_EQ(f.out.str(), "") << label;
  }
}

TEST(FlagSet, MalformedCommandLinesPrintTheParserErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An unknown flag is reported with one dash however it was typed, so --nope=1 becomes -nope,
  // while syntax errors quote the whole argument. A trailing underscore, as in 1_, separates no
  // digits and is a parse error. Twenty nines exceed the int64_t maximum of about 9.2e18, which is
  // reported as a range error instead.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---test"}, "bad flag syntax: ---test"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-start-pid"}, "flag needs an argument: -start-pid"},
      {{"-start-pid", "abc"}, "invalid value \"abc\" for flag -start-pid: parse error"},
      {{"-start-pid=1_"}, "invalid value \"1_\" for flag -start-pid: parse error"},
      {{"-start-pid=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -start-pid: value out of range"},
      {{"-test=maybe"}, "invalid boolean value \"maybe\" for -test: parse error"},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = f.Parse(c.args);
    ASSERT_FALSE(r) << c.line;
    // Help has its own sentinel, so a caller can tell a request for usage from a mistake.
    EXPECT_FALSE(errors::Is(r.error(), flag::ErrHelp()));
    EXPECT_EQ(r.error().Message(), c.line);
    std::string out = f.out.str();
    EXPECT_EQ(out.substr(0, out.find('\n')), c.line);
    EXPECT_NE(out.find("Usage of orlith-launcher:"), std::string::npos) << "the default usage follows the error";
  }
}

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  Flags f;
  // Registered last yet listed first, because the listing is sorted by name. Its non-empty default
  // is shown, while false, 0 and the empty string get no default note.
  f.set.String("launcher-patchline", "release", "The patchline of the launcher being updated");
  auto r = f.Parse({"-h"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), flag::ErrHelp()));
  EXPECT_EQ(f.out.str(),
            "Usage of orlith-launcher:\n"
            "  -launcher-patchline string\n"
            "    \tThe patchline of the launcher being updated (default \"release\")\n"
            "  -source-exe string\n"
            "    \tPath to the new executable to copy from\n"
            "  -start-pid int\n"
            "    \tParent process ID to wait for before updating\n"
            "  -test\n"
            "    \tRun in test mode\n");
}

TEST(FlagSet, ReplacedUsagePrintsNothingButKeepsTheErrorLine) {
  for (const char* arg : {"-help", "-bogus"}) {
    Flags f;
    // Neither argument is a registered flag. -help counts as a request for usage, which the empty
    // function turns into no output, while -bogus still gets its error line.
    f.set.SetUsage([] {});
    auto r = f.Parse({arg});
    ASSERT_FALSE(r);
    EXPECT_EQ(f.out.str(), std::string(arg) == "-help" ? "" : "flag provided but not defined: -bogus\n");
  }
}

}  // namespace
