/*
 * Checks alert::ShowAlert against fake dialog tools, without showing a window. Each test writes
 * shell scripts into a private directory, points PATH at it and calls ShowAlert; the scripts
 * append their name and arguments to one shared file, which the test compares with the expected
 * order and options. Tool must therefore run before ShowAlert, and Recorded after it.
 */
#include "system/alert/alert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of stand-in dialog tools that record their arguments (one per line, then a
// "--" line) in calls.txt and exit with the status they were made with.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; leftovers under a
    // reused id are removed first.
    dir_ = fs::temp_directory_path() / ("alert-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Tool(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The call is logged before `body` runs, so a tool that fails or hangs is still recorded. The
    // temporary stream closes the file at the end of this statement, before the script is made
    // executable.
    std::ofstream(p) << "#!/bin/sh\necho " << name << " >> '" << Calls().string()
                     << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << Calls().string()
                     << "'; done\necho -- >> '" << Calls().string() << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms(0755));
  }
  fs::path Calls() const { return dir_ / "calls.txt"; }
  std::string Recorded() const {
    std::ifstream in(Calls());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Only the stand-ins (and /bin for their shell) are found.
  std::string Path() const { return dir_.string() + ":/bin:/usr/bin/nonexistent"; }

  fs::path dir_;
};

TEST_F(Tools, TriesInOrderUntilOneSucceeds) {
  Tool("zenity", "exit 1");
  Tool("kdialog", "exit 0");
  Tool("xmessage", "exit 0");
  testsupport::ScopedEnv path("PATH", Path());
  EXPECT_TRUE(alert::ShowAlert("Orlith Launcher", "clock is off\n\nfix it", alert::kError));
  EXPECT_EQ(Recorded(),
            "zenity\n--error\n--title=Orlith Launcher\n--text=clock is off\n\nfix it\n--width=400\n--\n"
            "kdialog\n--error\nclock is off\n\nfix it\n--title\nOrlith Launcher\n--\n")
      << "arguments are passed one by one, never through a shell; xmessage is not needed";
}

TEST_F(Tools, KindPicksTheToolsOptionAndXmessageHasNoTitle) {
  struct Case {
    int kind;
    const char* zenity;
    const char* kdialog;
  };
  // Kind 7 stands for an unknown value, which is expected to be shown as information.
  for (auto c : {Case{alert::kWarning, "--warning", "--sorry"}, Case{alert::kInfo, "--info", "--msgbox"},
                 Case{7, "--info", "--msgbox"}}) {
    // All cases share one directory, so the previous case's calls must go first.
    fs::remove(Calls());
    Tool("zenity", "exit 1");
    Tool("kdialog", "exit 5");
    Tool("xmessage", "exit 0");
    testsupport::ScopedEnv path("PATH", Path());
    EXPECT_TRUE(alert::ShowAlert("T", "x", c.kind));
    EXPECT_EQ(Recorded(), std::string("zenity\n") + c.zenity + "\n--title=T\n--text=x\n--width=400\n--\nkdialog\n" +
                              c.kdialog + "\nx\n--title\nT\n--\nxmessage\n-center\nx\n--\n");
  }
}

TEST_F(Tools, NoToolInstalled) {
  testsupport::ScopedEnv path("PATH", dir_.string());
  EXPECT_FALSE(alert::ShowAlert("T", "x", alert::kError));
}

TEST_F(Tools, AnEndedContextClosesTheOpenBox) {
  // exec turns the shell itself into sleep, so ending the tool's process leaves no separate sleep
  // behind.
  Tool("zenity", "exec sleep 30");
  Tool("kdialog", "exit 0");
  testsupport::ScopedEnv path("PATH", Path());
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(alert::ShowAlert("T", "x", alert::kError, c));
  // Far below the 30 seconds of sleep, so only a box closed by the cancel can pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.join();
  // kdialog would have succeeded, so its absence shows that the cancel also stops the fallback.
  EXPECT_EQ(Recorded().find("kdialog"), std::string::npos) << "nothing is tried after the end";
}

}  // namespace
