// The application's account and channel commands with a restored account: channel options,
// offline channels, restoring and resetting the remembered channel, profile changes, the
// throttled refresh and sign-out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "install/appstate/appstate.h"
#include "net/net/mode.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A private data home, chosen before the storage paths are first computed and removed at exit.
const std::string kDataHome = testsupport::DataHome("app-accounts-test");

// Runs a real app::App against a local HTTP server, with storage, log and page all open to
// inspection. A test first writes account.dat and any channel state, because Start calls Startup,
// which restores from them. It then judges the outcome by return values, by Count on the log, by
// Events on what the page received and by dataCalls_ for requests made.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Routes().Get("/my-account/get-launcher-data", [this](const httplib::Request&, httplib::Response& res) {
      dataCalls_++;
      // Whatever account a test saved, a refresh gets this reply: profile A alone, entitled to
      // beta, and no patchlines.
      res.set_content(
          R"({"profiles":[{"username":"A","uuid":"u-1","entitlements":["patchline.beta"]}],"patchlines":{}})",
          "application/json");
    });
    server_.Start();
    endpoints::ResetForTest("localhost:" + std::to_string(server_.Port()));
    // StorageDir is fixed for the whole process, so the tests share one directory; emptying it
    // keeps one test's account and states from reaching the next.
    fs::remove_all(orlith::StorageDir());
    fs::create_directories(orlith::StorageDir());
    // The mode outlives a test (signing out leaves it at kUnknown), so it is set afresh each time.
    net::SetMode(net::kOnline);
    logging::SetMinLevel(logging::Level::Debug);
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture and must be gone before the fixture is destroyed.
    logging::SetSink(nullptr);
    endpoints::ResetForTest();
  }

  // A signed-in account as a previous run saved it (plain JSON: a development build).
  void SaveAccount(json acct) {
    // Read as Unix seconds, the expiry is 1 January 2100, so the token counts as current.
    acct["token"] = {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 4102444800}};
    std::ofstream(orlith::StorageDir() + "/account.dat") << acct.dump();
  }
  json Profiles(std::vector<std::string> entitlements) {
    return json::array({{{"username", "A"}, {"uuid", "u-1"}, {"entitlements", entitlements}},
                        {{"username", "B"}, {"uuid", "u-2"}, {"entitlements", json::array()}}});
  }
  // Writes the state an earlier run would have left for `channel`. A GameBuild of 0 means no game
  // is installed; 118 records a "game" dependency with version "v118" and build 118.
  void SaveState(const std::string& channel, bool offlineReady, int64_t GameBuild = 0) {
    fs::create_directories(orlith::ChannelDir(channel));
    auto s = appstate::State::Fresh(channel);
    s.SetOfflineReady(offlineReady);
    if (GameBuild) {
      appstate::Dep d;
      d.Version = "v" + std::to_string(GameBuild);
      d.Build = GameBuild;
      d.Directory = "/g";
      s.AddDependency("game", d);
    }
    s.Save("test");
  }
  // The page's side: every event it receives.
  shell::Context Page() {
    return shell::Context([this](const std::string& name, const json& args) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, args);
      eventsCv_.notify_all();
    });
  }
  std::unique_ptr<app::App> Start() {
    auto a = std::make_unique<app::App>();
    a->Startup(Page());
    return a;
  }
  // Counts log lines containing `part`, from SetUp onwards; a line with two matches counts once.
  size_t Count(const std::string& part) {
    std::lock_guard lk(mu_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Returns the event names so far, with a notification shown as "notify:<message id>". It waits
  // until `atLeast` events have come; 0 returns at once. After 10 seconds it returns what there
  // is, so a missing event fails the comparison instead of hanging the test.
  std::vector<std::string> Events(size_t atLeast = 0) {
    std::unique_lock lk(mu_);
    eventsCv_.wait_for(lk, 10s, [&] { return events_.size() >= atLeast; });
    std::vector<std::string> out;
    for (const auto& [name, args] : events_)
      out.push_back(name == "notify" ? "notify:" + args[0]["message"]["id"].get<std::string>() : name);
    return out;
  }

  testsupport::HttpServer server_;
  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  // Incremented in the server's handler while the test body reads it, hence atomic.
  std::atomic<int> dataCalls_{0};
  // Guards `log_` and `events_`, which the sink and the page callback fill.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::condition_variable eventsCv_;
  std::vector<std::pair<std::string, json>> events_;
};

// Without an account file the getters return empty values and SetUserProfile fails. Even a forced
// refresh returns false without a request, as the zero in dataCalls_ shows.
TEST_F(AccountsTest, SignedOut) {
  auto a = Start();
  EXPECT_FALSE(a->IsUserLoggedIn());
  EXPECT_FALSE(a->GetUserProfile());
  EXPECT_TRUE(a->GetUserProfiles().empty());
  EXPECT_EQ(a->SetUserProfile("u-1").error().Message(), "no user logged in");
  EXPECT_EQ(a->GetChannel(), "");
  EXPECT_FALSE(a->RefreshUser(true, "check_for_updates").value());
  EXPECT_EQ(dataCalls_, 0);
}

TEST_F(AccountsTest, ChannelOptionsFromEntitlements) {
  SaveAccount(
      {{"profiles", Profiles({"patchline.beta", "game.other", "patchline.../../x", "patchline.a/b", "patchline.beta"})},
       {"selected_profile", "u-1"}});
  auto a = Start();
  // release and pre-release need no entitlement. "game.other" lacks the patchline prefix and is
  // skipped without a warning, the two names containing a slash give the two warnings, and the
  // repeated beta stays repeated.
  EXPECT_EQ(a->GetUserChannels(), (std::vector<std::string>{"release", "pre-release", "beta", "beta"}));
  EXPECT_EQ(Count("ignoring invalid channel entitlement"), 2u);
  a->SetChannel("../../escape");  // never becomes a path
  EXPECT_EQ(a->GetChannel(), "");

  SaveState("release", true);
  // Offline, a saved state is not enough: beta has one but is not marked ready, so only release is
  // listed.
  SaveState("beta", false);
  net::SetMode(net::kOffline);
  EXPECT_EQ(a->GetUserChannels(), std::vector<std::string>{"release"});  // pre-release has no state at all
  net::SetMode(net::kOnline);
}

// No release build is installed and the newest is given as 0, so the check for an outdated release
// does not stand in the way of restoring beta.
TEST_F(AccountsTest, RestoresTheRememberedChannel) {
  SaveAccount({{"profiles", Profiles({"patchline.beta"})},
               {"selected_profile", "u-1"},
               {"selected_channel", "beta"},
               {"patchlines", {{"release", {{"buildVersion", "v"}, {"newest", 0}}}}}});
  auto a = Start();
  EXPECT_EQ(a->GetChannel(), "beta");
  ASSERT_TRUE(a->Env());
  EXPECT_EQ(a->Env()->Version(), 1);  // a fresh state: nothing installed yet
  EXPECT_EQ(Count("restoring previously selected channel"), 1u);
}

// The installed release build 118 is behind the newest, 120, so the remembered pre-release is
// dropped, although it needs no entitlement. The channel stays empty until EnsureValidChannel
// picks release.
TEST_F(AccountsTest, OutdatedReleaseResetsThePreference) {
  SaveState("release", true, 118);
  SaveAccount({{"profiles", Profiles({"patchline.beta"})},
               {"selected_profile", "u-1"},
               {"selected_channel", "pre-release"},
               {"patchlines", {{"release", {{"buildVersion", "v"}, {"newest", 120}}}}}});
  auto a = Start();
  EXPECT_EQ(a->GetChannel(), "");
  // Sent while the page is still loading: kept until the page has had its first reload.
  EXPECT_EQ(Events(), std::vector<std::string>{});
  a->DomReady(Page());
  // Waits for both events and checks their order: the notification must follow the reload.
  EXPECT_EQ(Events(2), (std::vector<std::string>{"reload", "notify:settings.channel_reset"}));
  EXPECT_EQ(Count("installed_release_build=118 available_release_build=120"), 1u);
  a->EnsureValidChannel(std::nullopt);  // what the next network mode change does
  EXPECT_EQ(a->GetChannel(), "release");
}

// Profile u-1 has no entitlements here, so the remembered beta is not restored at start-up;
// release is chosen only by the later EnsureValidChannel.
TEST_F(AccountsTest, ChannelNoLongerEntitledIsNotRestored) {
  SaveAccount({{"profiles", Profiles({})}, {"selected_profile", "u-1"}, {"selected_channel", "beta"}});
  auto a = Start();
  EXPECT_EQ(a->GetChannel(), "");
  a->EnsureValidChannel(std::nullopt);
  EXPECT_EQ(a->GetChannel(), "release");
}

TEST_F(AccountsTest, ProfileAndChannelChangesSaveOnlyWhenSomethingChanged) {
  SaveAccount({{"profiles", Profiles({"patchline.beta"})}, {"selected_profile", "u-1"}});
  auto a = Start();
  // Start-up may have requested saves of its own, so the count is compared with this starting
  // value, not with zero.
  size_t saves = Count("requesting account save");
  ASSERT_TRUE(a->SetUserProfile("u-1"));
  EXPECT_EQ(Count("requesting account save"), saves);

  a->SetChannel("beta");
  a->SetChannel("beta");  // reloads the state, writes nothing
  EXPECT_EQ(Count("cause=channel_set"), 1u);

  // Profile u-2 may not use beta: the channel falls back to release.
  ASSERT_TRUE(a->SetUserProfile("u-2"));
  EXPECT_EQ(a->GetChannel(), "release");
  EXPECT_EQ(Count("cause=set_user_profile"), 1u);
  EXPECT_EQ(Events().back(), "profile_changed");
  // UUIDs are matched with case, so "U-2" is not found, and the failed call leaves u-2 selected.
  EXPECT_EQ(a->SetUserProfile("U-2").error().Message(), "no profile with UUID U-2 found");
  EXPECT_EQ(a->GetUserProfile()->UUID, "u-2");

  // Reads the file itself, to show that both changes reached the disk and not just memory.
  auto saved = json::parse(std::ifstream(orlith::StorageDir() + "/account.dat"));
  EXPECT_EQ(saved["selected_profile"], "u-2");
  EXPECT_EQ(saved["selected_channel"], "release");
}

// No profile has the UUID "gone". After the forced refresh the account uses u-1, the profile the
// server's reply lists.
TEST_F(AccountsTest, DefaultProfileWhenNoneOrAStaleOneIsRemembered) {
  SaveAccount({{"profiles", Profiles({})}, {"selected_profile", "gone"}});
  auto a = Start();
  EXPECT_TRUE(a->RefreshUser(true, "test").value());
  EXPECT_EQ(a->GetUserProfile()->UUID, "u-1");
}

TEST_F(AccountsTest, RefreshIsThrottledUnlessForced) {
  SaveAccount({{"profiles", Profiles({})}, {"selected_profile", "u-1"}});
  auto a = Start();
  EXPECT_TRUE(a->RefreshUser(false, "get_session_info").value());
  // The second unforced call follows at once, so it returns false and sends no request; dataCalls_
  // stays at 1 until the forced call.
  EXPECT_FALSE(a->RefreshUser(false, "get_session_info").value());
  EXPECT_EQ(dataCalls_, 1);
  EXPECT_TRUE(a->RefreshUser(true, "check_for_updates").value());
  EXPECT_EQ(dataCalls_, 2);
  // Two of the three calls refreshed, and the throttled one leaves no such record.
  EXPECT_EQ(Count("cause=refresh_user"), 2u);
}

TEST_F(AccountsTest, LogoutWithoutAttemptOrRefresher) {
  SaveAccount({{"profiles", Profiles({})}});  // no profile selected: no user initialisation ran
  auto a = Start();
  ASSERT_TRUE(a->IsUserLoggedIn());
  a->LogoutUser();
  EXPECT_FALSE(a->IsUserLoggedIn());
  // The file has to go too, or the next start would restore the account.
  EXPECT_FALSE(fs::exists(orlith::StorageDir() + "/account.dat"));
  EXPECT_EQ(net::Current(), net::kUnknown);
  EXPECT_EQ(Events().back(), "reload");
  EXPECT_EQ(Count("cause=user_logged_out"), 1u);
}

}  // namespace
