/*
 * Checks two text helpers: Mask, which replaces the values it is given as well as text recognised
 * by its shape, and LastLines, which reads the end of a file. The mask cases share one list of
 * known values, so each row also runs against values meant for another. The LastLines checks
 * rewrite one file between calls.
 */
#include "app/app/diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/env.h"

namespace {

namespace fs = std::filesystem;

TEST(DiagnosticsMask, SecretsAndIdentifiersAreMaskedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The last two rows guard against masking too much: exit_code keeps its value although a "code"
  // parameter loses it, and a word of 33 letters stays while a mixed run of 26 characters goes.
  const Case cases[] = {
      {"known value, every time", "user Aster signed in; Aster plays", "user *** signed in; *** plays"},
      {"longer known value first", "token abcd1234abcd", "token ***"},
      {"e-mail", "mail player.one+x@mail.example.org now", "mail <email> now"},
      {"uuid", "uuid=1b4e28ba-2fa1-11d2-883f-0016d3cca427 ok", "uuid=<uuid> ok"},
      {"bearer", "header Bearer abc.def", "header Bearer ***"},
      {"jwt", "id eyJhbGciOi.eyJzdWIiOi.sig_part", "id ***"},
      {"keyed, quoted", R"(msg="x" access_token="a b c" next=1)", R"(msg="x" access_token=*** next=1)"},
      {"json", R"({"refresh_token": "r1", "version": "1.0.0"})", R"({"refresh_token": ***, "version": "1.0.0"})"},
      {"url parameters", "GET /cb?code=ac_x1&state=s2&port=5", "GET /cb?code=***&state=***&port=5"},
      {"command-line option", "--session-token st_abc --uuid", "--session-token *** --uuid"},
      {"long random run", "sig Zx81kP0aLmQ7rT2vW9yB3nC5dF", "sig ***"},
      {"nothing to mask", "exited exit_code=-1 game_version=1.0.0 binary=/opt/game/Client/OrlithClient",
       "exited exit_code=-1 game_version=1.0.0 binary=/opt/game/Client/OrlithClient"},
      {"long word without digits", "extraordinarilylongidentifiername", "extraordinarilylongidentifiername"},
  };
  // "abcd" and "abc" also occur inside "abcd1234abcd"; replacing "abc" first would leave
  // "***d1234***d". "abc" is part of the bearer and session tokens too, whose remainders must not
  // stay visible.
  const std::vector<std::string> known = {"Aster", "abcd1234abcd", "abcd", "abc"};
  for (const auto& c : cases) EXPECT_EQ(diagnostics::Mask(c.in, known), c.out) << c.name;
}

TEST(DiagnosticsLastLines, TheEndOfTheFileWholeLinesOnly) {
  std::string dir = testsupport::DataHome("diagnostics-test");
  fs::create_directories(dir);
  std::string path = dir + "/log";
  // Replaces the whole file; the temporary stream closes at the end of the statement, before the
  // next read.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; };

  write("a\nb\nc\n");
  EXPECT_EQ(diagnostics::LastLines(path, 2), "b\nc\n");
  EXPECT_EQ(diagnostics::LastLines(path, 10), "a\nb\nc\n");
  write("a\nb\nno newline");
  // A last line without a newline counts as a line and gets one in the result.
  EXPECT_EQ(diagnostics::LastLines(path, 2), "b\nno newline\n");
  EXPECT_EQ(diagnostics::LastLines(dir + "/missing", 5), "");

  // A file larger than the window read from its end: no cut line at the top.
  std::string big;
  // Lines from 1000 on take 111 bytes, which makes about 554,000 bytes in all.
  for (int i = 0; i < 5000; i++) big += "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  write(big);
  std::string tail = diagnostics::LastLines(path, 3);
  EXPECT_EQ(tail, "line 4997 " + std::string(100, 'x') + "\nline 4998 " + std::string(100, 'x') + "\nline 4999 " +
                      std::string(100, 'x') + "\n");
  std::string many = diagnostics::LastLines(path, 200);
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 200);
  EXPECT_TRUE(many.starts_with("line 4800 "));
}

}  // namespace
