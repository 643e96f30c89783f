/*
 * Starts real child programs and checks their environment, their clean-up and the errors for
 * programs that cannot be found. Start returns without waiting for the child, so the tests watch
 * for a file or a /proc entry for up to about five seconds. The runner passed to Start looks after
 * the child until it is closed.
 */
#include "system/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/env.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Process, StartedProgramsGetTheUsersEnvironmentNotOurOwnSettings) {
  testsupport::TempDir tmp("ioutil-process");
  fs::path dir = tmp.Path();
  unsetenv("ORLITH_TEST_OWN");
  setenv("ORLITH_TEST_USER", "mine", 1);
  // Both variables get the same default, but only the one the user left unset takes it. That one
  // must then be missing from the child's environment.
  process::SetOwnDefault("ORLITH_TEST_OWN", "ours");
  process::SetOwnDefault("ORLITH_TEST_USER", "ours");
  EXPECT_STREQ(std::getenv("ORLITH_TEST_OWN"), "ours") << "this process uses its setting";
  EXPECT_STREQ(std::getenv("ORLITH_TEST_USER"), "mine") << "the user's own setting stands";

  tasks::Runner runner;
  fs::path out = dir / "env";
  // The output goes to a temporary name and is renamed when complete, so the loop below cannot see
  // a half-written file.
  auto pid = process::Start(
      {"sh", "-c", "env > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'"}, runner);
  ASSERT_TRUE(pid) << pid.error().Message();
  for (int i = 0; i < 500 && !fs::exists(out); i++) std::this_thread::sleep_for(10ms);
  // The added newline lets the searches match a whole name even when it is the first variable
  // listed.
  std::string env = "\n" + Read(out);
  EXPECT_NE(env.find("\nORLITH_TEST_USER=mine\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nORLITH_TEST_OWN="), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos);
  runner.Close();
}

TEST(Process, ChildrenAreReapedAndClosingTheRunnerDoesNotWaitForThem) {
  tasks::Runner runner;
  auto quick = process::Start({"true"}, runner);
  ASSERT_TRUE(quick) << quick.error().Message();
  // A child nobody waits for stays in /proc as a zombie.
  fs::path proc = "/proc/" + std::to_string(*quick);
  // The entry disappears only when the exited child has been waited for, which shows that the
  // runner did so.
  for (int i = 0; i < 500 && fs::exists(proc); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc)) << "not reaped";

  auto slow = process::Start({"sleep", "30"}, runner);
  ASSERT_TRUE(slow) << slow.error().Message();
  runner.Close();  // returns although the child runs on
  EXPECT_EQ(runner.Threads(), 0u);
  // Signal 0 delivers nothing and only checks that the process exists. With the runner closed, the
  // test has to end and reap the child itself.
  EXPECT_EQ(::kill(*slow, 0), 0) << "the child itself is left alone";
  ::kill(*slow, SIGKILL);
  ::waitpid(*slow, nullptr, 0);

  auto missing = process::Start({"no-such-program-orlith"}, runner);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-program-orlith\": executable file not found in $PATH");
}

TEST(Process, OpenDirectoryStartsTheDesktopOpener) {
  testsupport::TempDir tmp("ioutil-process");
  const fs::path dir = tmp.Path();
  const std::string opened = (dir / "opened").string();
  fs::create_directories(dir / "bin");
  // The script calls mv by its full path because PATH will name only the test's own bin directory.
  // It prints a bar after each argument, so the space in "some dir" shows whether the path arrived
  // as one.
  std::ofstream(dir / "bin/xdg-open") << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + opened + ".tmp\"\n/bin/mv \"" +
                                             opened + ".tmp\" \"" + opened + "\"\n";
  fs::permissions(dir / "bin/xdg-open", fs::perms(0755));
  {
    testsupport::ScopedEnv path("PATH", (dir / "bin").string());
    ASSERT_TRUE(process::OpenDirectory((dir / "some dir").string()));
  }
  for (int i = 0; i < 500 && !fs::exists(opened); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Read(opened), (dir / "some dir").string() + "|");

  // This directory was never created, so the search through PATH finds no opener.
  testsupport::ScopedEnv path("PATH", (dir / "empty").string());
  auto r = process::OpenDirectory(dir.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
