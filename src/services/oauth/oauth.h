// Browser sign-in as an OAuth 2.0 public client with PKCE (S256): the client configuration,
// the code exchange and refresh-token renewal at the token endpoint, the loopback listener
// that receives the browser's callback, and the "watch" client that authorises requests,
// renews its token and reports every change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "net/http/client.h"
#include "services/oauth/token.h"

namespace oauth {

struct Config {
  std::string ClientID;
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  // Trusted CAs of the token endpoint's client and of watch clients (empty: the default bundle).
  std::string CaBundle;
  // Bound on one token-endpoint exchange.
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
};
// The launcher's public client against the OAuth service (endpoints package).
Config DefaultConfig();

// A failure answer of the token endpoint; found with errors::As<RetrieveError>. Its text
// begins with "oauth2:".
struct RetrieveError {
  int StatusCode = 0;
  std::string Body;
  std::string ErrorCode;  // the OAuth "error" member, when the body had one
  std::string ErrorDescription;
  std::string ErrorURI;
};
// The error, or one it wraps, is a token-endpoint failure (RetrieveError or "oauth2:" text).
bool IsRetrieveErr(const errors::Error& err);

// The authorisation URL: query keys sorted, PKCE S256 challenge of `verifier`.
std::string AuthCodeURL(const Config& cfg, const std::string& state, const std::string& verifier);
// Authorisation-code grant with the PKCE verifier.
[[nodiscard]] errors::Result<Token> Exchange(const Config& cfg, const ctx::Context& c, const std::string& code,
                                             const std::string& verifier);
// Refresh-token grant. A reply without a refresh token keeps the one given.
[[nodiscard]] errors::Result<Token> Refresh(const Config& cfg, const ctx::Context& c, const std::string& refreshToken);

using ChangeFn = std::function<void(const Token&)>;

// An HTTP client that authorises every request with the token ("Authorization: <type>
// <access token>"), renews it through the refresh-token grant once it has expired (10 s
// margin), and calls `change` whenever the token it uses differs from the last one: on the
// first request and after each renewal. `change` runs under the token lock and must not send
// requests through this client. Every request (token renewal aside) is bounded to 10 s.
http::Client NewWatchClient(const ctx::Context& c, Token token, ChangeFn change, Config cfg = DefaultConfig());

// "oauth request timed out": no callback arrived in time. Compare with errors::Is.
const errors::Error& ErrTimeout();

struct LoopbackOptions {
  Config config = DefaultConfig();
  std::chrono::milliseconds waitTimeout{std::chrono::minutes(30)};
};

// One sign-in attempt: a listener on 127.0.0.1 (port chosen by the system) that takes the
// browser's callback, checks the state, exchanges the code and hands the result to Wait.
// Only a callback carrying the attempt's state ends it; any other request is answered 400
// and changes nothing, as is one naming a host other than the listener (127.0.0.1:port or
// localhost:port).
class Loopback {
 public:
  // Binds the listener; "error listening for loopback server: …".
  [[nodiscard]] static errors::Result<std::shared_ptr<Loopback>> New(LoopbackOptions opts = {});
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Serves until Close; "error starting loopback server: …" when serving fails.
  [[nodiscard]] errors::Result<void> Serve();
  // The authorisation URL to open in the browser.
  std::string URL() const;
  // The token or error of the first callback with the right state, ErrTimeout after the wait time (counted from the
  // first call), or ctx::ErrCanceled() once the attempt has been closed.
  [[nodiscard]] errors::Result<Token> Wait();
  // Stops the listener, letting open requests finish for up to 5 s. Idempotent.
  void Close();

  int Port() const;
  std::string Addr() const;

  struct Impl;

 private:
  explicit Loopback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The result page shown in the browser; `error` is escaped.
std::string RenderResultPage(bool success, std::string_view error);

}  // namespace oauth
