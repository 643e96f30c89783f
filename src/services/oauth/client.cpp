/*
 * Fetches OAuth tokens for a client without a secret and builds the browser URL that starts a
 * sign-in. Exchange and Refresh each hand a grant's form fields to RetrieveToken, which decides
 * how the client ID is sent and has PostForm make the request. ParseToken or MakeRetrieveError
 * then turns the reply into a token or an error. The calls share gStyle, so a way of sending the
 * ID that has worked is reused by later ones.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/errors/format.h"
#include "net/jsonapi/json.h"
#include "services/endpoints/endpoints.h"
#include "services/oauth/oauth.h"
#include "system/crypto/encoding.h"

namespace oauth {
namespace {

// Token answers are small; anything larger is not a token endpoint talking.
constexpr size_t kMaxTokenReply = 1 << 20;
// Error texts quote at most this much of a failure body.
constexpr size_t kMaxQuotedBody = 512;

// How the client identifies itself at the token endpoint. Unknown at first: the header form is
// tried, then the form body, and the one that worked is kept for the process.
enum Style : int { kUnknown, kInHeader, kInParams };
// Atomic because Exchange runs on the loopback server's worker threads. Two early calls may both
// probe; each stores only a style that worked for it.
std::atomic<int> gStyle{kUnknown};

std::string StatusLine(int code) {
  switch (code) {
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    default:
      return std::to_string(code);
  }
}

// A body that is not JSON, such as an HTML error page, leaves the error fields empty, and the text
// falls back to the status line and the start of the body. re.Body keeps the whole body either
// way.
errors::Error MakeRetrieveError(int status, std::string body) {
  RetrieveError re;
  re.StatusCode = status;
  re.Body = std::move(body);
  try {
    auto j = nlohmann::json::parse(re.Body);
    if (j.is_object()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string()) re.ErrorCode = *it;
      if (auto it = j.find("error_description"); it != j.end() && it->is_string()) re.ErrorDescription = *it;
      if (auto it = j.find("error_uri"); it != j.end() && it->is_string()) re.ErrorURI = *it;
    }
  } catch (const std::exception&) {
  }
  std::string text;
  if (!re.ErrorCode.empty()) {
    text = strfmt::Sprintf("oauth2: %q", re.ErrorCode);
    if (!re.ErrorDescription.empty()) text += strfmt::Sprintf(" %q", re.ErrorDescription);
    if (!re.ErrorURI.empty()) text += strfmt::Sprintf(" %q", re.ErrorURI);
  } else {
    std::string shown = re.Body.substr(0, kMaxQuotedBody);
    text = "oauth2: cannot fetch token: " + StatusLine(status) + "\nResponse: " + shown;
  }
  return errors::Typed(std::move(re), std::move(text));
}

// Longer lifetimes are taken as this one: the expiry must stay a time the clock can hold, and
// a token renewed earlier than its server would ask costs one refresh.
constexpr int64_t kMaxExpiresIn = int64_t{365} * 24 * 3600;

// Takes a number or a string: 3599.7 gives 3599, "3600" gives 3600, and text without leading
// digits gives 0. A string can still yield a negative result, for which ParseToken sets no expiry,
// as for 0.
int64_t ExpiresIn(const nlohmann::json& v) {
  int64_t n = 0;
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    // Compared before the cast, because converting a double beyond the int64_t range is undefined.
    // 1e30 becomes 31536000, which is 365 days in seconds.
    n = d >= static_cast<double>(kMaxExpiresIn) ? kMaxExpiresIn : static_cast<int64_t>(d);
  } else if (v.is_string()) {
    try {
      n = std::stoll(v.get<std::string>());
    } catch (const std::out_of_range&) {
      // Digits beyond 64 bits: a lifetime far too long rather than none.
      n = v.get<std::string>().starts_with('-') ? 0 : kMaxExpiresIn;
    } catch (const std::exception&) {
    }
  }
  return std::min(n, kMaxExpiresIn);
}

errors::Result<Token> ParseToken(const std::string& body) {
  Token t;
  int64_t expiresIn = 0;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return errors::Fail(errors::New("oauth2: cannot parse json: not an object"));
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    t.AccessToken = str("access_token");
    t.TokenType = str("token_type");
    t.RefreshToken = str("refresh_token");
    if (auto it = j.find("expires_in"); it != j.end()) expiresIn = ExpiresIn(*it);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("oauth2: cannot parse json: %w", errors::New(e.what())));
  }
  if (t.AccessToken.empty()) return errors::Fail(errors::New("oauth2: server response missing access_token"));
  if (expiresIn > 0) t.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(expiresIn);
  return t;
}

errors::Result<Token> PostForm(const Config& cfg, const ctx::Context& c, jsonapi::Params form, Style style) {
  http::Request req;
  req.method = "POST";
  req.url = cfg.TokenURL;
  req.context = c;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (style == kInHeader) {
    // RFC 6749 §2.3.1: the identifiers are form-encoded before they go into Basic.
    std::string id = jsonapi::EncodeQuery({{"x", {cfg.ClientID}}}).substr(2);
    // The encoded query is "x=" plus the ID, and substr(2) has cut off the "x=". The password
    // after the colon stays empty.
    req.headers.Set("Authorization", "Basic " + crypto::Base64Encode(id + ":", crypto::B64::Std));
  } else {
    // The form is this call's own copy, so the added ID does not reach the fields RetrieveToken
    // holds.
    form["client_id"] = {cfg.ClientID};
  }
  req.body = jsonapi::EncodeQuery(form);
  std::string body;
  req.onBody = [&body](std::string_view chunk) -> std::optional<errors::Error> {
    if (body.size() + chunk.size() > kMaxTokenReply) return errors::New("token reply too large");
    body.append(chunk);
    return std::nullopt;
  };
  http::Client client;
  client.timeout = cfg.Timeout;
  client.caBundle = cfg.CaBundle;
  // Keeps the code or refresh token in the body from being resent to a redirect target; a 3xx
  // answer becomes a RetrieveError below.
  client.followRedirects = false;
  auto resp = client.Do(std::move(req));
  if (!resp) return errors::Fail(errors::Errorf("oauth2: cannot fetch token: %w", resp.error()));
  if (resp->statusCode < 200 || resp->statusCode > 299)
    return errors::Fail(MakeRetrieveError(resp->statusCode, std::move(body)));
  return ParseToken(body);
}

// A known style is used without fallback. While it is unknown, a status outside 200 to 299 leads
// to a second request with the ID in the form. If that fails too, its error is returned and the
// style stays unknown, so the next call probes again.
errors::Result<Token> RetrieveToken(const Config& cfg, const ctx::Context& c, const jsonapi::Params& form) {
  int style = gStyle.load();
  if (style != kUnknown) return PostForm(cfg, c, form, static_cast<Style>(style));
  auto t = PostForm(cfg, c, form, kInHeader);
  if (t) {
    gStyle.store(kInHeader);
    return t;
  }
  // Only an answer of the endpoint tells something about the style; a transfer failure
  // would fail the same way again.
  if (!errors::As<RetrieveError>(t.error())) return t;
  auto t2 = PostForm(cfg, c, form, kInParams);
  if (t2) gStyle.store(kInParams);
  return t2;
}

}  // namespace

Config DefaultConfig() {
  Config cfg;
  cfg.ClientID = "orlith-launcher";
  cfg.AuthURL = endpoints::OAuthAuth();
  cfg.TokenURL = endpoints::OAuthToken();
  cfg.RedirectURL = endpoints::OAuthRedirect();
  cfg.Scopes = {"openid", "offline", "auth:launcher"};
  return cfg;
}

// The URL carries only the SHA-256 of the verifier; the same verifier must later go to Exchange,
// where the server checks it against this challenge. An AuthURL that already has a query is
// extended with "&".
std::string AuthCodeURL(const Config& cfg, const std::string& state, const std::string& verifier) {
  std::string scope;
  for (const auto& s : cfg.Scopes) scope += (scope.empty() ? "" : " ") + s;
  jsonapi::Params q = {
      {"access_type", {"offline"}},
      {"client_id", {cfg.ClientID}},
      {"code_challenge", {crypto::Base64Encode(crypto::Sha256(verifier), crypto::B64::UrlNoPad)}},
      {"code_challenge_method", {"S256"}},
      {"redirect_uri", {cfg.RedirectURL}},
      {"response_type", {"code"}},
      {"scope", {scope}},
      {"state", {state}},
  };
  return cfg.AuthURL + (cfg.AuthURL.find('?') == std::string::npos ? "?" : "&") + jsonapi::EncodeQuery(q);
}

// The redirect_uri has to match the one sent by AuthCodeURL, so both calls need the same
// cfg.RedirectURL.
errors::Result<Token> Exchange(const Config& cfg, const ctx::Context& c, const std::string& code,
                               const std::string& verifier) {
  return RetrieveToken(cfg, c,
                       {{"grant_type", {"authorization_code"}},
                        {"code", {code}},
                        {"code_verifier", {verifier}},
                        {"redirect_uri", {cfg.RedirectURL}}});
}

errors::Result<Token> Refresh(const Config& cfg, const ctx::Context& c, const std::string& refreshToken) {
  auto t = RetrieveToken(cfg, c, {{"grant_type", {"refresh_token"}}, {"refresh_token", {refreshToken}}});
  // A server may omit the refresh token when the old one stays in use. Without this copy, a caller
  // that stores the result could not refresh again.
  if (t && t->RefreshToken.empty()) t->RefreshToken = refreshToken;
  return t;
}

// Also true for transfer failures and unusable replies, whose messages start with "oauth2:".
// Following Unwrap finds the error behind wrappers such as the one the loopback handler adds.
bool IsRetrieveErr(const errors::Error& err) {
  std::optional<errors::Error> cur = err;
  while (cur) {
    if (cur->Payload<RetrieveError>() || cur->Message().starts_with("oauth2:")) return true;
    cur = cur->Unwrap();
  }
  return false;
}

}  // namespace oauth
