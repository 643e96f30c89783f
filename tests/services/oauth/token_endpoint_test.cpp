// The authorisation URL, the code exchange and the token endpoint's failure answers.
#include <gtest/gtest.h>

#include "base/errors/format.h"
#include "oauth_fixture.h"
#include "services/oauth/oauth.h"
#include "system/crypto/encoding.h"

namespace {

using oauthtest::FormValue;
using oauthtest::TokenEndpoint;

// The URL is compared as one string, so the order of the query keys is part of what is checked.
// Scopes are joined by a space, which is encoded as "+", while the colon in "auth:launcher"
// becomes %3A.
TEST(AuthCodeUrlTest, SortedKeysAndS256Challenge) {
  oauth::Config cfg;
  cfg.ClientID = "orlith-launcher";
  cfg.AuthURL = "https://oauth.accounts.example/oauth2/auth";
  cfg.RedirectURL = "https://accounts.example/consent/client";
  cfg.Scopes = {"openid", "offline", "auth:launcher"};
  std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";  // RFC 7636 appendix B
  EXPECT_EQ(oauth::AuthCodeURL(cfg, "st", verifier),
            "https://oauth.accounts.example/oauth2/auth?access_type=offline&client_id=orlith-launcher"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
            "&redirect_uri=https%3A%2F%2Faccounts.example%2Fconsent%2Fclient&response_type=code"
            "&scope=openid+offline+auth%3Alauncher&state=st");
}

TEST(ExchangeTest, SendsTheCodeGrantWithVerifier) {
  TokenEndpoint ep;
  // Read ahead of the exchange, so an expiry counted from any later moment plus 3600 s cannot fall
  // below the bound checked further down.
  auto before = std::chrono::system_clock::now();
  auto t = oauth::Exchange(ep.Config(), ctx::Context::Background(), "the-code", "the-verifier");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "access-new");
  EXPECT_EQ(t->RefreshToken, "refresh-new");
  // The endpoint answers "bearer" in lower case; Type() has to give the spelling used in the
  // Authorization header.
  EXPECT_EQ(t->Type(), "Bearer");
  ASSERT_TRUE(t->Expiry);
  EXPECT_GE(*t->Expiry, before + std::chrono::seconds(3600));
  auto seen = ep.Requests().back();
  EXPECT_EQ(FormValue(seen, "grant_type"), "authorization_code");
  EXPECT_EQ(FormValue(seen, "code"), "the-code");
  EXPECT_EQ(FormValue(seen, "code_verifier"), "the-verifier");
  EXPECT_EQ(FormValue(seen, "redirect_uri"), ep.Config().RedirectURL);
  // The identifier may travel in the form or in the header, so only its presence is checked.
  EXPECT_NE(TokenEndpoint::ClientId(seen), "");
}

TEST(ExchangeTest, FailureAnswers) {
  TokenEndpoint ep;
  // Each case pairs an answer with the start of the error it must produce. Only a prefix is
  // compared, which leaves room for parser or transport detail after it.
  struct Case {
    std::string name;
    TokenEndpoint::Reply reply;
    std::string text;  // prefix of the error text
    // True for the two cases with an HTTP error status, where a RetrieveError must be found in the
    // chain. The three cases that answer 200 fail later and must carry none.
    bool retrieveRecord;
  };
  // The last case sends 2 << 20 = 2,097,152 spaces with status 200. It has to fail as a fetch
  // error, not as the JSON parse error that blank text would otherwise suggest.
  std::vector<Case> cases = {
      {"oauth error body",
       [](auto&, auto& res) {
         TokenEndpoint::Json(res, 400, R"({"error":"invalid_grant","error_description":"code used"})");
       },
       "oauth2: \"invalid_grant\" \"code used\"", true},
      {"plain failure",
       [](auto&, auto& res) {
         res.status = 502;
         res.set_content("upstream down", "text/plain");
       },
       "oauth2: cannot fetch token: 502 Bad Gateway\nResponse: upstream down", true},
      {"malformed json", [](auto&, auto& res) { TokenEndpoint::Json(res, 200, R"({"access_token":)"); },
       "oauth2: cannot parse json: ", false},
      {"no access token", [](auto&, auto& res) { TokenEndpoint::Json(res, 200, R"({"token_type":"bearer"})"); },
       "oauth2: server response missing access_token", false},
      {"oversized answer", [](auto&, auto& res) { TokenEndpoint::Json(res, 200, std::string(2 << 20, ' ')); },
       "oauth2: cannot fetch token: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One endpoint serves all the cases, so the reply must be replaced before each exchange.
    ep.SetReply(c.reply);
    auto t = oauth::Exchange(ep.Config(), ctx::Context::Background(), "code", "verifier");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Message().starts_with(c.text)) << t.error().Message();
    EXPECT_EQ(errors::As<oauth::RetrieveError>(t.error()) != nullptr, c.retrieveRecord);
    // IsRetrieveErr must hold for every case, also those without a RetrieveError record, and must
    // see through a wrapping error made with %w.
    EXPECT_TRUE(oauth::IsRetrieveErr(errors::Errorf("error exchanging code for token: %w", t.error())));
  }
  // The counterpart: a wrapped error that did not come from fetching a token is not taken for one.
  EXPECT_FALSE(oauth::IsRetrieveErr(errors::Errorf("unable to launch: %w", errors::New("token missing"))));
}

// A lifetime too long for the clock must not wrap the expiry into the past.
TEST(ExchangeTest, HugeLifetimesAreClamped) {
  TokenEndpoint ep;
  // The lifetime that overlong values are expected to be cut down to: 24 * 365 = 8760 hours.
  const auto year = std::chrono::hours(24 * 365);
  struct Case {
    // Pasted into the body unquoted, so an entry with its own quotes arrives as a JSON string and
    // the others as JSON numbers.
    std::string expiresIn;  // as it stands in the JSON
    bool expires;
  };
  // 9223372036854775807 is the largest signed 64-bit value, and the 23-digit string and 1e300 do
  // not fit that type at all. Zero and the negative number must leave the token without an expiry
  // instead of making it expired.
  const std::vector<Case> cases = {
      {"9223372036854775807", true},
      {"\"9223372036854775807\"", true},
      {"\"99999999999999999999999\"", true},
      {"1e300", true},
      {"-1e300", false},
      {"0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    // Capturing c by reference is enough, because the exchange that uses this reply finishes
    // within the same iteration.
    ep.SetReply([&](auto&, auto& res) {
      TokenEndpoint::Json(res, 200, R"({"access_token":"a","token_type":"bearer","expires_in":)" + c.expiresIn + "}");
    });
    auto now = std::chrono::system_clock::now();
    auto t = oauth::Exchange(ep.Config(), ctx::Context::Background(), "code", "verifier");
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_EQ(t->Expiry.has_value(), c.expires);
    if (!c.expires) continue;
    // The expiry is computed a little after now was read, so the clamp is checked to within a
    // minute on either side.
    EXPECT_GT(*t->Expiry, now + year - std::chrono::minutes(1));
    EXPECT_LT(*t->Expiry, now + year + std::chrono::minutes(1));
    EXPECT_TRUE(t->Valid());
  }
}

TEST(ExchangeTest, SilentEndpointTimesOut) {
  TokenEndpoint ep;
  // The answer is held back for up to 5 s against a client timeout of 300 ms. The 3 s bound below
  // therefore passes only if the client gives up by itself.
  ep.SetReply([&ep](auto&, auto& res) {
    ep.Server().Hang(std::chrono::seconds(5));
    res.status = 500;
  });
  auto start = std::chrono::steady_clock::now();
  auto t = oauth::Exchange(ep.Config(std::chrono::milliseconds(300)), ctx::Context::Background(), "code", "verifier");
  ASSERT_FALSE(t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(t.error().Message().starts_with("oauth2: cannot fetch token: Post ")) << t.error().Message();
  // Wakes the handler out of Hang and joins the server thread while ep is still whole, without
  // sitting out the rest of the 5 s.
  ep.Server().Stop();
}

}  // namespace
