#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/ctx/channel.h"
#include "base/errors/format.h"
#include "base/logging/log.h"
#include "services/oauth/oauth.h"
#include "system/crypto/encoding.h"

namespace oauth {

namespace {
constexpr std::string_view kCallbackPath = "/authorization-callback";
// Open requests get this long to finish when the attempt closes.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// Idle or slow connections must not keep the workers from the real callback for long.
constexpr int kReadTimeoutSeconds = 1;
constexpr size_t kWorkers = 16;
}  // namespace

const errors::Error& ErrTimeout() {
  static const errors::Error err = errors::New("oauth request timed out");
  return err;
}

struct Loopback::Impl {
  LoopbackOptions opts;
  std::string state;     // 26 base-32 characters, 128 random bits
  std::string verifier;  // 43 URL-safe characters, 32 random bytes
  int port = 0;
  httplib::Server server;

  ctx::Channel<errors::Result<Token>> results{1};
  // The first callback with the right state claims the attempt; later ones are refused.
  // One with a wrong or no state claims nothing: any local process, or a page in the
  // browser probing ports, could otherwise end the player's sign-in.
  std::atomic<bool> claimed{false};
  // Ends when the attempt closes: aborts a running exchange and wakes Wait.
  ctx::Context life = ctx::Context::Background();
  ctx::CancelFunc endLife;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;  // Serve has taken the listener
  bool served = false;   // Serve has returned
  bool closed = false;
  std::optional<ctx::Clock::time_point> deadline;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

  bool HostIsOurs(const httplib::Request& req) const;
  void Routes();
  void Callback(const httplib::Request& req, httplib::Response& res);
  errors::Result<Token> Handle(const httplib::Request& req);
};

namespace {
void Answer(httplib::Response& res, int status, bool ok, std::string_view error) {
  res.status = status;
  res.set_content(RenderResultPage(ok, error), "text/html; charset=utf-8");
}
}  // namespace

// A browser sent here by the accounts page names the listener itself. Any other host is a
// name that merely resolves to 127.0.0.1 (DNS rebinding): a web page talking to us under
// its own origin.
bool Loopback::Impl::HostIsOurs(const httplib::Request& req) const {
  if (!req.has_header("Host")) return false;
  std::string host = req.get_header_value("Host");
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

namespace {
bool StateMatches(const httplib::Request& req, const std::string& state) {
  // Only the first value counts, as for any query.
  return req.has_param("state") && crypto::ConstantTimeEqual(req.get_param_value("state", 0), state);
}
}  // namespace

errors::Result<Token> Loopback::Impl::Handle(const httplib::Request& req) {
  std::string code = req.has_param("code") ? req.get_param_value("code", 0) : std::string();
  if (code.empty()) return errors::Fail(errors::New("missing oauth code"));
  auto tok = Exchange(opts.config, life, code, verifier);
  if (!tok) return errors::Fail(errors::Errorf("error exchanging code for token: %w", tok.error()));
  return tok;
}

void Loopback::Impl::Callback(const httplib::Request& req, httplib::Response& res) {
  // HEAD reaches GET handlers too; only a GET may carry the browser back.
  if (req.method != "GET") {
    res.status = 405;
    res.set_header("Allow", "GET");
    res.set_content("405 method not allowed", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  if (!StateMatches(req, state)) {
    logging::Warn("loopback callback refused", {{"error", "invalid or missing oauth state"}});
    Answer(res, 400, false, "invalid or missing oauth state");
    return;
  }
  if (claimed.exchange(true)) {
    Answer(res, 409, false, "this sign-in attempt has already been answered");
    return;
  }
  auto result = Handle(req);
  if (result)
    Answer(res, 200, true, "");
  else
    Answer(res, 500, false, result.error().Message());
  results.TrySend(std::move(result));
}

void Loopback::Impl::Routes() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kReadTimeoutSeconds, 0);
  server.set_keep_alive_timeout(1);
  server.set_keep_alive_max_count(5);
  server.set_payload_max_length(0);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (HostIsOurs(req)) return httplib::Server::HandlerResponse::Unhandled;
    logging::Warn("loopback request refused", {{"host", req.get_header_value("Host")}});
    res.status = 400;
    res.set_content("400 bad request: unknown host", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  std::string path(kCallbackPath);
  server.Get(path, [this](const httplib::Request& req, httplib::Response& res) { Callback(req, res); });
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET");
    res.set_content("405 method not allowed", "text/plain; charset=utf-8");
  };
  server.Post(path, notAllowed);
  server.Put(path, notAllowed);
  server.Patch(path, notAllowed);
  server.Delete(path, notAllowed);
  server.Options(path, notAllowed);
  httplib::Server::HandlerWithResponse notFound = [](const httplib::Request&, httplib::Response& res) {
    if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content("404 page not found", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(std::move(notFound));
}

Loopback::Loopback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loopback::~Loopback() { Close(); }

errors::Result<std::shared_ptr<Loopback>> Loopback::New(LoopbackOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  auto stateBytes = crypto::RandomBytes(16);
  auto verifierBytes = crypto::RandomBytes(32);
  if (!stateBytes) return errors::Fail(errors::Errorf("error listening for loopback server: %w", stateBytes.error()));
  if (!verifierBytes)
    return errors::Fail(errors::Errorf("error listening for loopback server: %w", verifierBytes.error()));
  impl->state = crypto::Base32Encode(*stateBytes);
  impl->verifier = crypto::Base64Encode(*verifierBytes, crypto::B64::UrlNoPad);
  std::tie(impl->life, impl->endLife) = ctx::WithCancel(ctx::Context::Background());
  impl->Routes();
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int e = errno;
    return errors::Fail(
        errors::Errorf("error listening for loopback server: %w",
                       errors::New("listen tcp 127.0.0.1:0: " + std::string(std::strerror(e ? e : EADDRNOTAVAIL)))));
  }
  impl->port = port;
  return std::shared_ptr<Loopback>(new Loopback(std::move(impl)));
}

errors::Result<void> Loopback::Serve() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.closed || m.serving) return {};
    m.serving = true;
  }
  logging::Info("loopback server starting", {{"addr", m.Addr()}});
  bool ok = m.server.listen_after_bind();
  bool closed;
  {
    std::lock_guard lk(m.mu);
    m.served = true;
    closed = m.closed;
  }
  m.cv.notify_all();
  // Stopping is how the server ends normally; only a failure while open is an error.
  if (!ok && !closed)
    return errors::Fail(errors::Errorf("error starting loopback server: %w", errors::New("listener failed")));
  return {};
}

std::string Loopback::URL() const {
  nlohmann::ordered_json data = {{"state", impl_->state}, {"port", std::to_string(impl_->port)}};
  std::string stateData = crypto::Base64Encode(data.dump(), crypto::B64::Url);
  return AuthCodeURL(impl_->opts.config, stateData, impl_->verifier);
}

errors::Result<Token> Loopback::Wait() {
  Impl& m = *impl_;
  ctx::Clock::time_point deadline;
  {
    std::lock_guard lk(m.mu);
    if (!m.deadline) m.deadline = ctx::Clock::now() + m.opts.waitTimeout;
    deadline = *m.deadline;
  }
  auto [c, cancel] = ctx::WithDeadline(m.life, deadline);
  auto got = m.results.Receive(c);
  cancel();
  if (got) return std::move(*got);
  if (m.life.Done()) return errors::Fail(ctx::ErrCanceled());
  return errors::Fail(ErrTimeout());
}

void Loopback::Close() {
  Impl& m = *impl_;
  bool serving;
  {
    std::lock_guard lk(m.mu);
    if (m.closed) return;
    m.closed = true;
    serving = m.serving;
    m.serving = true;
  }
  logging::Info("loopback server shutting down", {{"addr", m.Addr()}});
  m.endLife();
  // The server can only be stopped while it runs; an attempt closed before Serve runs it
  // here briefly, so the listener is released either way.
  std::jthread own;
  if (!serving) own = std::jthread([&m] { m.server.listen_after_bind(); });
  auto until = ctx::Clock::now() + kShutdownGrace;
  while (!m.server.is_running() && ctx::Clock::now() < until) {
    {
      std::lock_guard lk(m.mu);
      if (m.served) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m.server.stop();
  if (serving) {
    std::unique_lock lk(m.mu);
    m.cv.wait_until(lk, std::chrono::steady_clock::now() + kShutdownGrace, [&] { return m.served; });
  }
}

int Loopback::Port() const { return impl_->port; }
std::string Loopback::Addr() const { return impl_->Addr(); }

}  // namespace oauth
