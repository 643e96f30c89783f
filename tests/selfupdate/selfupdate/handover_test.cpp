// The hand-over between real launcher processes. The "old" launcher at the destination is the
// built launcher with bytes appended (it still runs, and its size tells it apart); the "new"
// one is the built launcher unpacked under the launcher's package directory, started as the
// helper the way the old launcher starts it. The restarted launcher has no display, so it
// stops at the window after its start-up clean-up, which is what these tests look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"

namespace {

namespace fs = std::filesystem;
using selfupdatetest::Children;
using selfupdatetest::Count;
using selfupdatetest::Read;
using namespace std::chrono_literals;

constexpr const char* kLauncher = ORLITH_LAUNCHER;
constexpr const char* kBranch = "release";
constexpr const char* kNewVersion = "2026.02.01-next";
// Appended to the old launcher: it still runs, and its size differs from the new one's.
constexpr size_t kOldPadding = 4096;

// The exit status, or nullopt when `pid` is still running after `timeout`.
std::optional<int> Wait(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

class Handover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A restarted launcher is a grandchild; without this it would go to init and could not be
    // waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "handover-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_ = root_ / "data";
    storage_ = data_ / "Orlith";
    packageDir_ = storage_ / "install" / kBranch / "package" / "launcher";
    source_ = packageDir_ / kNewVersion / "orlith-launcher";
    dest_ = root_ / "bin" / "orlith-launcher";
    fs::create_directories(source_.parent_path());
    fs::create_directories(dest_.parent_path());
    fs::copy_file(kLauncher, source_);
    fs::permissions(source_, fs::perms(0755));
    newSize_ = fs::file_size(source_);
    ResetDestination();
  }

  void TearDown() override {
    for (pid_t pid : Children()) {
      ADD_FAILURE() << "process " << pid << " still running";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  // The old launcher at the destination, replaced by unlinking so that no running copy is
  // written to.
  void ResetDestination() {
    fs::remove(dest_);
    fs::copy_file(kLauncher, dest_);
    std::ofstream(dest_, std::ios::binary | std::ios::app) << std::string(kOldPadding, 'o');
    fs::permissions(dest_, fs::perms(0755));
    oldSize_ = fs::file_size(dest_);
  }

  // Starts `argv` with a small clean environment and no display, output appended to out.txt.
  pid_t Start(std::vector<std::string> argv) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "XDG_DATA_HOME=" + data_.string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return selfupdatetest::Spawn(std::move(argv), envp.data(), root_ / "out.txt");
  }

  // The helper as the old launcher starts it, less what a case leaves out.
  pid_t StartHelper(std::vector<std::string> flags) {
    flags.insert(flags.begin(), source_.string());
    return Start(flags);
  }

  // Waits for every child, the restarted launchers among them; their exit statuses.
  std::vector<int> ReapAll(std::chrono::milliseconds timeout = 30s) {
    std::vector<int> statuses;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A helper killed just after it forked leaves its child to us only once it is gone itself,
    // so look again until no child is left.
    for (auto kids = Children(); !kids.empty() && std::chrono::steady_clock::now() < deadline; kids = Children()) {
      for (pid_t pid : kids) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (auto st = Wait(pid, std::max(left, 0ms))) statuses.push_back(*st);
      }
    }
    return statuses;
  }

  bool RunsWithTestFlag(const fs::path& exe) {
    pid_t pid = Start({exe.string(), "-test"});
    return Wait(pid, 30s) == 0;
  }

  std::string Log() const { return Read(storage_ / "orlith-launcher.log"); }
  std::string Output() const { return Read(root_ / "out.txt"); }
  bool NoteExists() const {
    return fs::exists(storage_ / "self_update.dat") || fs::exists(storage_ / "self_update.json");
  }

  fs::path root_, data_, storage_, packageDir_, source_, dest_;
  uintmax_t oldSize_ = 0, newSize_ = 0;
};

TEST_F(Handover, NewLauncherWaitsReplacesRestartsAndTheRestartCleansUp) {
  pid_t parent = Start({"sleep", "60"});
  pid_t helper = StartHelper({"-start-pid", std::to_string(parent), "-source-exe", source_.string(), "-dest-exe",
                              dest_.string(), "-launcher-patchline", kBranch, "-launcher-version", kNewVersion});

  // While the old launcher runs, the helper only waits.
  for (int i = 0; i < 1000 && Count(Log(), "msg=\"waiting for parent process to exit\"") == 0; i++) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Wait(helper, 0ms), std::nullopt) << Output();
  EXPECT_EQ(fs::file_size(dest_), oldSize_);

  ::kill(parent, SIGKILL);
  ASSERT_EQ(Wait(parent, 10s), 128 + SIGKILL);
  ASSERT_EQ(Wait(helper, 30s), 0) << Output();
  EXPECT_EQ(fs::file_size(dest_), newSize_);
  EXPECT_EQ(fs::status(dest_).permissions(), fs::perms(0755));

  // The restarted launcher: start-up clean-up, then no display for its window.
  EXPECT_EQ(ReapAll(), std::vector<int>{1});
  const std::string log = Log();
  EXPECT_NE(Output().find("error initializing application: unable to initialize GTK: cannot open display"),
            std::string::npos)
      << Output();
  const std::vector<std::string> order = {
      "msg=\"performing update\" source=" + source_.string() + " target=" + dest_.string(),
      "msg=\"waiting for parent process to exit\" pid=" + std::to_string(parent),
      "msg=\"parent process has exited\" pid=" + std::to_string(parent),
      "msg=\"updating binary\"",
      "msg=\"binary copy verified\" size=" + std::to_string(newSize_),
      "msg=\"launching updated process\" path=" + dest_.string(),
      "msg=\"starting orlith-launcher\"",
      "msg=\"cleaning up old launcher\" dir=" + packageDir_.string(),
  };
  size_t at = 0;
  for (const auto& line : order) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
  }
  EXPECT_EQ(Count(log, "msg=\"parent process has exited\""), 1u);
  EXPECT_EQ(Count(log, "msg=\"performing update\""), 1u);  // the restarted one is no helper
  EXPECT_EQ(Count(log, "failed to write self-update note file"), 0u) << log;
  EXPECT_FALSE(fs::exists(packageDir_));
  EXPECT_FALSE(NoteExists());
  EXPECT_FALSE(fs::exists(dest_.string() + ".new"));
  EXPECT_TRUE(RunsWithTestFlag(dest_));
}

TEST_F(Handover, EndedParentIsNotWaitedForAndNoBranchMeansNoCleanUp) {
  pid_t gone = Start({"true"});
  ASSERT_EQ(Wait(gone, 10s), 0);
  pid_t helper =
      StartHelper({"-start-pid", std::to_string(gone), "-source-exe", source_.string(), "-dest-exe", dest_.string()});
  ASSERT_EQ(Wait(helper, 30s), 0) << Output();
  EXPECT_EQ(ReapAll(), std::vector<int>{1});

  const std::string log = Log();
  EXPECT_EQ(Count(log, "msg=\"parent process has exited\" pid=" + std::to_string(gone)), 1u);
  EXPECT_EQ(Count(log, "timed out waiting"), 0u);
  EXPECT_EQ(fs::file_size(dest_), newSize_);
  EXPECT_EQ(Count(log, "cleaning up old launcher"), 0u);
  EXPECT_TRUE(fs::exists(source_));
  EXPECT_FALSE(NoteExists());
}

TEST_F(Handover, FailedHandOverEndsTheHelperAndKeepsTheOldLauncher) {
  struct Case {
    std::string name;
    std::string sourceExe;
    std::string fatal;  // the beginning of the helper's last line, after the date
  };
  const std::vector<Case> cases = {
      {"missing source", (root_ / "missing").string(),
       "error performing self-update: error reading source binary: open " + (root_ / "missing").string() +
           ": no such file or directory"},
      {"copy of another size", "/proc/self/status",
       "error performing self-update: binary copy verification failed: size mismatch (source=0, dest="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "out.txt");
    pid_t helper =
        StartHelper({"-source-exe", c.sourceExe, "-dest-exe", dest_.string(), "-launcher-patchline", kBranch});
    ASSERT_EQ(Wait(helper, 30s), 1) << Output();
    EXPECT_NE(Output().find(c.fatal), std::string::npos) << Output();
    EXPECT_TRUE(ReapAll().empty());  // nothing was started
    EXPECT_EQ(fs::file_size(dest_), oldSize_);
    EXPECT_FALSE(fs::exists(dest_.string() + ".new"));
    EXPECT_FALSE(NoteExists());
    EXPECT_TRUE(fs::exists(source_));
    EXPECT_TRUE(RunsWithTestFlag(dest_));
  }
}

// A helper killed while the copy is under way (where deleting the old file first would have
// left nothing) leaves the old launcher, and its next start removes the partial copy.
TEST_F(Handover, HelperKilledDuringTheCopyLeavesTheOldLauncher) {
  const fs::path staging = dest_.string() + ".new";
  bool caught = false;
  for (int attempt = 0; attempt < 10 && !caught; attempt++) {
    ResetDestination();
    pid_t helper = StartHelper({"-source-exe", source_.string(), "-dest-exe", dest_.string()});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(staging) && std::chrono::steady_clock::now() < deadline && !Wait(helper, 0ms)) {
      std::this_thread::sleep_for(100us);
    }
    ::kill(helper, SIGKILL);
    ReapAll();
    caught = fs::exists(staging);
  }
  ASSERT_TRUE(caught) << "never stopped the helper during its copy";
  EXPECT_EQ(fs::file_size(dest_), oldSize_);
  EXPECT_TRUE(RunsWithTestFlag(dest_));

  pid_t next = Start({dest_.string()});
  EXPECT_EQ(Wait(next, 30s), 1);  // no display
  EXPECT_FALSE(fs::exists(staging));
}

// Killed at any moment, the helper leaves a complete launcher, old or new, that runs.
TEST_F(Handover, HelperKilledAtAnyPointLeavesARunnableLauncher) {
  // How long one undisturbed hand-over takes here (the faster of two), to spread the kills
  // over it: one at a random moment of each twelfth of its second half and a little beyond
  // (the first half is the process starting; the rename comes near the end).
  auto whole = std::chrono::microseconds::max();
  for (int i = 0; i < 2; i++) {
    ResetDestination();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Wait(StartHelper({"-source-exe", source_.string(), "-dest-exe", dest_.string()}), 30s), 0) << Output();
    whole = std::min(whole,
                     std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    ReapAll();
  }

  constexpr int kKills = 12;
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> within(0, 1);
  int old = 0, replaced = 0;
  for (int i = 0; i < kKills; i++) {
    ResetDestination();
    auto delay =
        std::chrono::microseconds(static_cast<int64_t>(whole.count() * (0.5 + 0.6 * (i + within(rng)) / kKills)));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    pid_t helper = StartHelper({"-source-exe", source_.string(), "-dest-exe", dest_.string()});
    std::this_thread::sleep_for(delay);
    ::kill(helper, SIGKILL);
    ReapAll();
    auto size = fs::file_size(dest_);
    EXPECT_TRUE(size == oldSize_ || size == newSize_) << size;
    (size == oldSize_ ? old : replaced)++;
    EXPECT_TRUE(RunsWithTestFlag(dest_));
  }
  std::cout << "hand-over " << whole.count() << " us; killed with the old launcher in place " << old
            << " times, with the new one " << replaced << "\n";
}

}  // namespace
