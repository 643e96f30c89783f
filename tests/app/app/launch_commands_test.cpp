// Play against orlith-devservices with its demo game: a signed-in launch (the game receives
// the session's tokens, the log never holds them), the session service rejecting the account
// (sign-out), the services failing (offline, and the next Play launches offline), a crashed
// game and a damaged assets archive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "harness.h"
#include "install/launch/fixture.h"
#include "net/net/mode.h"
#include "net/sentry/sentry.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "system/build/build.h"
#include "system/logging/logging.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The data home also holds the game install that SetUp makes under "/install".
const std::string kDataHome = testsupport::DataHome("app-launch-test");

// Events to the page and every log line.
class Page {
 public:
  // Debug level matters for the secrecy checks: a token written to a debug line has to be caught
  // too.
  Page() {
    logging::SetMinLevel(logging::Level::Debug);
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_ += std::string(line) + "\n";
    });
  }
  // Removes the sink, which points at this page, before the members it writes to are destroyed.
  ~Page() { logging::SetSink(nullptr); }
  shell::Context Context() {
    return shell::Context([this](const std::string& name, const json& args) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, args);
      cv_.notify_all();
    });
  }
  // Also true for an event that came before the call, as long as no Clear followed it. To wait for
  // a new event, call Clear before the step that causes it.
  bool WaitFor(const std::string& name, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_)
        if (e.first == name) return true;
      return false;
    });
  }
  // "notify:<id>:<type>:<duration>" for notifications, the name otherwise.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [name, args] : events_) {
      if (name == "notify") {
        const json& n = args[0];
        out.push_back("notify:" + n["message"]["id"].get<std::string>() + ":" + n.value("type", "") + ":" +
                      std::to_string(n.value("duration", 0)));
      } else if (name == "setNetworkMode") {
        out.push_back(name + ":" + args[0].get<std::string>());
      } else {
        out.push_back(name);
      }
    }
    return out;
  }
  // Forgets the events but keeps the log, so Log() still covers the sign-in when a test searches
  // it for secrets.
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  std::string log_;
};

// One services process serves the whole suite, while each test gets an empty storage directory, a
// new App, a signed-in user and an installed release channel. SetUp ends with an empty event list,
// so tests can compare the exact events of a launch.
class LaunchCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::DevServicesProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    // The static pointer takes ownership here; TearDownTestSuite deletes it.
    services_ = std::move(*s).release();
    // The endpoints have to point at the local services before the first App is made.
    endpoints::ResetForTest(services_->Domain());
    ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", services_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }

  void SetUp() override {
    // The services outlive a test, and so would a fault left by the one before.
    ASSERT_TRUE(services_->ClearFaults());
    net::SetMode(net::kOnline);
    // Emptied before the App is created, so it starts without the account and settings of an
    // earlier test.
    fs::remove_all(orlith::StorageDir());
    app_ = std::make_unique<app::App>();
    app_->Startup(page_.Context());
    // The page has loaded: notifications reach it from its first reload on.
    app_->DomReady(page_.Context());
    // The reload has to arrive and be cleared before SignIn, which waits for a reload of its own.
    ASSERT_TRUE(page_.WaitFor("reload"));
    page_.Clear();
    SignIn();
    // The installed channel, playable offline.
    in_ = launchtest::MakeInstall(kDataHome + "/install");
    fs::create_directories(orlith::ChannelDir("release"));
    app_->SetChannel("release");
    // This is the App's own state: the entries below count for its launches at once, and Save
    // writes them to disk.
    auto env = app_->Env();
    ASSERT_TRUE(env);
    env->AddDependency("game", in_.game);
    env->AddDependency("jre", in_.jre);
    env->SetOfflineReady(true);
    env->Save("test");
    // Drops the events of the sign-in and the channel choice.
    page_.Clear();
  }
  void TearDown() override {
    // The App goes first. Then the report hooks are taken off before sentry closes, and sending is
    // switched on again because that switch belongs to the process.
    app_.reset();
    report::Connect({});
    sentry::Close();
    sentry::SetEnabled(true);
  }

  // Walks the browser's part of the OAuth sign-in: takes the URL from the App, gives consent at
  // the services, reads the redirect and then calls the launcher's loopback address itself. The
  // App's reload event marks the end. The event list must hold no older reload when this is
  // called.
  void SignIn() {
    auto url = app_->GenerateOauthURL();
    ASSERT_TRUE(url) << url.error().Message();
    auto consent = services_->BrowserSignIn(*url, "demo", services_->Password("demo"));
    ASSERT_TRUE(consent) << consent.error().Message();
    // The accounts page sends the browser on to the launcher's loopback.
    auto redirect = services_->Client().Do(testsupport::MakeRequest(*consent));
    ASSERT_TRUE(redirect);
    // The redirect is read here instead of being followed, so the code can be taken from it first.
    auto to = redirect->headers.Get("Location");
    ASSERT_TRUE(to);
    std::smatch code;
    // Takes the code parameter up to the next "&": "?code=ac_x1&state=s2" gives "ac_x1". It is
    // kept because the diagnostics must not show it.
    ASSERT_TRUE(std::regex_search(*to, code, std::regex("[?&]code=([^&]+)"))) << *to;
    oauthCode_ = code[1];
    // Delivers the code to the launcher, as the browser would by following the redirect.
    ASSERT_TRUE(http::Client{}.Do(testsupport::MakeRequest(*to)));
    ASSERT_TRUE(page_.WaitFor("reload"));
    ASSERT_TRUE(app_->GetUserProfile());
  }
  // Makes requests for a new game session answer with this status until the faults are cleared.
  void SessionFault(int status) {
    ASSERT_TRUE(services_->AddFault({{"host", "sessions"}, {"path", "/game-session/new"}, {"status", status}}));
  }
  // The recorded command line has one argument per line. If the game never started the text is
  // empty, and so is the result.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    std::stringstream s(in_.Received("cmdline"));
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }
  // The value after `flag` in what the game received.
  std::string Arg(const std::string& flag) {
    // Gives an empty string if the flag is absent or is the last argument, so the step to the
    // following element stays within the list.
    auto args = Received();
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
  }

  // The error reports the services' error endpoint received.
  std::vector<std::string> ErrorReports() {
    auto r = services_->Admin("GET", "/error-reports");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)["reports"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  static testsupport::DevServicesProcess* services_;
  std::string oauthCode_;
  // As members, these settings are in place before SetUp runs and last until after TearDown.
  testsupport::ScopedEnv display_{"DISPLAY", std::nullopt};
  testsupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  testsupport::ScopedEnv exitAfter_{"ORLITH_CLIENT_EXIT_AFTER", "1"};
  Page page_;
  // Held by pointer so that SetUp can empty the storage directory before the App exists and
  // TearDown can end it before the report hooks go.
  std::unique_ptr<app::App> app_;
  launchtest::Install in_;
};
testsupport::DevServicesProcess* LaunchCommands::services_ = nullptr;

TEST_F(LaunchCommands, SignedInLaunchHandsTheSessionToTheGame) {
  EXPECT_EQ(app_->GetLaunchAuthMode(), auth::Mode::Authenticated);
  // The checks follow without a wait: when LaunchGame returns, its events are out and the game's
  // arguments are recorded.
  app_->LaunchGame();
  EXPECT_EQ(page_.Events(), std::vector<std::string>{}) << "a clean end within the watch is silent";
  auto profile = *app_->GetUserProfile();
  EXPECT_EQ(Arg("--auth-mode"), "authenticated");
  EXPECT_EQ(Arg("--uuid"), profile.UUID);
  EXPECT_EQ(Arg("--name"), profile.Username);
  std::string identity = Arg("--identity-token"), session = Arg("--session-token");
  EXPECT_TRUE(identity.starts_with("it_")) << identity;
  EXPECT_TRUE(session.starts_with("st_")) << session;
  auto args = Received();
  // Thirteen arguments without tokens, then two flags with a value each: 13 + 4 = 17, with the
  // flags at 13 and 15.
  ASSERT_EQ(args.size(), 17u);
  EXPECT_EQ(args[13], "--identity-token");  // after the six fixed arguments and the identity
  EXPECT_EQ(args[15], "--session-token");

  // The game saw its command line; the log saw it masked, and no secret at all.
  std::string report = launchtest::ReadFile(orlith::UserDataDir() + "/orlith-client-launch.txt");
  EXPECT_NE(report.find("Auth mode: authenticated"), std::string::npos) << report;
  // Reaches back to the start of the fixture, so the tokens handed out at sign-in are looked for
  // as well.
  std::string log = page_.Log();
  EXPECT_NE(log.find("--identity-token *** --session-token ***"), std::string::npos);
  auto acct = app_->Auth()->GetAccount();
  for (const std::string& secret : {identity, session, acct->Token.AccessToken, acct->Token.RefreshToken}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
  }
}

TEST_F(LaunchCommands, RejectedAccountSignsOut) {
  SessionFault(401);
  // Asked for before the launch, while the account still exists.
  std::string file = app_->Auth()->AccountFile();
  ASSERT_TRUE(fs::exists(file));
  app_->LaunchGame();
  EXPECT_FALSE(app_->IsUserLoggedIn());
  EXPECT_FALSE(fs::exists(file));
  auto events = page_.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "reload"), events.end());
  // The notification comes after the reload; sent before it, it would be lost with the old page.
  EXPECT_EQ(events.back(), "notify:launch_game.session_invalid:error:15000");
  EXPECT_EQ(in_.Received("cmdline"), "") << "the game started";
}

TEST_F(LaunchCommands, FailingServicesSwitchToOfflineAndTheNextPlayLaunchesOffline) {
  // The service failing, and the connection breaking off in the middle of its answer.
  for (json fault : {json{{"status", 503}}, json{{"truncate", 5}}}) {
    SCOPED_TRACE(fault.dump());
    // The round before ended offline, and an offline launch would not ask the session service at
    // all.
    net::SetMode(net::kOnline);
    page_.Clear();
    // Removes the command line recorded by the previous round's offline launch, which would look
    // like a game started in this one.
    fs::remove(in_.root + "/received/cmdline");
    // The first round's fault becomes {"status": 503, "host": "sessions", "path":
    // "/game-session/new"}.
    fault.update({{"host", "sessions"}, {"path", "/game-session/new"}});
    ASSERT_TRUE(services_->AddFault(fault));
    app_->LaunchGame();
    // The services work again from here, so the offline launch below follows from the stored mode
    // and not from another failure.
    ASSERT_TRUE(services_->ClearFaults());
    EXPECT_EQ(net::Current(), net::kOffline);
    EXPECT_EQ(page_.Events(), (std::vector<std::string>{"setNetworkMode:offline",
                                                        "notify:launch_game.play_request_failed:error:15000"}));
    EXPECT_EQ(in_.Received("cmdline"), "");
    EXPECT_EQ(app_->GetLaunchAuthMode(), auth::Mode::Offline);

    page_.Clear();
    app_->LaunchGame();
    EXPECT_EQ(page_.Events(), std::vector<std::string>{});
    EXPECT_EQ(Arg("--auth-mode"), "offline");
    EXPECT_EQ(Arg("--uuid"), app_->GetUserProfile()->UUID);
    // The 17 arguments of a signed-in launch less two token flags and their values.
    EXPECT_EQ(Received().size(), 13u) << "no tokens offline";
  }
}

TEST_F(LaunchCommands, FailedGamesAndDamagedBuildsBecomeNotifications) {
  {
    // Limited to this launch, so the exit code cannot be the cause of the second failure below.
    testsupport::ScopedEnv code("ORLITH_CLIENT_EXIT_CODE", "1");
    app_->LaunchGame();
  }
  EXPECT_EQ(page_.Events(), std::vector<std::string>{"notify:launch_game.game_crashed:error:30000"});
  // A crash says nothing about the account or the network, so both stay as they were.
  EXPECT_TRUE(app_->IsUserLoggedIn());
  EXPECT_EQ(net::Current(), net::kOnline);

  page_.Clear();
  fs::remove(in_.root + "/received/cmdline");
  { std::ofstream(in_.game.Directory + "/Assets.zip", std::ios::app) << "x"; }
  // One added byte changes the archive's size, which is noticed before the game is started.
  app_->LaunchGame();
  EXPECT_EQ(page_.Events(), std::vector<std::string>{"notify:launch_game.invalid_file_sizes:error:30000"});
  EXPECT_EQ(in_.Received("cmdline"), "") << "the game started";
}

TEST_F(LaunchCommands, LastKnownGoodBuild) {
  EXPECT_EQ(app_->GetGameVersion(), "1.0.0");
  EXPECT_EQ(app_->GetLastKnownGoodVersion(), std::nullopt);
  app_->LaunchLastKnownGood();  // none kept: like a failed request
  EXPECT_EQ(net::Current(), net::kOffline);

  // The failed request above switched to offline; an authenticated launch needs the mode set back.
  net::SetMode(net::kOnline);
  page_.Clear();
  // Shares the directory and binary of the installed game under another version, so it can really
  // be started.
  auto lkg = in_.game;
  lkg.Version = "0.9.0";
  app_->Env()->AddDependency("lkg", lkg);
  EXPECT_EQ(app_->GetLastKnownGoodVersion(), "0.9.0");
  app_->LaunchLastKnownGood();
  EXPECT_EQ(page_.Events(), std::vector<std::string>{});
  EXPECT_EQ(Arg("--auth-mode"), "authenticated");
}

// The player's word on error reports holds: a session that captures errors sends nothing with
// the switch off (not even once it is on again), and sends them with it on. The switch belongs
// to the installation: it outlives a sign-out.
TEST_F(LaunchCommands, ErrorReportsReachTheServicesOnlyWithConsent) {
  ASSERT_TRUE(sentry::Init({.dsn = "https://pubkey@errors." + services_->Domain() + "/7", .release = "test"}));
  // Sends this test's reports through the real capture path; TearDown disconnects it again.
  report::Connect({.capture = sentry::Capture, .flush = [](std::chrono::milliseconds t) { sentry::Flush(t); }});
  // The services process is shared by the suite and may hold reports from earlier tests.
  ASSERT_TRUE(services_->Admin("DELETE", "/error-reports"));
  testsupport::ScopedEnv code("ORLITH_CLIENT_EXIT_CODE", "1");

  EXPECT_TRUE(app_->GetSendErrorReports()) << "on by default";
  ASSERT_TRUE(app_->SetSendErrorReports(false));
  app_->LaunchGame();
  EXPECT_EQ(page_.Events(), std::vector<std::string>{"notify:launch_game.game_crashed:error:30000"});
  // Without the flush an empty list could just mean that the report was still on its way.
  ASSERT_TRUE(sentry::Flush(10s));
  EXPECT_EQ(ErrorReports(), std::vector<std::string>{}) << "sent without consent";

  app_->LogoutUser();
  EXPECT_FALSE(app_->GetSendErrorReports()) << "lost with the sign-out";
  // A new App has only the stored settings to go by, so this shows that the choice was written to
  // disk.
  EXPECT_FALSE(app::App().GetSendErrorReports()) << "lost at a restart";
  // SignIn waits for a reload, and one recorded before this point would end that wait too early.
  page_.Clear();
  SignIn();

  ASSERT_TRUE(app_->SetSendErrorReports(true));
  app_->LaunchGame();
  ASSERT_TRUE(sentry::Flush(10s));
  auto reports = ErrorReports();
  // Two crashes but one report: the crash that happened while the switch was off is not sent
  // later.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("game process exited with code 1"), std::string::npos) << reports[0];
}

// Signed in, played, the game crashed: the diagnostics tell a helper what they need and none
// of the secrets the services handed out on the way.
TEST_F(LaunchCommands, DiagnosticsOfAFailedSessionHoldNoSecret) {
  app_->SetGameWatcher({ORLITH_GAME_WATCHER});
  {
    // Ends the demo game by signal 11, which the diagnostics below give as "11 (SEGV)".
    testsupport::ScopedEnv sig("ORLITH_CLIENT_EXIT_SIGNAL", "11");
    app_->LaunchGame();
  }
  EXPECT_EQ(page_.Events(), std::vector<std::string>{"notify:launch_game.game_crashed:error:30000"});
  // The session's log, as the log file holds it.
  std::string log = page_.Log();
  { std::ofstream(logging::LogFilePath(), std::ios::binary | std::ios::trunc) << log; }
  // Makes sure the crash is in the log before the diagnostics are expected to repeat it.
  ASSERT_NE(log.find("game process exited prematurely"), std::string::npos);

  std::string text = app_->GetDiagnostics(1.5);
  auto acct = app_->Auth()->GetAccount();
  // The tokens of the account, those handed to the game and the sign-in code; the ids and names of
  // the profiles are added below.
  std::vector<std::string> secrets = {acct->Token.AccessToken, acct->Token.RefreshToken, Arg("--identity-token"),
                                      Arg("--session-token"), oauthCode_};
  for (const auto& p : app_->GetUserProfiles()) secrets.insert(secrets.end(), {p.UUID, p.Username});
  for (const auto& secret : secrets) {
    // A very short value could turn up in the text by chance and prove nothing.
    ASSERT_GE(secret.size(), 4u);
    EXPECT_EQ(text.find(secret), std::string::npos) << "in the diagnostics: " << secret;
  }

  for (const std::string& held :
       {"version: " + build::Version(), "branch: " + build::Branch(), std::string("channel: release"),
        std::string("installed: release game 1.0.0"), std::string("mode: online"), std::string("scale: 1.5"),
        std::string("send error reports: on"), std::string("ended by signal: 11 (SEGV)"),
        std::string("fatal error, aborting"), std::string("game process exited prematurely")}) {
    EXPECT_NE(text.find(held), std::string::npos) << "missing: " << held << "\n" << text;
  }
  // The log comes last, and ends as the log does.
  const std::regex message(R"(msg="[^"]*")");
  std::smatch lastMessage;
  // Runs through all matches and keeps the last. A match points into log, so that string must not
  // change while lastMessage is in use.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), message); it != std::sregex_iterator(); ++it)
    lastMessage = *it;
  ASSERT_FALSE(lastMessage.empty());
  // Cuts trailing newlines and then keeps the last line: "a\nb\n\n" becomes "a\nb" and then "b".
  // Without a newline rfind gives npos, and npos + 1 is 0, so the whole text stays.
  std::string textEnd = text.substr(0, text.find_last_not_of('\n') + 1);
  textEnd = textEnd.substr(textEnd.rfind('\n') + 1);
  // Only the msg part is compared, since other fields of the line may have been masked.
  EXPECT_NE(textEnd.find(lastMessage.str()), std::string::npos) << lastMessage.str() << " / " << textEnd;

  // The crash is noticed at the next start until the player dismisses it.
  EXPECT_EQ((*app::App().GetLastGameCrash())["signal"], 11);
  // Dismissing clears the stored crash, so nothing is left to show afterwards.
  ASSERT_TRUE(app_->DismissGameCrash());
  EXPECT_EQ(app_->GetLastGameCrash(), std::nullopt);
}

}  // namespace
