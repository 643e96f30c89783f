// The whole launcher against services that misbehave on every host: they drip one byte every
// few seconds, never answer, or send a body without end. The window stays responsive, the
// launcher's memory stays bounded, and closing the window ends the process within seconds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "support/webdriver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::DevServicesProcess;
using testsupport::WebDriver;

// The dev build's compiled-in service domain is localhost:18443.
constexpr int kServicesPort = 18443;
constexpr int64_t kMaxPeakRssKiB = 300 * 1024;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A field of /proc/<pid>/status in KiB ("VmHWM": the peak resident size so far), or -1.
int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

bool Running(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)) && StatusKiB(pid, "VmRSS") >= 0; }

TEST(HostileServices, TheLauncherStaysResponsiveBoundedAndClosesPromptly) {
  char tmpl[] = "/tmp/orlith-hostile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::path log = root / "data" / "Orlith" / "orlith-launcher.log";

  testsupport::DevServicesOptions opts;
  opts.dataDir = (root / "services").string();
  opts.port = kServicesPort;
  auto services = DevServicesProcess::Start(opts);
  ASSERT_TRUE(services) << services.error().Message();
  auto& svc = **services;
  // Every host misbehaves in one of the three ways.
  const std::vector<nlohmann::json> faults = {
      {{"host", "launcher"}, {"path", "*"}, {"endless", true}},
      {{"host", "account-data"}, {"path", "*"}, {"status", 500}, {"endless", true}},
      {{"host", "sessions"}, {"path", "*"}, {"drip_ms", 3000}, {"endless", true}},
      {{"host", "oauth.accounts"}, {"path", "*"}, {"drip_ms", 3000}, {"endless", true}},
      {{"host", "accounts"}, {"path", "*"}, {"hang", true}},
      {{"host", "connectivity"}, {"path", "*"}, {"drip_ms", 3000}},
      {{"host", "clock"}, {"path", "*"}, {"hang", true}},
  };
  for (const auto& f : faults) ASSERT_TRUE(svc.AddFault(f)) << f.dump();

  std::map<std::string, std::string> env = {
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"ORLITH_LAUNCHER_CA_BUNDLE", svc.CaFile()},
  };
  auto wd = WebDriver::Start({.binary = ORLITH_LAUNCHER, .args = {"--automation"}, .env = env});
  ASSERT_TRUE(wd) << wd.error().Message();
  auto programs = (*wd)->Programs();
  ASSERT_EQ(programs.size(), 1u);
  pid_t pid = programs[0];

  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Slurp(log).find("msg=\"frontend received reload\"") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reload reached the page";
    std::this_thread::sleep_for(100ms);
  }

  // Commands that go to the services, left running: the news feed (an endless body) and the
  // network check (a drip). Their answers are not awaited.
  auto fired = (*wd)->Execute(
      "window.app.App.GetNewsFeed().catch(() => {});"
      "window.app.App.CheckNetworkMode().catch(() => {});"
      "return true");
  ASSERT_TRUE(fired) << fired.error().Message();

  // Meanwhile the page's other commands answer at once, and memory stays bounded.
  for (int i = 0; i < 10; i++) {
    auto start = std::chrono::steady_clock::now();
    auto version = (*wd)->Execute("return await window.app.App.GetLauncherVersion()");
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the page waited for a command";
    std::this_thread::sleep_for(1s);
  }
  auto requests = svc.Admin("GET", "/requests");
  ASSERT_TRUE(requests) << requests.error().Message();
  EXPECT_NE(requests->dump().find("/launcher-feed/"), std::string::npos) << "the news feed was never asked";

  int64_t peak = StatusKiB(pid, "VmHWM");
  std::cout << "peak RSS before closing: " << peak / 1024 << " MiB\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMaxPeakRssKiB);

  // The header's close button ends the process while requests still hang.
  auto close = (*wd)->WaitForElement(".window-header__button--close", 10s);
  ASSERT_TRUE(close) << close.error().Message();
  auto start = std::chrono::steady_clock::now();
  (void)(*wd)->Click(*close);
  while (Running(pid)) {
    peak = std::max(peak, StatusKiB(pid, "VmHWM"));
    ASSERT_LT(std::chrono::steady_clock::now() - start, 15s) << "the launcher did not end";
    std::this_thread::sleep_for(50ms);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "closing took " << took.count() << " ms; peak RSS " << peak / 1024 << " MiB\n";
  EXPECT_LT(took, 5s);
  EXPECT_LT(peak, kMaxPeakRssKiB);

  wd->reset();
  if (::testing::Test::HasFailure())
    std::cerr << "--- launcher log\n" << Slurp(log) << "--- services log\n" << svc.Log();
  services->reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
