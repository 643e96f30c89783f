#include <mutex>

#include "services/oauth/oauth.h"

namespace oauth {
namespace {

// The token source behind a watch client: hands out the token while it is valid, renews it
// with the refresh-token grant when it is not, and reports each token that differs from the
// last one handed out. One lock covers the whole call, the report included.
class WatchSource {
 public:
  WatchSource(ctx::Context c, Token token, ChangeFn change, Config cfg)
      : ctx_(std::move(c)), current_(std::move(token)), change_(std::move(change)), cfg_(std::move(cfg)) {}

  errors::Result<Token> Get() {
    std::lock_guard lk(mu_);
    if (!current_.Valid()) {
      if (current_.RefreshToken.empty())
        return errors::Fail(errors::New("oauth2: token expired and refresh token is not set"));
      auto renewed = Refresh(cfg_, ctx_, current_.RefreshToken);
      if (!renewed) return errors::Fail(renewed.error());
      current_ = std::move(*renewed);
    }
    if (!TokenEqual(current_, last_)) {
      last_ = current_;
      if (change_) change_(current_);
    }
    return current_;
  }

 private:
  std::mutex mu_;
  ctx::Context ctx_;
  Token current_;
  std::optional<Token> last_;
  ChangeFn change_;
  Config cfg_;
};

// What the client itself keeps: the last token it got, asked again only once that expired.
struct WatchClientState {
  explicit WatchClientState(std::shared_ptr<WatchSource> s) : source(std::move(s)) {}
  std::shared_ptr<WatchSource> source;
  std::mutex mu;
  std::optional<Token> token;

  errors::Result<Token> Current() {
    std::lock_guard lk(mu);
    if (token && token->Valid()) return *token;
    auto t = source->Get();
    if (!t) return t;
    token = *t;
    return t;
  }
};

std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

}  // namespace

http::Client NewWatchClient(const ctx::Context& c, Token token, ChangeFn change, Config cfg) {
  std::string caBundle = cfg.CaBundle;
  auto state = std::make_shared<WatchClientState>(
      std::make_shared<WatchSource>(c, std::move(token), std::move(change), std::move(cfg)));
  http::Client client;
  client.timeout = std::chrono::seconds(10);
  client.caBundle = caBundle;
  client.middleware = [state](http::Request& req, const http::RoundTrip& next) -> errors::Result<http::Response> {
    auto t = state->Current();
    if (!t) {
      // Reads like any failed request, with the token failure reachable for IsRetrieveErr.
      return errors::Fail(
          errors::WithCause(OpName(req.method) + " \"" + req.url + "\": " + t.error().Message(), t.error()));
    }
    req.headers.Set("Authorization", t->Type() + " " + t->AccessToken);
    return next(req);
  };
  return client;
}

}  // namespace oauth
