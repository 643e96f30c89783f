/*
 * Plays the OAuth client against the running services. SignInTokens joins the parts: it makes a
 * PKCE pair, puts the challenge into the authorisation URL, lets BrowserSignIn walk the pages,
 * takes the code from the redirect and posts it together with the verifier. No state is kept
 * between calls, so whoever builds the URL must hold on to the verifier until the exchange.
 * Transport and sign-in failures are recorded as non-fatal test failures and give an empty result.
 */
#include "oauth_flow.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace devtest {

// Turns three bytes into four characters of six bits each. The five bytes of "hello" give aGVsbG8=
// with padding and aGVsbG8 without.
std::string Base64Url(const std::string& raw, bool pad) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < raw.size(); i += 3) {
    // The casts stop characters above 127 from being sign-extended into the other bits.
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (raw.size() - i == 1) {
    // One byte left over gives two characters, the second with four zero bits at its end; two
    // bytes left over give three.
    uint32_t v = uint8_t(raw[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (raw.size() - i == 2) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

// 32 random bytes encode to 43 characters, ten full groups and three more, which is the shortest
// verifier PKCE allows.
Pkce NewPkce() {
  std::string raw(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32);
  Pkce p;
  p.verifier = Base64Url(raw, false);
  unsigned char md[SHA256_DIGEST_LENGTH];
  // S256 hashes the encoded verifier text, not the raw random bytes, because that text is what the
  // server receives later.
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), md);
  p.challenge = Base64Url(std::string(reinterpret_cast<char*>(md), sizeof md), false);
  return p;
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string StateData(const std::string& inner, int port) {
  // The port is written as a string, since the redirect page refuses a numeric one.
  nlohmann::json j = {{"state", inner}, {"port", std::to_string(port)}};
  return Base64Url(j.dump(), true);
}

std::string AuthUrl(const testsupport::DevServicesProcess& s, const std::string& challenge, const std::string& state,
                    const std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> q = {{"access_type", "offline"},
                                          {"client_id", "orlith-launcher"},
                                          {"code_challenge", challenge},
                                          {"code_challenge_method", "S256"},
                                          {"redirect_uri", s.Url("accounts", "/consent/client")},
                                          {"response_type", "code"},
                                          {"scope", "openid offline auth:launcher"},
                                          {"state", state}};
  // Overrides replace single defaults and leave the others in place. An empty value still sends
  // the key, as in "state=", so this cannot drop a parameter.
  for (const auto& [k, v] : params) q[k] = v;
  std::string url = s.Url("oauth.accounts", "/oauth2/auth?");
  for (const auto& [k, v] : q) url += k + "=" + UrlEncode(v) + "&";
  // Removes the "&" left after the last pair; q has its defaults, so there is one to remove.
  url.pop_back();
  return url;
}

Reply PostForm(const testsupport::DevServicesProcess& s, const std::map<std::string, std::string>& form,
               const std::string& path, const std::string& basicAuth) {
  http::Request req(testsupport::MakeRequest(s.Url("oauth.accounts", path), "POST"));
  for (const auto& [k, v] : form) req.body += (req.body.empty() ? "" : "&") + k + "=" + UrlEncode(v);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!basicAuth.empty()) req.headers.Set("Authorization", "Basic " + Base64Url(basicAuth, true));
  auto res = s.Client().Do(std::move(req));
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
  // Without an answer the status stays 0, which matches no HTTP status a test expects.
  if (!res) return {};
  return {res->statusCode, nlohmann::json::parse(res->body, nullptr, false)};
}

// Returns the first match with percent codes decoded and plus signs left alone: for
// "?code=a%2Fb&state=s" the key "code" gives "a/b".
std::string QueryValue(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string rest = url.substr(q + 1);
  size_t i = 0;
  while (i < rest.size()) {
    size_t amp = rest.find('&', i);
    if (amp == std::string::npos) amp = rest.size();
    std::string part = rest.substr(i, amp - i);
    // Including the "=" keeps "code" from matching a longer key such as "code_challenge".
    if (part.starts_with(key + "=")) {
      std::string v = part.substr(key.size() + 1), out;
      for (size_t k = 0; k < v.size(); ++k) {
        // Decodes only when two characters follow the percent sign; otherwise the sign is copied
        // as it is.
        if (v[k] == '%' && k + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(k + 1, 2), nullptr, 16));
          k += 2;
        } else {
          out += v[k];
        }
      }
      return out;
    }
    i = amp + 1;
  }
  return "";
}

nlohmann::json SignInTokens(testsupport::DevServicesProcess& s, const std::string& user) {
  Pkce pkce = NewPkce();
  // The redirect is read and not followed, so nothing has to listen on port 1.
  auto loc = s.BrowserSignIn(AuthUrl(s, pkce.challenge, StateData("inner", 1)), user, s.Password(user));
  EXPECT_TRUE(loc.has_value()) << (loc ? "" : loc.error().Message());
  if (!loc) return {};
  // The redirect address must equal the one in AuthUrl and the verifier must belong to the
  // challenge sent there, or the exchange is refused.
  Reply r = PostForm(s, {{"grant_type", "authorization_code"},
                         {"client_id", "orlith-launcher"},
                         {"code", QueryValue(*loc, "code")},
                         {"redirect_uri", s.Url("accounts", "/consent/client")},
                         {"code_verifier", pkce.verifier}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  return r.body;
}

}  // namespace devtest
