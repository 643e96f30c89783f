// Starting helper programs without waiting for them.
#include "system/fork/fork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls up to 500 times, 10 ms apart, so about five seconds at most. Text counts only once it
// holds "done", which keeps a half-written file from being compared; a timeout gives an empty
// string.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; i++) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("done") != std::string::npos) return text;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST(Fork, RunsTheProgramWithItsArgumentsWithoutWaiting) {
  testsupport::TempDir tmp("fork-test");
  fs::path dir = tmp.Path();
  std::string script = (dir / "helper.sh").string(), out = (dir / "out.txt").string();
  // The one-second sleep makes waiting measurable: a call that waited would overrun the 500 ms
  // allowed below. printf repeats its format for each argument, so "two words" stays between two
  // bars only if it was passed unsplit.
  std::ofstream(script) << "#!/bin/sh\nsleep 1\nprintf '%s|' \"$0\" \"$@\" > " + out + "\necho done >> " + out + "\n";
  fs::permissions(script, fs::perms::owner_all);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(forking::RunElevated(script, {"-start-pid", "42", "two words"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "waited for the program";
  EXPECT_EQ(WaitForFile(out), script + "|-start-pid|42|two words|done\n");

  // The old output already ends in "done" and would satisfy WaitForFile before the second run has
  // written anything.
  fs::remove(out);
  ASSERT_TRUE(forking::RunAsUser(script));
  EXPECT_EQ(WaitForFile(out), script + "|done\n");
}

TEST(Fork, OnlyAStartFailureIsAnError) {
  EXPECT_FALSE(forking::RunElevated("/nonexistent/helper", {}));
  EXPECT_TRUE(forking::RunAsUser("/bin/false"));  // its exit status is nobody's business
  EXPECT_EQ(forking::IsElevated(), ::geteuid() == 0);
}

}  // namespace
