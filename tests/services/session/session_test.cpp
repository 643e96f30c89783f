// Minting a game session against orlith-devservices: a real signed-in request, the replies
// the service can give (faults through its admin port), and the requests never sent.
#include "services/session/session.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "net/jsonapi/json.h"
#include "net/net/mode.h"
#include "oauth_flow.h"
#include "services/endpoints/endpoints.h"

namespace {

// One service process, one sign-in and one profile are shared by the whole suite. Anything a test
// changes, such as faults or the network mode, has to be put back for the next one.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::DevServicesProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    // Ownership moves to a raw static pointer so that TearDownTestSuite decides when the process
    // object is destroyed.
    services_ = std::move(*s).release();
    // The endpoints must point at the local services before any launcher code builds a URL.
    endpoints::ResetForTest(services_->Domain());
    net::SetMode(net::kOnline);
    auto tokens = devtest::SignInTokens(*services_, "demo");
    access_ = tokens.value("access_token", "");
    // Client() sends access_, so the profile lookup below would go out with an empty bearer token
    // if this were not checked first.
    ASSERT_FALSE(access_.empty());
    // The account's first profile, as the launcher data names it.
    http::Client c = Client();
    auto data = jsonapi::Get<nlohmann::json>(&c, services_->Url("account-data", "/my-account/get-launcher-data"),
                                             {{"os", {"linux"}}, {"arch", {"amd64"}}});
    ASSERT_TRUE(data) << data.error().Message();
    uuid_ = (*data)["profiles"][0]["uuid"];
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
    endpoints::ResetForTest();
  }
  // Runs after failed tests too, so a fault left behind by an early ASSERT or a test that ended
  // offline does not spoil the next test.
  void TearDown() override {
    ASSERT_TRUE(services_->ClearFaults());
    net::SetMode(net::kOnline);
  }

  // A client trusting the services' CA that sends the account's bearer token.
  static http::Client Client() {
    http::Client c = services_->Client();
    // The token is read from the static member on each request, so the lambda needs no capture and
    // the client can be copied freely.
    c.middleware = [](http::Request& req, const http::RoundTrip& next) {
      req.headers.Set("Authorization", "Bearer " + access_);
      return next(req);
    };
    return c;
  }
  // Affects only the session request, so the other services keep answering normally. A failing
  // ASSERT in here returns from this helper, not from the calling test.
  static void Fault(int status, const std::string& body) {
    ASSERT_TRUE(
        services_->AddFault({{"host", "sessions"}, {"path", "/game-session/new"}, {"status", status}, {"body", body}}));
  }

  static testsupport::DevServicesProcess* services_;
  static std::string access_;
  static std::string uuid_;
};
testsupport::DevServicesProcess* SessionTest::services_ = nullptr;
std::string SessionTest::access_;
std::string SessionTest::uuid_;

TEST_F(SessionTest, MintsASessionForTheProfile) {
  http::Client c = Client();
  auto s = session::CreateGameSession(&c, uuid_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->IdentityToken.empty());
  EXPECT_FALSE(s->SessionToken.empty());
  EXPECT_GT(s->ExpiresAt, std::chrono::system_clock::now());
  auto again = session::CreateGameSession(&c, uuid_);
  ASSERT_TRUE(again);
  // A second call must mint anew; a cached session would repeat the identity token.
  EXPECT_NE(again->IdentityToken, s->IdentityToken);

  // A profile of another account is refused.
  auto foreign = session::CreateGameSession(&c, "profile-of-someone-else");
  ASSERT_FALSE(foreign);
  // The status is looked up through the error chain, because CreateGameSession wraps what the HTTP
  // layer reports.
  const auto* status = errors::As<jsonapi::StatusError>(foreign.error());
  ASSERT_TRUE(status) << foreign.error().Message();
  EXPECT_EQ(status->StatusCode, 403);
}

TEST_F(SessionTest, RepliesOfTheService) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: accepted
    // 0 means that no StatusError may be in the chain, as when the service answered with a success
    // status but an unusable body.
    int statusInChain = 0;
  };
  // Only the identity token is mandatory: a missing session token or expiry passes. A 204 has no
  // body and so fails for the missing token, not for its status. An expiry that is present but
  // unreadable fails the whole reply, even with a good identity token.
  const Case cases[] = {
      {201, R"({"sessionToken":"s","identityToken":"i","expiresAt":"2030-01-01T00:00:00Z"})", ""},
      {200, R"({"identityToken":"i"})", ""},  // an empty session token is accepted
      {204, "", "session response missing identity token"},
      {200, R"({"sessionToken":"s","identityToken":""})", "session response missing identity token"},
      {200, R"({"identityToken":"i","expiresAt":"soon"})",
       "failed to create game session: could not decode response: "},
      {401, "expired", "failed to create game session: HTTP status: 401 (body: \"expired\")", 401},
  };
  http::Client c = Client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body);
    Fault(tc.status, tc.body);
    auto s = session::CreateGameSession(&c, uuid_);
    // Cleared before the result is checked, so each case starts with its own fault alone.
    ASSERT_TRUE(services_->ClearFaults());
    if (tc.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->IdentityToken, "i");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with(tc.error)) << s.error().Message();
    const auto* status = errors::As<jsonapi::StatusError>(s.error());
    // The 401 case expects 401 here; the other rejected cases have no StatusError and compare 0
    // with 0.
    EXPECT_EQ(status ? status->StatusCode : 0, tc.statusInChain);
  }
}

TEST_F(SessionTest, RequestsNeverSent) {
  http::Client c = Client();
  // Empties the service's request record, so that what is read back at the end stems from the
  // calls in this test.
  ASSERT_TRUE(services_->Admin("DELETE", "/requests"));
  EXPECT_EQ(session::CreateGameSession(nullptr, uuid_).error().Message(), "http client is required");
  EXPECT_EQ(session::CreateGameSession(&c, "").error().Message(), "uuid is required");
  // Set after the two argument checks, so those errors are shown to come from the arguments and
  // not from being offline.
  net::SetMode(net::kOffline);
  auto offline = session::CreateGameSession(&c, uuid_);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(errors::Is(offline.error(), net::ErrOffline())) << offline.error().Message();
  auto seen = services_->Admin("GET", "/requests");
  ASSERT_TRUE(seen);
  // The path of the session request is /game-session/new, so its absence from the whole record
  // shows that none of the three calls reached the service.
  EXPECT_EQ(seen->dump().find("game-session"), std::string::npos) << seen->dump();
}

}  // namespace
