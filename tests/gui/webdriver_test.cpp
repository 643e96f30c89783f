// The real launcher driven through WebDriver under Xvfb: each test starts it with --automation
// and a fresh data directory, then finds, reads, clicks and photographs what a player sees.
#include "support/webdriver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::WebDriver;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The commands the page calls: the COMMANDS list of its back-end bridge.
std::vector<std::string> PageCommands() {
  std::string js = Slurp(ORLITH_BACKEND_JS);
  std::smatch list;
  if (!std::regex_search(js, list, std::regex(R"(export const COMMANDS = Object\.freeze\(\[([^\]]*)\]\))"))) return {};
  std::vector<std::string> names;
  std::string body = list[1];
  std::regex quoted(R"('([A-Za-z]+)')");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), quoted); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// A text of the page's English catalogue, e.g. Text("login.sign_in").
std::string CatalogueText(const std::string& dotted) {
  json j = json::parse(Slurp(ORLITH_LOCALE_EN));
  return j.at(json::json_pointer("/" + std::regex_replace(dotted, std::regex("\\."), "/"))).get<std::string>();
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

class LauncherWindow : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlith-webdriver-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    ASSERT_NO_FATAL_FAILURE(Seed(fs::path(data_) / "Orlith"));
    auto wd =
        WebDriver::Start({.binary = ORLITH_LAUNCHER, .args = {"--automation"}, .env = {{"XDG_DATA_HOME", data_}}});
    ASSERT_TRUE(wd) << wd.error().Message();
    wd_ = std::move(*wd);
    // Start-up has finished once the back end has told the page to reload.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Log().find("msg=\"frontend received reload\"") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reload reached the page:\n" << Log();
      std::this_thread::sleep_for(100ms);
    }
  }

  void TearDown() override {
    wd_.reset();
    if (HasFailure()) std::cerr << "--- launcher log\n" << Log();
    std::error_code ec;
    fs::remove_all(data_, ec);
  }

  std::string Log() const { return Slurp(fs::path(data_) / "Orlith" / "orlith-launcher.log"); }

  // What a previous run left in the storage directory, written before the launcher starts.
  virtual void Seed(const fs::path& /*storage*/) {}

  // Saves the window as a test artefact and checks that it shows a rendered page.
  void Photograph(const std::string& name) {
    auto summary = testsupport::KeepScreenshot(*wd_, ORLITH_GUI_ARTEFACTS, name);
    ASSERT_TRUE(summary) << summary.error().Message();
    EXPECT_EQ(summary->width, 1026);
    EXPECT_EQ(summary->height, 640);
    EXPECT_GT(summary->colours, 64u) << name << " looks blank";
  }

  // The shell's own list of bound commands, and the page's copy of it.
  std::vector<std::string> BoundCommands() {
    auto bound = wd_->Execute("return window.runtime.BoundCommands()");
    EXPECT_TRUE(bound) << bound.error().Message();
    auto onPage = wd_->Execute("return Object.keys(window.app.App).sort()");
    EXPECT_TRUE(onPage) << onPage.error().Message();
    if (!bound || !onPage) return {};
    EXPECT_EQ(*bound, *onPage) << "the page's window.app.App differs from the shell's bindings";
    return bound->get<std::vector<std::string>>();
  }

  std::string data_;
  std::unique_ptr<WebDriver> wd_;
};

TEST_F(LauncherWindow, RendersUnderAutomation) {
  auto automated = wd_->Execute("return navigator.webdriver === true");
  ASSERT_TRUE(automated) << automated.error().Message();
  EXPECT_EQ(*automated, true) << "the view is not marked as controlled by automation";

  auto close = wd_->WaitForElement(".window-header__button--close", 10s);
  ASSERT_TRUE(close) << close.error().Message();
  auto label = wd_->Property(*close, "ariaLabel");
  ASSERT_TRUE(label) << label.error().Message();
  EXPECT_EQ(*label, CatalogueText("common.close"));
  Photograph("window");
}

TEST_F(LauncherWindow, SignedOutShowsLogin) {
  auto path = wd_->WaitFor("return location.pathname === '/login'", 20s);
  ASSERT_TRUE(path) << "start-up did not reach the login view: " << path.error().Message();
  auto button = wd_->WaitForElement(".login-view__button", 10s);
  ASSERT_TRUE(button) << button.error().Message();
  auto text = wd_->Text(*button);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find(CatalogueText("login.sign_in")), std::string::npos) << *text;
  // Enabled once the back end has made the sign-in address.
  auto enabled = wd_->WaitFor("return !document.querySelector('.login-view__button').disabled", 10s);
  EXPECT_TRUE(enabled) << "the sign-in button stayed disabled: " << enabled.error().Message();
  Photograph("login");
}

TEST_F(LauncherWindow, KeyboardReachesTheHeaderAndItsCloseButtonEndsTheLauncher) {
  std::vector<pid_t> launcher = wd_->Programs();
  ASSERT_EQ(launcher.size(), 1u);

  // Tab walks the page's controls with a visible focus until it reaches the close button.
  auto close = wd_->WaitForElement(".window-header__button--close", 10s);
  ASSERT_TRUE(close) << close.error().Message();
  bool reached = false;
  for (int i = 0; i < 20 && !reached; i++) {
    ASSERT_TRUE(wd_->Keys({"\uE004"}));
    auto focus = wd_->Execute(
        "const e = document.activeElement;"
        "return {visible: e !== document.body && e.matches(':focus-visible'),"
        "        close: e.matches('.window-header__button--close')}");
    ASSERT_TRUE(focus) << focus.error().Message();
    EXPECT_TRUE((*focus)["visible"].get<bool>()) << "focus is not visible after " << i + 1 << " tabs";
    reached = (*focus)["close"].get<bool>();
  }
  ASSERT_TRUE(reached) << "Tab never reached the close button";

  // The page may be gone before the click is answered; what counts is that the launcher ends.
  (void)wd_->Click(*close);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::ranges::count(wd_->Programs(), launcher[0]) == 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the close button did not end the launcher";
    std::this_thread::sleep_for(100ms);
  }
}

// A misspelt binding is a command the page never calls.
TEST_F(LauncherWindow, EveryBoundCommandIsOneThePageCalls) {
  auto known = PageCommands();
  ASSERT_FALSE(known.empty()) << "no COMMANDS list in " << ORLITH_BACKEND_JS;
  // Bound for the back end's own use; the page never calls them.
  const std::vector<std::string> backendOnly = {"GetLaunchAuthMode", "RefreshNewsFeed"};
  std::vector<std::string> unknown;
  for (const auto& name : BoundCommands()) {
    if (std::ranges::find(known, name) == known.end() && std::ranges::find(backendOnly, name) == backendOnly.end()) {
      unknown.push_back(name);
    }
  }
  EXPECT_TRUE(unknown.empty()) << "bound but not called by the page: " << Join(unknown);
}

// A forgotten binding would leave a player on the start-up spinner.
TEST_F(LauncherWindow, EveryCommandThePageCallsIsBound) {
  auto known = PageCommands();
  ASSERT_FALSE(known.empty()) << "no COMMANDS list in " << ORLITH_BACKEND_JS;
  auto bound = BoundCommands();
  std::vector<std::string> missing;
  for (const auto& name : known) {
    if (std::ranges::find(bound, name) == bound.end()) missing.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << known.size()
                               << " commands the page calls are not bound: " << Join(missing);
}

// Signed in with "pre-release" remembered while the release channel has a build that is not
// installed: start-up resets the preference before the page has loaded, and the notification
// must still reach the window.
class RememberedPreRelease : public LauncherWindow {
 protected:
  void Seed(const fs::path& storage) override {
    // A development build keeps these files as plain JSON.
    json account = {
        {"profiles", json::array({{{"username", "Tester"}, {"uuid", "u-1"}, {"entitlements", json::array()}}})},
        {"patchlines", {{"release", {{"buildVersion", "1.20"}, {"newest", 120}}}}},
        {"token", {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 4102444800}}},
        {"selected_profile", "u-1"},
        {"selected_channel", "pre-release"},
        {"eula_accepted_at", "2026-11-01T00:00:00Z"}};
    json release = {
        {"version", 1},
        {"platform", {{"os", "linux"}, {"arch", "amd64"}}},
        {"dependency_versions",
         {{"game",
           {{"1.18", {{"version", "1.18"}, {"build", 118}, {"directory", (storage / "release-1.18").string()}}}}}}}};
    fs::create_directories(storage / "install" / "release");
    std::ofstream(storage / "account.dat") << account.dump();
    std::ofstream(storage / "install" / "release" / "env.dat") << release.dump();
  }
};

TEST_F(RememberedPreRelease, ChannelResetNotificationReachesTheWindow) {
  const std::string text = "Patchline has been reset to release due to an available update.";
  // The case in question: the notification is sent before the page has loaded.
  std::string log = Log();
  size_t reset = log.find("msg=\"channel preference is outdated\"");
  ASSERT_NE(reset, std::string::npos) << "start-up did not reset the channel";
  EXPECT_LT(reset, log.find("msg=\"frontend ready, waiting for backend\""));

  auto shown =
      wd_->WaitFor("return [...document.querySelectorAll('.notification__text')].some((e) => e.textContent === " +
                       json(text).dump() + ")",
                   4s);
  EXPECT_TRUE(shown) << "the window never showed \"" << text << "\"";
  Photograph("channel-reset");
}

}  // namespace
