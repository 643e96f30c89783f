/*
 * Runs the launcher's clock check against a local server whose Date header is the real time
 * shifted by skew_. Each test sets the shift, decides through PATH which dialog tool can be found,
 * runs the check once or twice and then reads the captured log or the arguments a fake dialog tool
 * wrote down. The server must be up and its URLs set before the check runs, which the fixture sees
 * to.
 */
#include "app/host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/net/timesync.h"
#include "support/env.h"
#include "support/server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

std::string HttpDate(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class ClockCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Routes().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Date", HttpDate(SysClock::now() + skew_));
    });
    ASSERT_GT(server_.Start(), 0);
    std::string u = server_.Url("localhost") + "/";
    // One server stands in for all four clock sources, so they agree on the skew. The handler
    // reads skew_ at each request, which lets a test set it after SetUp.
    net::SetTimeSyncUrlsForTest(std::vector<std::string>{u, u, u, u});
    tools_ = fs::temp_directory_path() / ("host-test-" + std::to_string(::getpid()));
    fs::create_directories(tools_);
  }
  void TearDown() override {
    net::SetTimeSyncUrlsForTest(std::nullopt);
    fs::remove_all(tools_);
  }

  // Declared before server_, so the CA bundle is set before the server is built and outlives it.
  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  testsupport::HttpServer server_;
  std::chrono::seconds skew_{0};
  fs::path tools_;
};

TEST_F(ClockCheck, SkewedClockWithoutADialogToolOnlyLogs) {
  skew_ = -(2h + 5min);                                  // the server is behind: the local clock is 2 hours ahead
  testsupport::ScopedEnv path("PATH", tools_.string());  // no zenity, kdialog or xmessage
  testsupport::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  host::RunTimeSyncCheck(ctx::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Drift is local minus server time: a server 2h5m behind gives a positive value.
  auto lines = log.Matching({"level=ERROR", "system clock out of sync", "drift=2h5m", "local_time=", "server_time="});
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ClockCheck, SkewedClockShowsTheWarning) {
  skew_ = 10min + 30s;  // clear of the whole-second rounding of Date
  // The stream is a temporary, closed at the end of this statement; a script still open for
  // writing could not be executed.
  std::ofstream(tools_ / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (tools_ / "args").string() << "'\n";
  fs::permissions(tools_ / "zenity", fs::perms(0755));
  testsupport::ScopedEnv path("PATH", tools_.string() + ":/bin");
  host::RunTimeSyncCheck(ctx::Context::Background());
  std::ifstream in(tools_ / "args");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      all,
      "--error\n--title=Orlith Launcher\n--text=Your computer's clock appears to be incorrect (10 minutes behind). "
      "This will prevent secure connections from working properly.\n\nPlease update your system time and try "
      "again.\n--width=400\n");
}

TEST_F(ClockCheck, InSyncAndUnreachable) {
  testsupport::LogCapture log;
  host::RunTimeSyncCheck(ctx::Context::Background());
  EXPECT_EQ(log.Matching({"level=INFO", "system clock in sync", "drift="}).size(), 1u);

  // The same URLs now lead nowhere. That is a warning, not a skew, and the last check covers both
  // runs since the capture spans them.
  server_.Stop();
  host::RunTimeSyncCheck(ctx::Context::Background());
  EXPECT_EQ(log.Matching({"level=WARN", "unable to check time sync", "failed to check time sync"}).size(), 1u);
  EXPECT_TRUE(log.Matching({"system clock out of sync"}).empty());
}

}  // namespace
