// The watch client: bearer header, renewal before expiry, and one change report per token.
#include <gtest/gtest.h>

#include <thread>

#include "oauth_fixture.h"
#include "services/oauth/oauth.h"

namespace {

using namespace std::chrono;
using oauthtest::FormValue;
using oauthtest::TokenEndpoint;

// Two servers take part: ep_ issues tokens and api_ stands for the service being called, noting
// the Authorization header of each request. Comparing the two shows whether a renewal happened and
// which token was then used.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Routes().Get("/api", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      headers_.push_back(req.get_header_value("Authorization"));
      res.set_content("{}", "application/json");
    });
    api_.Start();
  }

  // The change callback captures the fixture, so the returned client must not be used after the
  // test ends.
  http::Client Watch(oauth::Token t) {
    auto c = oauth::NewWatchClient(
        ctx::Context::Background(), std::move(t),
        [this](const oauth::Token& tok) {
          std::lock_guard lk(mu_);
          changes_.push_back(tok);
        },
        ep_.Config());
    // This bundle is for requests to api_; the token requests take theirs from the Config passed
    // above.
    c.caBundle = testsupport::CaFile();
    return c;
  }
  errors::Result<http::Response> Get(const http::Client& c) {
    http::Request req;
    req.url = api_.Url() + "/api";
    return c.Do(std::move(req));
  }

  TokenEndpoint ep_;
  testsupport::HttpServer api_;
  // Guards headers_ and changes_ while server threads and callbacks write them. The tests read
  // both without the lock, which works because their requests have returned by then.
  std::mutex mu_;
  std::vector<std::string> headers_;
  std::vector<oauth::Token> changes_;
};

TEST_F(WatchTest, ValidTokenIsReportedOnceOnFirstUse) {
  // The token type is left empty on purpose: the header must still say "Bearer".
  oauth::Token t{"access-1", "", "refresh-1", system_clock::now() + hours(1)};
  auto c = Watch(t);
  EXPECT_TRUE(changes_.empty());  // nothing before the first request
  ASSERT_TRUE(Get(c));
  ASSERT_TRUE(Get(c));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_TRUE(oauth::TokenEqual(changes_[0], t));
  EXPECT_EQ(headers_, (std::vector<std::string>{"Bearer access-1", "Bearer access-1"}));
  // A token with an hour left must not cause a call to the token endpoint.
  EXPECT_EQ(ep_.Calls(), 0u);
}

TEST_F(WatchTest, ExpiredTokenIsRenewedBeforeTheRequest) {
  // Within the 10-second margin counts as expired.
  auto c = Watch({"access-old", "Bearer", "refresh-old", system_clock::now() + seconds(5)});
  ASSERT_TRUE(Get(c));
  ASSERT_EQ(ep_.Calls(), 1u);
  EXPECT_EQ(FormValue(ep_.Requests()[0], "grant_type"), "refresh_token");
  EXPECT_EQ(FormValue(ep_.Requests()[0], "refresh_token"), "refresh-old");
  ASSERT_EQ(changes_.size(), 1u);
  // The single report carries the renewed token; the expired one is not reported at all.
  EXPECT_EQ(changes_[0].AccessToken, "access-new");
  EXPECT_EQ(changes_[0].RefreshToken, "refresh-new");
  EXPECT_EQ(headers_, std::vector<std::string>{"Bearer access-new"});
}

TEST_F(WatchTest, RenewalFailuresReachTheCaller) {
  // Without a refresh token there is nothing to renew with, yet the error must still count as a
  // retrieval failure.
  auto noRefresh = Watch({"access-old", "Bearer", "", system_clock::now() - hours(1)});
  auto r = Get(noRefresh);
  ASSERT_FALSE(r);
  // Only the end is compared, since the HTTP client may put its own text in front.
  EXPECT_TRUE(r.error().Message().ends_with("oauth2: token expired and refresh token is not set"))
      << r.error().Message();
  EXPECT_TRUE(oauth::IsRetrieveErr(r.error()));

  ep_.SetReply([](auto&, auto& res) { TokenEndpoint::Json(res, 400, R"({"error":"invalid_grant"})"); });
  auto revoked = Watch({"access-old", "Bearer", "refresh-revoked", system_clock::now() - hours(1)});
  auto r2 = Get(revoked);
  ASSERT_FALSE(r2);
  // The endpoint's refusal must stay reachable in the chain after passing through the HTTP client.
  EXPECT_NE(errors::As<oauth::RetrieveError>(r2.error()), nullptr);
  EXPECT_TRUE(headers_.empty());  // nothing went out unauthorised
  EXPECT_TRUE(changes_.empty());
}

TEST_F(WatchTest, ConcurrentRequestsRenewOnce) {
  auto c = Watch({"access-old", "Bearer", "refresh-old", system_clock::now() - hours(1)});
  {
    // The jthreads join when the inner block closes, so the counts below are read after all six
    // requests have ended.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; i++) threads.emplace_back([&] { EXPECT_TRUE(Get(c)); });
  }
  // One request renews and the other five must use its result; six separate renewals would send
  // the same refresh token six times.
  EXPECT_EQ(ep_.Calls(), 1u);
  EXPECT_EQ(changes_.size(), 1u);
  EXPECT_EQ(headers_.size(), 6u);
}

}  // namespace
