// The settings, EULA and user-data commands with and without a signed-in user, the session
// check of the interface's start-up (its refresh errors and the 14-day offline grace), and
// the extra context of error reports. The account services are a local HTTPS server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "install/launch/fixture.h"
#include "net/net/mode.h"
#include "services/account/rfc3339.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDataHome = testsupport::DataHome("app-settings-test");

// A file that is missing or cannot be opened gives an empty string, which lets a caller poll for a
// file that has yet to appear.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// App is held by pointer so that a test can write the account file first and start App on it
// afterwards. Calling Start again acts as a restart of the launcher on the same storage directory.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dataStatus_ picks the outcome of the account lookup; the body stays the same for each
    // status.
    server_.Routes().Get("/my-account/get-launcher-data", [this](const httplib::Request&, httplib::Response& res) {
      res.status = dataStatus_;
      res.set_content(R"({"profiles":[{"username":"A","uuid":"u-1","entitlements":[]}],"patchlines":{},)"
                      R"("eula_accepted_at":"2026-02-01T00:00:00Z"})",
                      "application/json");
    });
    server_.Routes().Post("/my-account/accept-eula", [this](const httplib::Request&, httplib::Response& res) {
      eulaPosts_++;
      res.status = eulaStatus_;
    });
    // A token refresh is refused in every test, so an account saved with an expired access token
    // cannot be renewed.
    server_.Routes().Post("/oauth2/token", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
    });
    server_.Start();
    endpoints::ResetForTest("localhost:" + std::to_string(server_.Port()));
    // An account file left by an earlier test would sign the next one in. The directory is created
    // again because SaveAccount opens its file without making any directories.
    fs::remove_all(orlith::StorageDir());
    fs::create_directories(orlith::StorageDir());
    net::SetMode(net::kOnline);
  }
  void TearDown() override {
    // App goes first, while the endpoints still lead to the local server and the members its
    // callback uses are alive.
    app_.reset();
    endpoints::ResetForTest();
    net::SetMode(net::kUnknown);
  }

  // A signed-in account as an earlier run saved it (plain JSON: a development build).
  void SaveAccount(json extra = json::object(), int64_t expiresAt = 4102444800) {
    // The default expiry lies far in the future as Unix seconds, so the token counts as current; a
    // test passes 1 to get an expired one.
    json acct = {
        {"profiles", json::array({{{"username", "A"}, {"uuid", "u-1"}, {"entitlements", json::array()}}})},
        {"patchlines", json::object()},
        {"token", {{"access_token", "secret-access"}, {"refresh_token", "secret-refresh"}, {"expires_at", expiresAt}}},
        {"selected_profile", "u-1"}};
    // Keys in extra replace whole top-level entries and are not merged deeper: passing "token"
    // would drop all three of its fields.
    acct.update(extra);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Start reads it.
    std::ofstream(AccountFile()) << acct.dump();
  }
  static std::string AccountFile() { return orlith::StorageDir() + "/account.dat"; }
  json Saved() { return json::parse(ReadAll(AccountFile())); }
  // Returns once the page has had its first reload, or after ten seconds with a recorded failure.
  // The reference is valid until the next Start or TearDown, since each call replaces the App.
  // Recorded events are not cleared here and add up over several starts.
  app::App& Start() {
    app_ = std::make_unique<app::App>();
    reloaded_ = false;
    shell::Context page([this](const std::string& name, const json& args) {
      // Events are flattened to short strings, such as "notify:offline.now_offline" or
      // "setNetworkMode:offline", so that tests can list them plainly. Names other than the three
      // handled here are dropped.
      std::lock_guard lk(mu_);
      if (name == "notify")
        events_.push_back("notify:" + args[0]["message"]["id"].get<std::string>());
      else if (name == "setNetworkMode")
        events_.push_back(name + ":" + args[0].get<std::string>());
      else if (name == "reload")
        reloaded_ = true;
      cv_.notify_all();
    });
    app_->Startup(page);
    // The page has loaded: notifications reach it from its first reload on.
    app_->DomReady(page);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return reloaded_; });
    EXPECT_TRUE(reloaded_) << "the page never got its first reload";
    return *app_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  testsupport::HttpServer server_;
  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  // With an English system language the fallback to "en" could not be told from a match, so a
  // different one is set.
  testsupport::ScopedEnv lang_{"LANG", "de_DE.UTF-8"};
  int dataStatus_ = 200;
  int eulaStatus_ = 204;
  // Atomic because a server thread increments it while the test thread reads it.
  std::atomic<int> eulaPosts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool reloaded_ = false;
  std::vector<std::string> events_;
  std::unique_ptr<app::App> app_;
};

TEST_F(SettingsTest, WithoutASignedInUser) {
  app::App& a = Start();
  EXPECT_TRUE(a.GetAnimatedBackground());
  EXPECT_EQ(a.GetLanguage(), "en");  // the system's language is not supported: the default
  EXPECT_FALSE(a.HasAcceptedEULA());
  EXPECT_EQ(a.SetAnimatedBackground(false).error().Message(), "no user logged in");
  EXPECT_EQ(a.SetLanguage("en").error().Message(), "no user logged in");
  // The language is checked before the sign-in, so an unsupported one gets its own message even
  // with no user.
  EXPECT_EQ(a.SetLanguage("fr").error().Message(), "unsupported language: fr");
  EXPECT_EQ(a.AcceptEULA().error().Message(), "no user logged in");
  // The missing user is noticed before any request goes out.
  EXPECT_EQ(eulaPosts_, 0);
  EXPECT_FALSE(a.HasValidSession());
  // Neither the getters nor the refused setters may create an account file.
  EXPECT_FALSE(fs::exists(AccountFile()));
}

TEST_F(SettingsTest, PreferencesAreSavedWithTheAccount) {
  SaveAccount();
  app::App& a = Start();
  ASSERT_TRUE(a.IsUserLoggedIn());
  EXPECT_TRUE(a.GetAnimatedBackground());
  ASSERT_TRUE(a.SetAnimatedBackground(false));
  EXPECT_FALSE(a.GetAnimatedBackground());
  // Saved reads the file again, which shows that the setter writes to disk and does not just
  // change the value in memory.
  EXPECT_EQ(Saved()["animated_background"], false);

  EXPECT_EQ(a.GetLanguage(), "en");
  // The supported list holds just "en", yet the regional form is accepted.
  ASSERT_TRUE(a.SetLanguage("en_US"));
  EXPECT_EQ(a.GetLanguage(), "en_US");  // as chosen, not normalised
  EXPECT_EQ(Saved()["language"], "en_US");
  EXPECT_EQ(a.SetLanguage("fr").error().Message(), "unsupported language: fr");
  // A refused language leaves the earlier choice on disk.
  EXPECT_EQ(Saved()["language"], "en_US");
  EXPECT_EQ(a.GetSupportedLanguages(), (std::map<std::string, std::string>{{"en", "English"}}));
  // The secrets stay where they were.
  EXPECT_EQ(Saved()["token"]["access_token"], "secret-access");
}

TEST_F(SettingsTest, AStoredLanguageNoLongerSupportedFallsBack) {
  SaveAccount({{"language", "xx"}});
  EXPECT_EQ(Start().GetLanguage(), "en");
}

// The acceptance must be strictly later than midnight UTC on 14 January 2026: that exact moment is
// refused and one millisecond later is accepted, so fractions of a second have to survive parsing.
// The account service would report a February date, which passes in each row, so the test depends
// on Start leaving the saved date alone.
TEST_F(SettingsTest, EULAAcceptanceCountsOnlyAfterTheLastChange) {
  struct Case {
    const char* acceptedAt;
    bool accepted;
  };
  for (const Case& c : {Case{"2026-01-13T23:59:00Z", false}, Case{"2026-01-14T00:00:00Z", false},
                        Case{"2026-01-14T00:00:00.001Z", true}}) {
    SCOPED_TRACE(c.acceptedAt);
    SaveAccount({{"eula_accepted_at", c.acceptedAt}});
    EXPECT_EQ(Start().HasAcceptedEULA(), c.accepted);
  }
}

TEST_F(SettingsTest, AcceptingTheEULATellsTheServiceFirst) {
  SaveAccount({{"eula_accepted_at", "2026-01-13T23:59:00Z"}});
  app::App& a = Start();
  // With the service failing, the acceptance must not be stored locally: the old date stays both
  // in memory and on disk.
  eulaStatus_ = 500;
  auto failed = a.AcceptEULA();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "HTTP status: 500 (body: \"\")");
  EXPECT_FALSE(a.HasAcceptedEULA());
  EXPECT_EQ(Saved()["eula_accepted_at"], "2026-01-13T23:59:00Z");

  eulaStatus_ = 204;
  ASSERT_TRUE(a.AcceptEULA());
  // The failed attempt counts too: one POST answered with 500 and one with 204.
  EXPECT_EQ(eulaPosts_, 2);
  EXPECT_TRUE(a.HasAcceptedEULA());
  auto saved = account::ParseRFC3339(Saved()["eula_accepted_at"].get<std::string>());
  ASSERT_TRUE(saved);
  // The stored time lies more than five hours ahead of the clock, so saving the plain current time
  // would fail here.
  EXPECT_GT(*saved, std::chrono::system_clock::now() + 5h);
  EXPECT_FALSE(a.GetEULA().empty());
}

TEST_F(SettingsTest, DecliningTheEULAEndsTheProcess) {
  app::App& a = Start();
  // The statement runs in a child process, so the exit ends that child and the test run goes on.
  EXPECT_EXIT(a.DeclineEULA(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SettingsTest, UserDataAndGameSettings) {
  app::App& a = Start();
  // Capturing begins after Start, which keeps startup messages out of the counts below.
  testsupport::LogCapture log;
  const std::string& dir = orlith::UserDataDir();
  EXPECT_FALSE(a.CanDeleteUserData());  // the game never ran
  EXPECT_TRUE(a.ResetGameSettings());   // nothing to reset
  // A missing settings file is no error for the reset and must not be logged as one.
  EXPECT_TRUE(log.Matching({"level=ERROR"}).empty());
  EXPECT_TRUE(a.DeleteUserData());  // nothing to delete

  fs::create_directories(dir + "/saves");
  std::ofstream(dir + "/Settings.json") << "new";
  std::ofstream(dir + "/Settings.json.backup") << "old";
  EXPECT_TRUE(a.CanDeleteUserData());
  // The reset renames Settings.json to Settings.json.backup and overwrites the previous backup, so
  // only the latest settings can be recovered: "new" replaces "old".
  EXPECT_TRUE(a.ResetGameSettings());
  EXPECT_FALSE(fs::exists(dir + "/Settings.json"));
  EXPECT_EQ(ReadAll(dir + "/Settings.json.backup"), "new");

  // A settings path the rename cannot move is logged, never returned.
  fs::create_directories(dir + "/Settings.json");
  std::ofstream(dir + "/Settings.json/x") << "";
  // Settings.json is now a directory while the backup is still a regular file, and a directory
  // cannot be renamed onto a file. The caller still gets true, and the log gets one error line.
  EXPECT_TRUE(a.ResetGameSettings());
  EXPECT_EQ(log.Matching({"level=ERROR", "error renaming game settings"}).size(), 1u);

  // The whole directory goes, including the saves folder and the settings directory that has a
  // file in it.
  ASSERT_TRUE(a.DeleteUserData());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(a.CanDeleteUserData());
  EXPECT_EQ(a.GetLauncherVersion(), build::Branch() + "/" + build::Version());
}

TEST_F(SettingsTest, OpeningTheStorageDirectory) {
  app::App& a = Start();
  std::string bin = kDataHome + "/bin", out = kDataHome + "/opened.txt";
  fs::create_directories(bin);
  // PATH holds just this directory, still empty, so the first call cannot find an opener installed
  // on the machine.
  testsupport::ScopedEnv path("PATH", bin);
  auto missing = a.OpenOrlithDir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"xdg-open\": executable file not found in $PATH");

  // Shell built-ins only: PATH holds nothing else.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|' \"$@\" > " + out + "\n";
  // Without the execute permission the script would not be found as a program.
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  ASSERT_TRUE(a.OpenOrlithDir());
  // The call returns without waiting for the script, so the test polls for up to 5 seconds (500
  // times 10 ms). The script ends each argument with a bar, so a trailing bar shows that an
  // argument has been written out in full.
  for (int i = 0; i < 500 && !ReadAll(out).ends_with("|"); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadAll(out), orlith::StorageDir() + "|");  // the one argument, not through a shell
}

TEST_F(SettingsTest, SessionCheckOnline) {
  struct Case {
    const char* name;
    int dataStatus;
    int64_t expiresAt;
    bool valid;
    std::vector<std::string> events;
    net::Mode mode;
  };
  // A refusal ends the session, whether it is 403 from the data service or a refused refresh of an
  // expired token; the latter fails although the data service would answer 200. A 500 says nothing
  // about the account: the session stays valid and the launcher goes offline instead.
  const Case cases[] = {
      {"refreshed", 200, 4102444800, true, {}, "online"},
      {"forbidden", 403, 4102444800, false, {"notify:launch_game.session_invalid"}, "online"},
      {"token endpoint refuses", 200, 1, false, {"notify:launch_game.session_invalid"}, "online"},
      {"services failing", 500, 4102444800, true, {"setNetworkMode:offline", "notify:offline.now_offline"}, "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row switches to offline, so each row sets its starting mode itself.
    net::SetMode(net::kOnline);
    dataStatus_ = c.dataStatus;
    SaveAccount(json::object(), c.expiresAt);
    app::App& a = Start();
    {
      // Drops what Start and the earlier rows recorded, leaving just the events of the session
      // check.
      std::lock_guard lk(mu_);
      events_.clear();
    }
    EXPECT_EQ(a.HasValidSession(), c.valid);
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(net::Current(), c.mode);
  }
}

TEST_F(SettingsTest, OfflineGraceOfFourteenDays) {
  net::SetMode(net::kOffline);
  // The dates are relative to the current time, so 13 and 15 days stay on either side of the
  // 14-day limit whenever the test runs.
  auto ago = [](std::chrono::hours h) { return account::FormatRFC3339(std::chrono::system_clock::now() - h); };
  SaveAccount({{"token_last_refresh", ago(13 * 24h)}});
  EXPECT_TRUE(Start().HasValidSession());
  SaveAccount({{"token_last_refresh", ago(15 * 24h)}});
  EXPECT_FALSE(Start().HasValidSession());
  // The launch mode is still Offline after the grace has run out: it does not depend on the
  // session being valid.
  EXPECT_EQ(Start().GetLaunchAuthMode(), auth::Mode::Offline);

  // Never recorded: the first offline check starts the grace and saves it.
  SaveAccount();
  EXPECT_TRUE(Start().HasValidSession());
  auto first = account::ParseRFC3339(Saved()["token_last_refresh"].get<std::string>());
  ASSERT_TRUE(first);
  // The saved start of the grace is less than a minute old, so it was set by this check.
  EXPECT_LT(std::chrono::system_clock::now() - *first, 1min);
}

TEST_F(SettingsTest, VersionsAndErrorReportContext) {
  SaveAccount({{"selected_channel", "beta"}});
  app::App& a = Start();
  // Starts as a JSON null, which the call has to turn into an object.
  json bare;
  a.PopulateSentryExtra(bare);
  EXPECT_EQ(bare["account"]["selected_profile"], "u-1");
  // The "beta" in the account file does not open a channel by itself; it takes a SetChannel call
  // to do that.
  EXPECT_FALSE(bare.contains("environment"));  // no channel selected
  EXPECT_EQ(a.GetGameVersion(), std::nullopt);

  auto in = launchtest::MakeInstall(kDataHome + "/install");
  // The channel's directory is made before the channel is opened and its environment saved.
  fs::create_directories(orlith::ChannelDir("release"));
  a.SetChannel("release");
  a.Env()->AddDependency("game", in.game);
  a.Env()->Save("test");
  EXPECT_EQ(a.GetGameVersion(), "1.0.0");
  EXPECT_EQ(a.GetLastKnownGoodVersion(), std::nullopt);

  json extra = {{"kept", 1}};
  a.PopulateSentryExtra(extra);
  // The call adds its sections to the object and keeps the keys already there.
  EXPECT_EQ(extra["kept"], 1);
  EXPECT_EQ(extra["account"]["profiles"][0]["uuid"], "u-1");
  EXPECT_EQ(extra["account"]["patchlines"], json::object());
  EXPECT_EQ(extra["account"]["selected_channel"], "release");
  EXPECT_EQ(extra["environment"]["channel"], "release");
  EXPECT_EQ(extra["environment"]["offline_ready"], false);
  // Dependencies are keyed by name and then by version: "game", then "1.0.0".
  EXPECT_EQ(extra["environment"]["dependencies"]["game"]["1.0.0"]["directory"], in.game.Directory);
  EXPECT_EQ(extra["launcher"]["net_mode"], "online");
  EXPECT_EQ(extra["launcher"]["storage_dir"], orlith::StorageDir());
  ASSERT_EQ(extra["installs"].size(), 1u);
  EXPECT_EQ(extra["installs"][0]["version"], "1.0.0");
  EXPECT_EQ(extra["process"]["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(extra["process"]["elevated"], ::geteuid() == 0);
  // Both tokens written by SaveAccount begin with "secret-", so one search of the whole report
  // covers the access and the refresh token.
  EXPECT_EQ(extra.dump().find("secret-"), std::string::npos) << "tokens in the report";

  auto lkg = in.game;
  // Only the version differs from the game's entry; the dependency name "lkg" is what makes it the
  // last known good one.
  lkg.Version = "0.9.0";
  a.Env()->AddDependency("lkg", lkg);
  EXPECT_EQ(a.GetLastKnownGoodVersion(), "0.9.0");

  // Off the release channel the version names its channel.
  a.SetChannel("beta");
  auto beta = in.game;
  beta.Version = "2.0.0";
  // Env is fetched again after the switch, so the entry goes to the beta channel's environment.
  a.Env()->AddDependency("game", beta);
  EXPECT_EQ(a.GetGameVersion(), "beta/2.0.0");
  // The "lkg" entry was added under release and does not carry over to beta.
  EXPECT_EQ(a.GetLastKnownGoodVersion(), std::nullopt);
}

}  // namespace
