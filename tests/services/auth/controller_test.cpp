// The auth controller against a real TLS token endpoint and account-data service: restore,
// damaged files, sign-in, token changes and their saves, sign-out, and concurrent use.
#include "services/auth/controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"
#include "system/crypto/crypto.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Drives the sign-in controller through its life: start with or without a file, login, token
// renewal, saving, restart and logout. A local TLS server plays both the token endpoint and the
// account-data service, and fixture variables steer its answers. Controllers made by one test
// share a single account file, so building a second one imitates a restart. Captured log lines
// show whether a token change led to a save, and the file shows what was saved.
constexpr const char* kLauncherData =
    R"({"owner":"o","profiles":[{"username":"Ayla","uuid":"u-1","entitlements":["patchline.beta"]}],"patchlines":{"release":{"buildVersion":"v1","newest":3}}})";

class ControllerTest : public ::testing::Test {
 protected:
  // Routes come first, then the start, then the endpoints, because the port is not known before
  // the server runs.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "auth-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    file_ = dir_ + "/account.dat";
    auto& r = server_.Routes();
    r.Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's own threads, so the counters and recorded headers are
      // guarded by mu_.
      std::lock_guard lk(mu_);
      tokenCalls_++;
      // With rotation the names carry the call number: the first renewal gives access-1 and
      // refresh-1, the second access-2 and refresh-2. Without it the caller's refresh token is
      // echoed and the access token stays access-1, so nothing but the expiry can change.
      std::string refresh = rotate_ ? "refresh-" + std::to_string(tokenCalls_) : req.get_param_value("refresh_token");
      std::string access = rotate_ ? "access-" + std::to_string(tokenCalls_) : "access-1";
      res.set_content(R"({"access_token":")" + access + R"(","token_type":"bearer","refresh_token":")" + refresh +
                          R"(","expires_in":)" + std::to_string(ttl_) + "}",
                      "application/json");
    });
    r.Get("/my-account/get-launcher-data", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auths_.push_back(req.get_header_value("Authorization"));
      res.status = dataStatus_;
      res.set_content(kLauncherData, "application/json");
    });
    server_.Start();
    endpoints::ResetForTest("localhost:" + std::to_string(server_.Port()));
    ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile().c_str(), 1);
    build::OverrideForTest(build::Version(), "release");
  }
  void TearDown() override {
    build::OverrideForTest(build::Version(), "dev");
    // Stopped before the members go away: the handlers use mu_ and auths_, which are declared
    // after server_ and therefore destroyed before it.
    server_.Stop();
    endpoints::ResetForTest();
    fs::remove_all(dir_);
  }

  std::unique_ptr<auth::Controller> NewController() {
    oauth::Config cfg = oauth::DefaultConfig();
    cfg.CaBundle = testsupport::CaFile();
    return std::make_unique<auth::Controller>(file_, cfg);
  }
  // One request through the controller's client (which may renew and report the token).
  void Use(const auth::Controller& c) {
    auto client = c.GetClient();
    ASSERT_TRUE(client);
    http::Request req;
    req.url = endpoints::AccountLauncherData();
    auto r = client->Do(std::move(req));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Reads the file itself and not a controller's memory; value() throws if it is missing or
  // unreadable.
  account::Account Saved() { return account::Account::ReadFile(file_).value(); }

  std::string dir_, file_;
  testsupport::HttpServer server_;
  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", std::nullopt};
  std::mutex mu_;
  int tokenCalls_ = 0;
  bool rotate_ = true;
  int ttl_ = 3600;
  int dataStatus_ = 200;
  std::vector<std::string> auths_;
};

TEST_F(ControllerTest, NoFileMeansSignedOut) {
  auto c = NewController();
  // A missing file is a normal signed-out start, so Init succeeds.
  ASSERT_TRUE(c->Init());
  EXPECT_FALSE(c->HasAccount());
  EXPECT_FALSE(c->GetClient());
}

TEST_F(ControllerTest, UnreadableFilesAreRemoved) {
  // Properly encrypted, but with a key other than the launcher's, as if the file came from
  // elsewhere. Its first 20 bytes serve below as a ciphertext that breaks off.
  std::string foreign = crypto::Encrypt(R"({"profiles":[]})", std::string(32, 'z')).value();
  for (std::string content :
       std::vector<std::string>{foreign, "", "garbage", R"({"token":[]})", foreign.substr(0, 20)}) {
    std::ofstream(file_, std::ios::binary) << content;
    testsupport::LogCapture logs;
    auto c = NewController();
    // Damage does not stop the start: Init succeeds, the user is signed out, and the file is
    // removed so that the next start does not meet it again.
    ASSERT_TRUE(c->Init());
    EXPECT_FALSE(c->HasAccount());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(logs.Matching({"level=ERROR", "unable to read account file", "file=" + file_}).size(), 1u);
  }
}

TEST_F(ControllerTest, LoginRestoreRenewAndLogout) {
  auto c = NewController();
  ASSERT_TRUE(c->Init());
  // Still valid for an hour, so Login uses it as it is, and the data service sees access-0 instead
  // of a renewed token.
  oauth::Token t{"access-0", "bearer", "refresh-0", system_clock::now() + hours(1)};
  ASSERT_TRUE(c->Login(t));
  EXPECT_EQ(auths_, std::vector<std::string>{"Bearer access-0"});
  auto acct = c->GetAccount();
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->Profiles.at(0).UUID, "u-1");
  EXPECT_EQ(acct->Token.RefreshToken, "refresh-0");
  EXPECT_FALSE(fs::exists(file_));  // the sign-in flow saves, not Login

  {
    // First use reports the stored token: equal, so nothing is saved.
    testsupport::LogCapture logs;
    Use(*c);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(logs.Matching({"requesting account save"}).empty());
  }
  c->SaveAccount("login_success");
  EXPECT_EQ(Saved().Token.AccessToken, "access-0");

  // A restart restores it, and the restored client renews an expired token and saves it.
  c->Update([](account::Account& a) {
    // Puts the expiry a minute in the past, so that the restarted controller has to renew before
    // its first request.
    a.Token.ExpiresAt = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 60;
  });
  c->SaveAccount("test");
  auto restarted = NewController();
  ASSERT_TRUE(restarted->Init());
  ASSERT_TRUE(restarted->HasAccount());
  {
    testsupport::LogCapture logs;
    // This is the first call to the token endpoint in the test, hence access-1 and refresh-1 in
    // the checks below.
    Use(*restarted);
    EXPECT_EQ(logs.Matching({"requesting account save", "cause=token_changed"}).size(), 1u);
    // The save is logged with its cause, but the new refresh token must not appear in any log
    // line.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("refresh-1"), std::string::npos) << line;
  }
  EXPECT_EQ(Saved().Token.AccessToken, "access-1");
  EXPECT_EQ(Saved().Token.RefreshToken, "refresh-1");
  // The renewed token has to reach the record in memory as well as the file. Otherwise a later
  // save would put the old refresh token back.
  EXPECT_EQ(restarted->GetAccount()->Token.RefreshToken, "refresh-1");

  // Signing out drops the account, the client and the file together, so a restart cannot bring the
  // session back.
  restarted->Logout();
  EXPECT_FALSE(restarted->HasAccount());
  EXPECT_FALSE(restarted->GetClient());
  EXPECT_FALSE(fs::exists(file_));
  c->SaveAccount("stale");  // the other controller still has a record; that is the test's doing
}

TEST_F(ControllerTest, ExpiryOnlyChangeIsNotSaved) {
  rotate_ = false;  // the endpoint hands back the same tokens with a new expiry
  auto c = NewController();
  // The token expired an hour ago, so it is renewed during the login, before the account data is
  // fetched.
  ASSERT_TRUE(c->Login({"access-1", "bearer", "refresh-0", system_clock::now() - hours(1)}));
  // The sign-in's temporary client renewed it; the renewed token is the one kept.
  EXPECT_EQ(c->GetAccount()->Token.AccessToken, "access-1");
  // An expiry of 1 is one second after the start of 1970, so the record's token counts as long
  // expired while its two token strings stay unchanged.
  c->Update([](account::Account& a) { a.Token.ExpiresAt = 1; });
  testsupport::LogCapture logs;
  Use(*c);
  // New expiry, same tokens: not worth a write, since the saved refresh token still works after a
  // restart.
  EXPECT_TRUE(logs.Matching({"requesting account save"}).empty());
}

TEST_F(ControllerTest, FailedLoginKeepsThePreviousState) {
  auto c = NewController();
  ASSERT_TRUE(c->Login({"access-0", "bearer", "refresh-0", system_clock::now() + hours(1)}));
  // From here the data service fails, although the token itself is still valid.
  dataStatus_ = 500;
  auto r = c->Login({"access-9", "bearer", "refresh-9", system_clock::now() + hours(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "unable to refresh account after login: error fetching account launcher data: HTTP status: 500"))
      << r.error().Message();
  // The new token replaces the old one only after the account data has arrived, so a failed second
  // login leaves the first session usable.
  EXPECT_EQ(c->GetAccount()->Token.AccessToken, "access-0");
}

TEST_F(ControllerTest, ConcurrentSavesChangesAndRenewalsStayConsistent) {
  ttl_ = 10;  // inside the renewal margin from the start: every request renews and saves
  auto c = NewController();
  ASSERT_TRUE(c->Login({"access-0", "bearer", "refresh-0", system_clock::now() - hours(1)}));
  c->SaveAccount("login_success");
  {
    // The jthreads join at the end of this block, so the checks after it see the work finished.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        // Asks for the client again on each round, while the other two threads change and save the
        // same account.
        auto client = c->GetClient();
        http::Request req;
        req.url = endpoints::AccountLauncherData();
        EXPECT_TRUE(client->Do(std::move(req)));
      }
    });
    for (int t = 0; t < 2; t++) {
      // Captures t by value because the loop changes it while the thread runs; c is shared by
      // reference, which is the point of the test.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; i++) {
          c->Update([&](account::Account& a) { a.SetLanguage("lang-" + std::to_string(t) + "-" + std::to_string(i)); });
          c->SaveAccount("set_language");
          EXPECT_TRUE(c->GetAccount());
        }
      });
    }
  }
  // The five requests each renew at least once. Reading the counter without the lock is fine here,
  // as the requests have returned.
  EXPECT_GE(tokenCalls_, 5);
  // One last save after the threads have ended, so that file and memory can be compared; an
  // interleaved write or a lost change would make the two texts differ.
  c->SaveAccount("final");
  EXPECT_EQ(Saved().Marshal(), c->GetAccount()->Marshal());
}

}  // namespace
