// An in-place update killed at any moment before Commit leaves the installed tree as it
// was: the overlay bowl writes only to its stage folder until then.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "harness.h"
#include "patchbuilder.h"
#include "tree.h"

namespace fs = std::filesystem;
using namespace patchtest;

namespace {

TEST(CrashConsistency, KilledBeforeCommitLeavesTheOldTreeUntouched) {
  TempDir tmp;
  Tree o, n;
  for (int i = 0; i < 4; ++i) {
    std::string data = RandomBytes(2 << 20, 100 + i);
    o.files["data/f" + std::to_string(i)] = data;
    for (size_t at = 1000; at < data.size(); at += 300000) data.replace(at, 8, "CHANGED!");
    n.files["data/f" + std::to_string(i)] = data;
  }
  o.files["moved"] = RandomBytes(1 << 20, 200);
  n.files["elsewhere/moved"] = o.files["moved"];
  o.files["gone"] = "bye";
  n.files["new"] = RandomBytes(2 << 20, 300);
  const std::string old_dir = tmp / "old", new_dir = tmp / "new";
  WriteTree(old_dir, o);
  WriteTree(new_dir, n);
  DiffOptions opts;
  opts.max_data_op = 4096;
  auto patch = DiffDirsToString(old_dir, new_dir, opts);
  ASSERT_TRUE(patch) << patch.error().Message();
  const Tree before = ReadTree(old_dir);

  // A child process applies the patch up to (not including) Commit.
  auto start = [&](const std::string& stage) {
    pid_t pid = fork();
    if (pid == 0) {
      auto res = RunOnce(*patch, Target{BowlKind::Overlay, old_dir, "", stage}, nullptr, nullptr, nullptr, false);
      std::_Exit(res ? 0 : 1);
    }
    return pid;
  };

  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = start(tmp / "stage-full");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(DiffTrees(before, ReadTree(old_dir)), "");

  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> when(0, full);
  int killed_midway = 0;
  // The apply takes a few milliseconds and its speed varies with the machine's load, so keep
  // drawing kill points until enough of them have landed before the child finished.
  for (int round = 0; round < 80 && killed_midway < 20; ++round) {
    SCOPED_TRACE(round);
    std::string stage = tmp / ("stage-" + std::to_string(round));
    pid = start(stage);
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed_midway;
    ASSERT_EQ(DiffTrees(before, ReadTree(old_dir)), "");
    fs::remove_all(stage);
  }
  EXPECT_GE(killed_midway, 10);

  // And the same patch, run to the end and committed, gives the new tree.
  ASSERT_TRUE(Apply(*patch, Target{BowlKind::Overlay, old_dir, "", tmp / "stage-last"}));
  EXPECT_EQ(DiffTrees(ReadTree(new_dir), ReadTree(old_dir)), "");
}

}  // namespace
