// The full browser sign-in against orlith-devservices: the application's sign-in URL, the
// service's sign-in and consent pages, the redirect to the loopback, the code exchange, the
// saved account and "reload"; a restart that restores it; a renewal saved with cause
// "token_changed"; sign-out. Also the attempt's failures as the interface sees them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "harness.h"
#include "net/net/mode.h"
#include "services/account/account.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "system/crypto/crypto.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A private data home, chosen before the storage paths are first computed and removed at exit.
const struct DataHome {
  std::string dir;
  DataHome() {
    std::string tmpl = (fs::temp_directory_path() / "signin-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataHome() { fs::remove_all(dir); }
} kDataHome;

// Events to the page and every log line.
class Page {
 public:
  Page() {
    logging::SetMinLevel(logging::Level::Debug);
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_ += std::string(line) + "\n";
    });
  }
  ~Page() { logging::SetSink(nullptr); }

  shell::Context Context() {
    return shell::Context([this](const std::string& name, const json& args) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, args);
      cv_.notify_all();
    });
  }
  // The payload of the next event named `name` after the `seen` ones already taken.
  std::optional<json> Next(const std::string& name, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    std::optional<json> got;
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = taken_; i < events_.size(); i++) {
        if (events_[i].first == name) {
          got = events_[i].second;
          taken_ = i + 1;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  size_t taken_ = 0;
  std::string log_;
};

class SignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::DevServicesProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    services_ = std::move(*s).release();
    endpoints::ResetForTest(services_->Domain());
    ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", services_->CaFile().c_str(), 1);
    net::SetMode(net::kOnline);
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override { fs::remove_all(orlith::StorageDir()); }

  // Follows the consent redirect like a browser: to the accounts page, then to the loopback.
  static errors::Result<http::Response> Browse(const std::string& url) {
    auto redirect = services_->Client().Do(testsupport::MakeRequest(url));
    if (!redirect) return redirect;
    auto to = redirect->headers.Get("Location");
    if (redirect->statusCode != 302 || !to || !to->starts_with("http://127.0.0.1:"))
      return errors::Fail(errors::New("accounts page did not send the browser to the loopback"));
    return http::Client{}.Do(testsupport::MakeRequest(*to));
  }
  static std::string AccountFile() { return orlith::StorageDir() + "/account.dat"; }

  static testsupport::DevServicesProcess* services_;
};
testsupport::DevServicesProcess* SignInTest::services_ = nullptr;

TEST_F(SignInTest, SignInRestartRenewalAndSignOut) {
  // Short-lived access tokens: each is inside the renewal margin, so every use renews it.
  ASSERT_TRUE(services_->Admin("POST", "/config", {{"access_token_ttl", 5}, {"refresh_token_ttl", 600}}));
  Page page;
  std::set<std::string> secrets;
  {
    app::App a;
    a.Startup(page.Context());
    EXPECT_FALSE(a.IsUserLoggedIn());

    auto url = a.GenerateOauthURL();
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(a.GenerateOauthURL().value(), *url);  // the same attempt
    auto consent = services_->BrowserSignIn(*url, "demo", services_->Password("demo"));
    ASSERT_TRUE(consent) << consent.error().Message();
    auto result = Browse(*consent);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->statusCode, 200);
    EXPECT_NE(result->body.find("Authentication Successful"), std::string::npos);

    ASSERT_TRUE(page.Next("reload"));
    EXPECT_TRUE(a.IsUserLoggedIn());
    EXPECT_EQ(a.GetUserProfiles().size(), 2u);
    ASSERT_TRUE(a.GetUserProfile());
    EXPECT_EQ(a.GetUserProfile()->UUID, a.GetUserProfiles()[0].UUID);
    EXPECT_NE(page.Log().find("cause=login_success"), std::string::npos);
    auto saved = account::Account::ReadFile(AccountFile());
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_FALSE(saved->Token.AccessToken.empty());
    EXPECT_EQ(saved->SelectedProfile, a.GetUserProfile()->UUID);
    secrets.insert(saved->Token.AccessToken);
    secrets.insert(saved->Token.RefreshToken);
    // The attempt is over: the next sign-in would be a new one.
    auto next = a.GenerateOauthURL();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *url);
    a.LogoutUser();  // also closes that second attempt
    ASSERT_TRUE(page.Next("reload"));
    EXPECT_FALSE(fs::exists(AccountFile()));
    // Sign in again for the restart below.
    auto again = a.GenerateOauthURL();
    ASSERT_TRUE(again);
    auto consent2 = services_->BrowserSignIn(*again, "demo", services_->Password("demo"));
    ASSERT_TRUE(consent2);
    ASSERT_TRUE(Browse(*consent2));
    ASSERT_TRUE(page.Next("reload"));
    ASSERT_TRUE(fs::exists(AccountFile()));
  }

  // A restart restores the account.
  auto before = account::Account::ReadFile(AccountFile()).value();
  secrets.insert(before.Token.AccessToken);
  secrets.insert(before.Token.RefreshToken);
  app::App b;
  b.Startup(page.Context());
  ASSERT_TRUE(b.IsUserLoggedIn());
  EXPECT_EQ(b.GetUserProfile()->UUID, before.SelectedProfile);

  // A request renews the expired token and saves it.
  auto refreshed = b.RefreshUser(true, "check_for_updates");
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_TRUE(*refreshed);
  EXPECT_NE(page.Log().find("msg=\"requesting account save\" cause=token_changed"), std::string::npos);
  auto after = account::Account::ReadFile(AccountFile()).value();
  EXPECT_NE(after.Token.RefreshToken, before.Token.RefreshToken);
  EXPECT_EQ(after.Token.RefreshToken, b.Auth()->GetAccount()->Token.RefreshToken);
  secrets.insert(after.Token.AccessToken);
  secrets.insert(after.Token.RefreshToken);

  // Sign-out deletes the file, resets the mode and reloads.
  b.LogoutUser();
  ASSERT_TRUE(page.Next("reload"));
  EXPECT_FALSE(b.IsUserLoggedIn());
  EXPECT_FALSE(fs::exists(AccountFile()));
  EXPECT_EQ(net::Current(), net::kUnknown);
  net::SetMode(net::kOnline);

  // No token value ever reached the log.
  std::string log = page.Log();
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(log.find(s), std::string::npos) << "token in the log";
  }
  ASSERT_TRUE(services_->Admin("POST", "/config", {{"access_token_ttl", 3600}, {"refresh_token_ttl", 86400}}));
}

TEST_F(SignInTest, FailedAttemptsRaiseFatalErrors) {
  Page page;
  app::App a;
  a.Startup(page.Context());

  // Consent denied: the callback carries an error and no code. The browser sees the failure page, the interface the
  // error.
  auto url = a.GenerateOauthURL();
  ASSERT_TRUE(url);
  auto consent = services_->BrowserSignIn(*url, "demo", services_->Password("demo"), /*allow=*/false);
  ASSERT_TRUE(consent) << consent.error().Message();
  auto shown = Browse(*consent);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->statusCode, 500);
  EXPECT_NE(shown->body.find("Authentication Failed"), std::string::npos);
  auto failed = page.Next("error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)[0], "missing oauth code");

  // Nobody comes back in time.
  auto opts = oauth::LoopbackOptions{};
  opts.waitTimeout = 300ms;
  a.SetLoopbackOptionsForTest(opts);
  ASSERT_TRUE(a.GenerateOauthURL());
  auto err = page.Next("error");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[0], "oauth request timed out");
  EXPECT_FALSE(a.IsUserLoggedIn());
}

}  // namespace
