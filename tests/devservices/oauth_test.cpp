// The sign-in pages, the accounts redirect page and the token endpoint: PKCE, client and
// redirect checks, one-time codes, refresh rotation with reuse detection, and revocation.
#include <gtest/gtest.h>

#include "harness.h"
#include "oauth_flow.h"

namespace {

using devtest::AuthUrl;
using devtest::PostForm;
using devtest::QueryValue;
using devtest::StateData;

// The tests share one server on a temporary data directory, and nothing is reset between them.
// Each test therefore signs in for its own codes and tokens, and the admin commands that act on a
// whole user name "tester" or "empty", so the sessions of "demo" are not touched.
class DevServicesOAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::DevServicesProcess::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // The raw pointer owns the process until TearDownTestSuite deletes it, which stops the child.
    svc_ = s->release();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  testsupport::DevServicesProcess& S() { return *svc_; }

  // Signs in through the pages and returns the code and the PKCE verifier that goes with it.
  std::pair<std::string, std::string> Code(const std::string& user = "demo") {
    auto pkce = devtest::NewPkce();
    auto loc = S().BrowserSignIn(AuthUrl(S(), pkce.challenge, StateData("st", 4242)), user, S().Password(user));
    EXPECT_TRUE(loc.has_value()) << (loc ? "" : loc.error().Message());
    // After a failed sign-in the code is empty, so the test goes on and its exchange is refused
    // instead of reading a missing value.
    return {loc ? QueryValue(*loc, "code") : "", pkce.verifier};
  }
  // Returns the form as a map so that a test can change or drop fields before posting it. The
  // redirect address has to be the one AuthUrl sent, because the server compares the two.
  std::map<std::string, std::string> Exchange(const std::string& code, const std::string& verifier) {
    return {{"grant_type", "authorization_code"},
            {"client_id", "orlith-launcher"},
            {"code", code},
            {"redirect_uri", S().Url("accounts", "/consent/client")},
            {"code_verifier", verifier}};
  }
  // Probes whether an access token still works: the tests expect 200 for a live one and 401 for a
  // withdrawn or expired one. A request without an answer gives -1, which cannot be mistaken for
  // either.
  int LauncherDataStatus(const std::string& accessToken) {
    http::Request req(
        testsupport::MakeRequest(S().Url("account-data", "/my-account/get-launcher-data?os=linux&arch=amd64"), "GET"));
    req.headers.Set("Authorization", "Bearer " + accessToken);
    auto res = S().Client().Do(std::move(req));
    return res ? res->statusCode : -1;
  }

  static testsupport::DevServicesProcess* svc_;
};
testsupport::DevServicesProcess* DevServicesOAuth::svc_ = nullptr;

TEST_F(DevServicesOAuth, SignInRedirectsToTheAccountsPageWhichSendsTheBrowserToTheLoopback) {
  auto pkce = devtest::NewPkce();
  // The distinctive inner state and port can be recognised again in the second redirect.
  std::string state = StateData("Q2XK7RZ4", 51234);
  auto loc = S().BrowserSignIn(AuthUrl(S(), pkce.challenge, state), "demo", S().Password("demo"));
  ASSERT_TRUE(loc.has_value()) << loc.error().Message();
  EXPECT_TRUE(loc->starts_with(S().Url("accounts", "/consent/client?"))) << *loc;
  EXPECT_EQ(QueryValue(*loc, "state"), state);
  EXPECT_FALSE(QueryValue(*loc, "code").empty());

  // The client does not follow redirects, so the second hop is requested by hand and its Location
  // read. Nothing listens on port 51234, and nothing needs to.
  auto page = S().Client().Do(testsupport::MakeRequest(*loc, "GET"));
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->statusCode, 302);
  std::string target = page->headers.Get("Location").value_or("");
  EXPECT_TRUE(target.starts_with("http://127.0.0.1:51234/authorization-callback?")) << target;
  // The accounts page unpacks the state data: the launcher gets back the inner value alone, while
  // the port has gone into the address.
  EXPECT_EQ(QueryValue(target, "state"), "Q2XK7RZ4");
  EXPECT_EQ(QueryValue(target, "code"), QueryValue(*loc, "code"));
}

TEST_F(DevServicesOAuth, CodeExchangeGivesWorkingTokens) {
  auto [code, verifier] = Code();
  auto r = PostForm(S(), Exchange(code, verifier));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["token_type"], "bearer");
  EXPECT_GT(r.body["expires_in"].get<int>(), 0);
  EXPECT_EQ(r.body["scope"], "openid offline auth:launcher");
  ASSERT_TRUE(r.body.contains("refresh_token"));
  // Uses the token on another service, which shows more than a well-formed answer would.
  EXPECT_EQ(LauncherDataStatus(r.body["access_token"]), 200);
}

TEST_F(DevServicesOAuth, CodeExchangeRefusesWhatDoesNotMatchTheSignIn) {
  struct Case {
    const char* name;
    // Edits a form that would otherwise be accepted, so each case differs from a good exchange in
    // one field.
    std::function<void(std::map<std::string, std::string>&)> change;
    int status;
    const char* error;
  };
  // A verifier that is missing is a malformed request, while one that does not fit is a bad grant.
  // The wrong verifier comes from a fresh pair and is well formed, so the comparison with the
  // challenge has to catch it. An unknown client is the one case with a 401.
  const Case cases[] = {
      {"wrong verifier", [](auto& f) { f["code_verifier"] = devtest::NewPkce().verifier; }, 400, "invalid_grant"},
      {"no verifier", [](auto& f) { f.erase("code_verifier"); }, 400, "invalid_request"},
      {"short verifier", [](auto& f) { f["code_verifier"] = "abc"; }, 400, "invalid_grant"},
      {"other redirect", [](auto& f) { f["redirect_uri"] = "https://evil.example/cb"; }, 400, "invalid_grant"},
      {"other client", [](auto& f) { f["client_id"] = "someone-else"; }, 401, "invalid_client"},
      {"unknown code", [](auto& f) { f["code"] = "ac_nope"; }, 400, "invalid_grant"},
      {"no grant type", [](auto& f) { f.erase("grant_type"); }, 400, "invalid_request"},
      {"password grant", [](auto& f) { f["grant_type"] = "password"; }, 400, "unsupported_grant_type"},
  };
  for (const auto& c : cases) {
    // Signs in again for each case, so no result depends on whether an earlier refusal used up the
    // code.
    auto [code, verifier] = Code();
    auto form = Exchange(code, verifier);
    c.change(form);
    auto r = PostForm(S(), form);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
}

TEST_F(DevServicesOAuth, ClientMayAuthenticateWithBasicHeaderButNotWithASecret) {
  auto [code, verifier] = Code();
  auto form = Exchange(code, verifier);
  // The client id moves from the form to the Basic header, where it stands before the colon.
  form.erase("client_id");
  EXPECT_EQ(PostForm(S(), form, "/oauth2/token", "orlith-launcher:").status, 200);

  auto [code2, verifier2] = Code();
  auto withSecret = Exchange(code2, verifier2);
  // The rest of this form is valid and its code is fresh, so the 401 comes from the secret alone.
  withSecret["client_secret"] = "guess";
  EXPECT_EQ(PostForm(S(), withSecret).status, 401);
}

TEST_F(DevServicesOAuth, ReplayedCodeFailsAndWithdrawsItsTokens) {
  auto [code, verifier] = Code();
  auto first = PostForm(S(), Exchange(code, verifier));
  ASSERT_EQ(first.status, 200);
  // The same code and verifier are sent a second time; nothing differs from the accepted request
  // except that the code has been used.
  auto again = PostForm(S(), Exchange(code, verifier));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "invalid_grant");
  // The access token came from the first, successful exchange, so the replay has to reach back and
  // withdraw it.
  EXPECT_EQ(LauncherDataStatus(first.body["access_token"]), 401);
}

TEST_F(DevServicesOAuth, RefreshRotatesAndReuseOfTheOldTokenEndsTheChain) {
  auto tokens = devtest::SignInTokens(S(), "demo");
  // Takes the refresh token as an argument, because the test presents both the old one and its
  // successor.
  auto refresh = [&](const std::string& rt) {
    return PostForm(S(), {{"grant_type", "refresh_token"}, {"client_id", "orlith-launcher"}, {"refresh_token", rt}});
  };
  auto second = refresh(tokens["refresh_token"]);
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_NE(second.body["refresh_token"], tokens["refresh_token"]);
  EXPECT_NE(second.body["access_token"], tokens["access_token"]);
  // Shows that the new token works before the replay, so the 401 further down can be put down to
  // the replay.
  EXPECT_EQ(LauncherDataStatus(second.body["access_token"]), 200);

  // The first refresh token was replaced by the call above, so presenting it again counts as
  // reuse.
  auto replay = refresh(tokens["refresh_token"]);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body["error"], "invalid_grant");
  // The replay may come from a thief: the current tokens of the chain stop working too.
  EXPECT_EQ(LauncherDataStatus(second.body["access_token"]), 401);
  // The newest refresh token has not been used yet, but it belongs to the same chain and must fail
  // as well.
  EXPECT_EQ(refresh(second.body["refresh_token"]).status, 400);
}

TEST_F(DevServicesOAuth, RevocationEndsAccess) {
  auto viaEndpoint = devtest::SignInTokens(S(), "demo");
  // The refresh token is what gets revoked, yet the access token issued with it must stop working
  // too.
  auto r = PostForm(S(), {{"token", viaEndpoint["refresh_token"]}, {"client_id", "orlith-launcher"}}, "/oauth2/revoke");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(LauncherDataStatus(viaEndpoint["access_token"]), 401);

  auto viaAdmin = devtest::SignInTokens(S(), "tester");
  // Signed in before the revocation, so that a live session of another user exists when the
  // command runs.
  auto other = devtest::SignInTokens(S(), "demo");
  ASSERT_TRUE(S().Admin("POST", "/revoke", {{"username", "tester"}}).has_value());
  EXPECT_EQ(LauncherDataStatus(viaAdmin["access_token"]), 401);
  // The command names one user, and the other user's session must go on working.
  EXPECT_EQ(LauncherDataStatus(other["access_token"]), 200);
  // With the refresh token refused too, the revoked user cannot get new access without signing in
  // again.
  auto renew = PostForm(S(), {{"grant_type", "refresh_token"},
                              {"client_id", "orlith-launcher"},
                              {"refresh_token", viaAdmin["refresh_token"]}});
  EXPECT_EQ(renew.status, 400);
}

TEST_F(DevServicesOAuth, ExpiredAccessTokenIsRefusedAndRenewable) {
  auto tokens = devtest::SignInTokens(S(), "empty");
  // Unlike a revocation, this ends the access token but leaves the refresh token usable, as the
  // renewal below shows.
  ASSERT_TRUE(S().Admin("POST", "/expire", {{"username", "empty"}}).has_value());
  EXPECT_EQ(LauncherDataStatus(tokens["access_token"]), 401);
  auto renewed = PostForm(
      S(),
      {{"grant_type", "refresh_token"}, {"client_id", "orlith-launcher"}, {"refresh_token", tokens["refresh_token"]}});
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(LauncherDataStatus(renewed.body["access_token"]), 200);
}

TEST_F(DevServicesOAuth, AuthorizationRequestChecks) {
  auto pkce = devtest::NewPkce();
  std::string state = StateData("s", 1000);
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    int status;
    const char* redirectError;  // null: an error page, no redirect
  };
  // With an unknown client or a foreign redirect address the server must not send the browser
  // anywhere, so it answers with a 400 page. In the other cases the client and the address are
  // good, and the error travels back in the redirect.
  const Case cases[] = {
      {"unknown client", {{"client_id", "other"}}, 400, nullptr},
      {"foreign redirect", {{"redirect_uri", "https://evil.example/cb"}}, 400, nullptr},
      {"plain challenge", {{"code_challenge_method", "plain"}}, 302, "invalid_request"},
      {"no challenge", {{"code_challenge", ""}}, 302, "invalid_request"},
      {"token response", {{"response_type", "token"}}, 302, "unsupported_response_type"},
      {"unknown scope", {{"scope", "openid admin"}}, 302, "invalid_scope"},
      {"no state", {{"state", ""}}, 302, "invalid_request"},
  };
  for (const auto& c : cases) {
    // The parameters of the case replace the defaults of a valid request, so one thing is wrong at
    // a time.
    auto res = S().Client().Do(testsupport::MakeRequest(AuthUrl(S(), pkce.challenge, state, c.params), "GET"));
    ASSERT_TRUE(res.has_value()) << c.name;
    EXPECT_EQ(res->statusCode, c.status) << c.name;
    if (c.redirectError) {
      std::string loc = res->headers.Get("Location").value_or("");
      EXPECT_EQ(QueryValue(loc, "error"), c.redirectError) << c.name;
      // The state must come back unchanged with the error. Where the case overrides it with an
      // empty one, the expected value is empty, which is also what QueryValue gives for an absent
      // key.
      EXPECT_EQ(QueryValue(loc, "state"), c.params.contains("state") ? c.params.at("state") : state) << c.name;
    }
  }
}

TEST_F(DevServicesOAuth, WrongPasswordShowsTheFormAgainAndDenialRedirectsWithAnError) {
  auto pkce = devtest::NewPkce();
  std::string state = StateData("s", 1000);
  auto bad = S().BrowserSignIn(AuthUrl(S(), pkce.challenge, state), "demo", "not-the-password");
  ASSERT_FALSE(bad.has_value());
  // BrowserSignIn stops at the login answer and puts its status into the message, so the number is
  // looked for there.
  EXPECT_NE(bad.error().Message().find("401"), std::string::npos) << bad.error().Message();

  // The last argument denies consent. The call still returns a value, because a denial also ends
  // in a redirect.
  auto denied = S().BrowserSignIn(AuthUrl(S(), pkce.challenge, state), "demo", S().Password("demo"), false);
  ASSERT_TRUE(denied.has_value()) << denied.error().Message();
  EXPECT_EQ(QueryValue(*denied, "error"), "access_denied");
  EXPECT_EQ(QueryValue(*denied, "code"), "");
  // The accounts page must pass a refusal on to the launcher's port as well, or the launcher would
  // go on waiting; port 1000 comes from the state data.
  auto page = S().Client().Do(testsupport::MakeRequest(*denied, "GET"));
  ASSERT_TRUE(page.has_value());
  std::string target = page->headers.Get("Location").value_or("");
  EXPECT_TRUE(target.starts_with("http://127.0.0.1:1000/authorization-callback?")) << target;
  EXPECT_EQ(QueryValue(target, "code"), "");
}

TEST_F(DevServicesOAuth, RedirectPageRefusesStateDataWithoutALauncherAddress) {
  // The cases fail at successive steps: decoding, parsing, then the fields. StateData writes both
  // fields and the port as a string, so a missing field or a numeric port needs JSON written by
  // hand. 70000 lies above the highest port, 65535.
  const std::pair<const char*, std::string> cases[] = {
      {"not base64", "%%%"},
      {"not JSON", devtest::Base64Url("hello", true)},
      {"no port", devtest::Base64Url(R"({"state":"s"})", true)},
      {"numeric port", devtest::Base64Url(R"({"state":"s","port":8080})", true)},
      {"port zero", StateData("s", 0)},
      {"port too big", devtest::Base64Url(R"({"state":"s","port":"70000"})", true)},
      {"no inner state", devtest::Base64Url(R"({"port":"8080"})", true)},
  };
  for (const auto& [name, state] : cases) {
    // The state goes into the URL without encoding, so the server sees the bytes of the case as
    // they stand.
    auto res =
        S().Client().Do(testsupport::MakeRequest(S().Url("accounts", "/consent/client?code=c&state=" + state), "GET"));
    ASSERT_TRUE(res.has_value()) << name;
    EXPECT_EQ(res->statusCode, 400) << name;
    // A refused state must not produce a redirect at all, not even to a default address.
    EXPECT_FALSE(res->headers.Get("Location").has_value()) << name;
  }
}

TEST_F(DevServicesOAuth, SecretsNeverReachTheLog) {
  // Walks the flow step by step instead of calling Code(), because the redirect URL itself is
  // needed below.
  auto pkce = devtest::NewPkce();
  auto loc = S().BrowserSignIn(AuthUrl(S(), pkce.challenge, StateData("s", 1)), "demo", S().Password("demo"));
  ASSERT_TRUE(loc.has_value());
  std::string code = QueryValue(*loc, "code");
  // The code stands in the query of this URL, so a log that recorded whole request lines would
  // give it away.
  ASSERT_TRUE(S().Client().Do(testsupport::MakeRequest(*loc, "GET")).has_value());
  auto tokens = PostForm(S(), Exchange(code, pkce.verifier));
  ASSERT_EQ(tokens.status, 200);
  EXPECT_EQ(LauncherDataStatus(tokens.body["access_token"]), 200);

  // Read after the last request, so the sign-in, the exchange and the use of the token have all
  // had their chance to be logged.
  std::string log = S().Log();
  // Without this check an empty or unreadable log would pass the search below, since ReadAll gives
  // an empty string for both.
  EXPECT_NE(log.find("/consent/client"), std::string::npos) << "the redirect page request is logged";
  for (const std::string& secret :
       {code, pkce.verifier, S().Password("demo"), tokens.body["access_token"].get<std::string>(),
        tokens.body["refresh_token"].get<std::string>()})
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in log: " << secret;
}

}  // namespace
