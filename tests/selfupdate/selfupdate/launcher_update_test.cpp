// The launcher's self-update between two real builds of it, both of branch "stage": the old one,
// run from a copy, finds the next version published by the local services when its page starts,
// downloads, unpacks and test-runs it, and starts it as the update helper; the helper replaces the
// copy and restarts it; the restarted launcher removes the unpacked version and the note.
//
// The services listen on the port compiled into the launchers, and the page needs a window:
// CTest runs this under xvfb-run and dbus-run-session, holding the locks of both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "install/extract/fixtures.h"
#include "processes.h"
#include "support/env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using selfupdatetest::Count;
using selfupdatetest::Read;
using namespace std::chrono_literals;

constexpr const char* kOldLauncher = ORLITH_LAUNCHER_STAGE_OLD;
constexpr const char* kNextLauncher = ORLITH_LAUNCHER_STAGE_NEXT;
constexpr const char* kOldVersion = "2026.01.21-old";
constexpr const char* kNextVersion = "2026.02.01-next";
constexpr const char* kBranch = "stage";
// The non-production base domain compiled into every launcher but a release build.
constexpr int kServicesPort = 18443;

std::string StartLine(const std::string& version) {
  return "msg=\"starting orlith-launcher\" version=" + version + " branch=" + kBranch;
}

// Our children but the services, which their harness ends and collects.
std::vector<pid_t> Children() { return selfupdatetest::Children(ORLITH_DEVSERVICES_EXE); }

class LauncherUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The helper and the restarted launcher are orphaned when their parents end; as their
    // subreaper this test can wait for them and end them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    storage_ = root_ / "data" / "Orlith";
    packageDir_ = storage_ / "install" / kBranch / "package" / "launcher";
    dest_ = root_ / "bin" / "orlith-launcher";
    fs::create_directories(dest_.parent_path());
    fs::copy_file(kOldLauncher, dest_);
    fs::permissions(dest_, fs::perms(0755));
    next_ = Read(kNextLauncher);
    ASSERT_FALSE(next_.empty());
    ASSERT_NE(next_, Read(kOldLauncher));

    // The services publish the next version as the stage launcher for this platform.
    published_ = root_ / "content" / "static" / "launcher" / kBranch;
    fs::create_directories(published_);
    std::ofstream(published_ / "version.txt") << kNextVersion << "\n";
    Publish(next_);

    testsupport::DevServicesOptions opts;
    opts.contentDir = (root_ / "content").string();
    opts.port = kServicesPort;
    // The port may still be held by the services of a test that has just ended.
    auto services = testsupport::DevServicesProcess::Start(opts);
    for (int i = 0; i < 30 && !services; i++) {
      std::this_thread::sleep_for(1s);
      services = testsupport::DevServicesProcess::Start(opts);
    }
    ASSERT_TRUE(services) << services.error().Message();
    services_ = std::move(*services);
  }

  void TearDown() override {
    EndChildren();
    if (HasFailure()) {
      std::cerr << "--- launcher log\n" << Log() << "--- launcher output\n" << Read(root_ / "out.txt");
      if (services_) std::cerr << "--- services log\n" << services_->Log();
    }
  }

  // The stage launcher archive for this platform, with `launcher` as its executable.
  void Publish(const std::string& launcher) {
    fixtures::WriteTarGz((published_ / "linux-amd64.tar.gz").string(), {{"orlith-launcher", launcher, 0755}});
  }

  // The launcher at `exe` with the services' CA and a data home of its own; its output (and
  // that of the processes it starts) goes to out.txt.
  pid_t Start(const fs::path& exe) {
    testsupport::ScopedEnv ca("ORLITH_LAUNCHER_CA_BUNDLE", services_->CaFile());
    testsupport::ScopedEnv data("XDG_DATA_HOME", (root_ / "data").string());
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").string());
    testsupport::ScopedEnv cache("XDG_CACHE_HOME", (root_ / "cache").string());
    testsupport::ScopedEnv debug("ORLITH_LAUNCHER_DEBUG_LOGGING", "1");
    return selfupdatetest::Spawn({exe.string()}, environ, root_ / "out.txt");
  }

  // Collects the children that have ended; their exit statuses by process id.
  void Reap() {
    for (pid_t pid : Children()) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) continue;
      ended_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  // Polls `done` (reaping meanwhile) until it holds or `timeout` passes.
  template <typename F>
  bool WaitFor(F done, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Reap();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The running children whose executable is `exe`.
  std::vector<pid_t> Running(const fs::path& exe) {
    std::vector<pid_t> out;
    for (pid_t pid : Children()) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) out.push_back(pid);
    }
    return out;
  }

  // Ends what is still running (the restarted launcher, web processes the old one left) and
  // collects it.
  void EndChildren() {
    for (int sig : {SIGTERM, SIGKILL}) {
      for (pid_t pid : Children()) ::kill(pid, sig);
      if (WaitFor([] { return Children().empty(); }, 10s)) return;
    }
  }

  std::string Log() const { return Read(storage_ / "orlith-launcher.log"); }
  bool NoteExists() const {
    return fs::exists(storage_ / "self_update.dat") || fs::exists(storage_ / "self_update.json");
  }

  testsupport::TempDir tmp_{"launcher-update-test"};
  const fs::path root_ = tmp_.Path();
  fs::path storage_, packageDir_, dest_, published_;
  std::string next_;
  std::unique_ptr<testsupport::DevServicesProcess> services_;
  std::map<pid_t, int> ended_;
};

TEST_F(LauncherUpdate, OldStageLauncherUpdatesToTheNextAndTheRestartCleansUp) {
  pid_t old = Start(dest_);
  ASSERT_TRUE(WaitFor([&] { return ended_.contains(old); }, 60s)) << "the old launcher did not hand over";
  EXPECT_EQ(ended_[old], 0);

  // The restarted launcher is the next version at the old one's path, running its window.
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "msg=\"app initialized\"") == 2; }, 60s)) << "no restart";
  EXPECT_EQ(Running(dest_).size(), 1u);
  EXPECT_EQ(Read(dest_), next_);
  EXPECT_EQ(fs::status(dest_).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(packageDir_));
  EXPECT_FALSE(NoteExists());
  EXPECT_FALSE(fs::exists(dest_.string() + ".new"));

  // Who did what, in order: each build names itself when it starts.
  const std::string log = Log();
  const std::string source = (packageDir_ / kNextVersion / "orlith-launcher").string();
  const std::vector<std::string> order = {
      StartLine(kOldVersion),
      "msg=\"extracting archive\"",
      StartLine(kNextVersion),  // its -test run
      "msg=\"spawning update helper process\" bin=" + source,
      StartLine(kNextVersion),  // the helper
      "msg=\"performing update\" source=" + source + " target=" + dest_.string(),
      "msg=\"waiting for parent process to exit\" pid=" + std::to_string(old),
      "msg=\"binary copy verified\" size=" + std::to_string(next_.size()),
      "msg=\"launching updated process\" path=" + dest_.string(),
      StartLine(kNextVersion),  // the restart
      "msg=\"cleaning up old launcher\" dir=" + packageDir_.string(),
  };
  size_t at = 0;
  for (const auto& line : order) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line;
    at += line.size();
  }
  EXPECT_EQ(Count(log, StartLine(kOldVersion)), 1u);
  EXPECT_EQ(Count(log, StartLine(kNextVersion)), 3u);
  EXPECT_EQ(Count(log, "msg=\"performing update\""), 1u);

  // The restarted launcher finds itself current: its page goes on to the account.
  const size_t restarted = log.rfind(StartLine(kNextVersion));
  EXPECT_TRUE(WaitFor(
      [&] { return Log().find("msg=\"requested user account refresh\"", restarted) != std::string::npos; }, 60s));
  EXPECT_EQ(Count(Log(), "msg=\"marking as updating\""), 1u);
  EXPECT_EQ(Count(Log(), "level=ERROR"), 0u);

  // The services saw each launcher ask for its branch's manifest, and one download after the
  // question of its size (the check for room).
  auto requests = services_->Admin("GET", "/requests");
  ASSERT_TRUE(requests) << requests.error().Message();
  std::vector<std::string> seen;
  for (const auto& r : (*requests)["requests"]) {
    const std::string path = r.value("path", "");
    if (!path.starts_with("/version/") && !path.starts_with("/static/")) continue;
    // Manifest requests name the asking launcher.
    std::string who = path.starts_with("/version/") ? " from " + r.value("launcher_version", "") : "";
    seen.push_back(r.value("method", "") + " " + r.value("host", "") + path + " " +
                   std::to_string(r.value("status", 0)) + who);
  }
  const std::string host = "launcher.localhost";
  const std::vector<std::string> want = {
      "GET " + host + "/version/stage/launcher.json 200 from " + kOldVersion,
      "HEAD " + host + "/static/launcher/stage/linux-amd64.tar.gz 200",
      "GET " + host + "/static/launcher/stage/linux-amd64.tar.gz 200",
      "GET " + host + "/version/stage/launcher.json 200 from " + kNextVersion,
  };
  EXPECT_EQ(seen, want);
}

// Failures before the hand-over leave the old launcher running at its path, usable, without the
// unpacked version or the download. (The package's own failure table is tests/install/pkg/launcher_test.)
TEST_F(LauncherUpdate, FailedUpdateLeavesTheOldLauncherRunning) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> logged;  // lines that show how it failed, in order
  };
  const std::vector<Case> cases = {
      // The check fails: the page says so and goes on to the account.
      {"manifest answered 500",
       [&] {
         auto fault =
             services_->AddFault({{"host", "launcher"}, {"path", "/version/stage/launcher.json"}, {"status", 500}});
         ASSERT_TRUE(fault) << fault.error().Message();
       },
       {"msg=\"failed to check for freestanding launcher update\"", "msg=\"emitting event\" name=notify args=",
        "launcher_update.check_failed", "msg=\"requested user account refresh\""}},
      // The new launcher fails its test run: the update ends with that error.
      {"new launcher fails its test run",
       [&] { Publish("#!/bin/sh\nexit 2\n"); },
       {"msg=\"error applying updates\"", ": orlith-launcher binary is not functional\""}},
  };
  const std::string old = Read(kOldLauncher);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    pid_t pid = Start(dest_);
    EXPECT_TRUE(WaitFor(
        [&] {
          size_t at = 0;
          const std::string log = Log();
          for (const auto& line : c.logged) {
            if ((at = log.find(line, at)) == std::string::npos) return false;
          }
          return true;
        },
        60s));
    EXPECT_FALSE(ended_.contains(pid));
    EXPECT_EQ(Running(dest_), std::vector<pid_t>{pid});
    EXPECT_EQ(Read(dest_), old);
    EXPECT_FALSE(fs::exists(packageDir_ / kNextVersion));
    EXPECT_TRUE(!fs::exists(storage_ / "downloads") || fs::is_empty(storage_ / "downloads"));
    EXPECT_EQ(Count(Log(), "msg=\"spawning update helper process\""), 0u);

    EndChildren();
    ASSERT_TRUE(services_->ClearFaults());
    fs::remove_all(root_ / "data");
  }
}

}  // namespace
