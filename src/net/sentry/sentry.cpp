/*
 * Turns captured errors into JSON events and posts them from one background thread. Capture builds
 * the event and Enqueue puts it in a bounded queue; Run takes events out one by one, and Send
 * wraps each in an envelope and posts it. Init and Close swap the global Reporter under gMu, while
 * the reporter's own mutex guards its queue and flags. Without a reporter, captured errors are
 * dropped. Stopping a reporter discards what is still queued, so Flush has to come first if it
 * matters.
 */
#include "net/sentry/sentry.h"

#include <cxxabi.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/logging/log.h"
#include "net/http/client.h"

namespace sentry {
namespace {

constexpr const char* kClientName = "orlith-sentry/1.0.0";
constexpr size_t kMaxQueued = 100;
constexpr std::chrono::seconds kFatalFlush{3};

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

std::string NewEventId() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 2; i++) {
    // Two 64-bit numbers of 16 hex digits each give 32 characters. The lowest digit is written
    // first, which does not matter for a random id.
    uint64_t v = rng();
    for (int j = 0; j < 16; j++, v >>= 4) id += hex[v & 15];
  }
  return id;
}

std::string TypeName(const errors::Error& e) {
  const std::type_info& t = e.PayloadType();
  // An error without a payload has no type of its own to report.
  if (t == typeid(void)) return "Error";
  int status = 0;
  // The demangled name is allocated with malloc, hence free as the deleter. If demangling fails,
  // the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

// Innermost cause first, the captured error last: the order the protocol expects.
nlohmann::json ExceptionValues(const errors::Error& err) {
  std::vector<nlohmann::json> chain;
  std::optional<errors::Error> cur = err;
  while (cur) {
    chain.push_back({{"type", TypeName(*cur)}, {"value", cur->Message()}});
    cur = cur->Unwrap();
  }
  nlohmann::json values = nlohmann::json::array();
  // An error A that wraps B is collected as A, B and written as B, A.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) values.push_back(std::move(*it));
  return values;
}

// The player's consent; read again under the queue's lock so that nothing slips in while it
// is being withdrawn.
std::atomic<bool> gEnabled{true};

class Reporter {
 public:
  Reporter(Options opts, Dsn dsn) : opts_(std::move(opts)), dsn_(std::move(dsn)) {
    client_.timeout = std::chrono::seconds(30);
    // Reports still go out after the window closed; the flush at exit bounds how long.
    client_.context = ctx::Context::Background();
    // Cancelled by the destructor alone, so that a request in flight does not hold up the join.
    std::tie(stopCtx_, stop_) = ctx::WithCancel(ctx::Context::Background());
    // Started last, because Run uses the other members at once.
    worker_ = std::jthread([this] { Run(); });
  }

  ~Reporter() {
    {
      std::lock_guard lk(mu_);
      // Set under the lock: otherwise the worker could test its condition, miss the change and the
      // notification, and sleep on while the destructor waits in join.
      closing_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    stop_();  // aborts a delivery in progress
    if (worker_.joinable()) worker_.join();
  }

  void Enqueue(nlohmann::json event) {
    {
      std::lock_guard lk(mu_);
      if (closing_ || !gEnabled) return;
      // A full queue refuses the new event and keeps the older ones. The event being sent is no
      // longer counted.
      if (queue_.size() >= kMaxQueued) {
        logging::Debug("error report dropped", {{"reason", "queue full"}});
        return;
      }
      queue_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

  // Forgets what waits to be sent.
  void Drop() {
    std::lock_guard lk(mu_);
    queue_.clear();
    idle_.notify_all();
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // An empty queue is not enough, as the last event may still be on its way. True means that
    // nothing is pending, not that delivery succeeded: refused and failed events count as done.
    return idle_.wait_for(lk, timeout, [&] { return queue_.empty() && !sending_; });
  }

  const Options& GetOptions() const { return opts_; }

 private:
  void Run() {
    for (;;) {
      nlohmann::json event;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
        // Checked before the queue, so closing wins over waiting events.
        if (closing_) break;
        event = std::move(queue_.front());
        queue_.pop_front();
        // Set in the same locked step as the pop; otherwise Flush could find the queue empty and
        // nothing being sent while this event is still in hand.
        sending_ = true;
      }
      // Runs without the lock, so Enqueue does not wait for the network.
      Send(event);
      {
        std::lock_guard lk(mu_);
        sending_ = false;
      }
      idle_.notify_all();
    }
    idle_.notify_all();
  }

  void Send(nlohmann::json& event) {
    // An event that comes up during the back-off is dropped, not put back in the queue.
    if (std::chrono::steady_clock::now() < retryAfter_) return;  // the server asked us to back off
    if (opts_.beforeSend) {
      try {
        // The hook runs on the worker thread and edits the event in place, before it is
        // serialised. If it throws a std::exception, the event still goes out with the edits made
        // so far.
        opts_.beforeSend(event);
      } catch (const std::exception& e) {
        logging::Debug("error report hook failed", {{"error", e.what()}});
      }
    }
    // Invalid UTF-8 in an error text is replaced, as dump would otherwise throw and the exception
    // would leave the thread.
    std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::json header = {{"event_id", event.value("event_id", "")},
                             {"sent_at", Rfc3339Utc(std::chrono::system_clock::now())}};
    // The length covers the payload's bytes without the newline added after it.
    nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};

    http::Request req;
    req.method = "POST";
    req.url = dsn_.EnvelopeUrl();
    req.context = stopCtx_;
    req.headers.Set("Content-Type", "application/x-sentry-envelope");
    req.headers.Set("User-Agent", kClientName);
    req.headers.Set("X-Sentry-Auth", dsn_.AuthHeader());
    req.body = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
    auto resp = client_.Do(std::move(req));
    if (!resp) {
      logging::Debug("error report not delivered", {{"error", resp.error()}});
      return;
    }
    if (resp->statusCode == 429) {
      int secs = 60;
      // from_chars leaves the 60 untouched when the header is not a number, such as an HTTP date;
      // "120" sets 120 seconds.
      if (auto ra = resp->headers.Get("Retry-After")) std::from_chars(ra->data(), ra->data() + ra->size(), secs);
      retryAfter_ = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    }
    if (resp->statusCode / 100 != 2) logging::Debug("error report refused", {{"status", resp->statusCode}});
  }

  Options opts_;
  Dsn dsn_;
  http::Client client_;
  ctx::Context stopCtx_ = ctx::Context::Background();
  ctx::CancelFunc stop_;
  // Used by the worker thread alone, so it needs no lock.
  std::chrono::steady_clock::time_point retryAfter_{};

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<nlohmann::json> queue_;
  bool sending_ = false;
  bool closing_ = false;
  std::jthread worker_;
};

std::mutex gMu;
std::shared_ptr<Reporter> gReporter;

// The returned copy keeps the reporter alive for the caller even if Init or Close replaces it
// meanwhile.
std::shared_ptr<Reporter> Current() {
  std::lock_guard lk(gMu);
  return gReporter;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The path has no trailing slash: "/sub" with project 42 gives "/sub/api/42/envelope/", and an
// empty path gives "/api/42/envelope/".
std::string Dsn::EnvelopeUrl() const { return scheme + "://" + host + path + "/api/" + projectId + "/envelope/"; }

std::string Dsn::AuthHeader() const {
  return std::string("Sentry sentry_version=7, sentry_client=") + kClientName + ", sentry_key=" + publicKey;
}

errors::Result<Dsn> ParseDsn(std::string_view s) {
  auto bad = [](const char* why) { return errors::Fail(errors::New(std::string("invalid DSN: ") + why)); };
  Dsn d;
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  d.scheme = std::string(s.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("unsupported scheme");
  std::string_view rest = s.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // An '@' after the first slash belongs to the path and does not mark a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash)) return bad("missing public key");
  std::string_view user = rest.substr(0, at);
  // Anything after a colon is left out: "key:secret" gives "key".
  d.publicKey = std::string(user.substr(0, user.find(':')));
  if (d.publicKey.empty()) return bad("empty public key");
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("missing project id");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return bad("empty host");
  // A host ending in ']' is a bracketed IPv6 address without a port, whose colons must not be
  // taken for one.
  if (auto colon = d.host.rfind(':'); colon != std::string::npos && d.host.back() != ']') {
    if (!AllDigits(std::string_view(d.host).substr(colon + 1))) return bad("invalid port");
  }
  std::string_view path = rest.substr(slash);
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path starts with a slash, and trimming keeps at least one character, so a slash is found:
  // "/sub/42/" splits into "/sub" and "42".
  auto last = path.rfind('/');
  d.projectId = std::string(path.substr(last + 1));
  if (!AllDigits(d.projectId)) return bad("invalid project id");
  d.path = std::string(path.substr(0, last));
  return d;
}

errors::Result<void> Init(Options options) {
  std::optional<Dsn> dsn;
  if (!options.dsn.empty()) {
    // A malformed DSN returns here, before the swap, so the current reporter stays in place.
    auto parsed = TRY(ParseDsn(options.dsn));
    dsn = std::move(parsed);
  }
  // Stays null for an empty DSN, and the swap below then turns reporting off.
  std::shared_ptr<Reporter> next;
  if (dsn) next = std::make_shared<Reporter>(std::move(options), std::move(*dsn));
  std::shared_ptr<Reporter> prev;
  {
    std::lock_guard lk(gMu);
    prev = std::exchange(gReporter, std::move(next));
  }
  // A fatal stop ends the process at once: what was captured just before it would be lost.
  logging::SetBeforeFatal([] { Flush(kFatalFlush); });
  return {};  // `prev` stops here, outside the lock
}

void SetEnabled(bool enabled) {
  // The flag goes first, then Drop: an event racing with this call is either queued in time to be
  // cleared or sees the flag under the queue's lock. One already being sent is not recalled.
  gEnabled = enabled;
  if (enabled) return;
  if (auto r = Current()) r->Drop();
}

bool Enabled() { return gEnabled; }

void Capture(const errors::Error& err) {
  if (!gEnabled) return;
  auto r = Current();
  if (!r) return;
  const Options& o = r->GetOptions();
  nlohmann::json event = {
      {"event_id", NewEventId()},
      {"timestamp", Rfc3339Utc(std::chrono::system_clock::now())},
      {"platform", "native"},
      {"level", "error"},
      {"sdk", {{"name", "orlith.sentry"}, {"version", "1.0.0"}}},
      {"exception", {{"values", ExceptionValues(err)}}},
      {"extra", nlohmann::json::object()},
  };
  if (!o.release.empty()) event["release"] = o.release;
  if (!o.dist.empty()) event["dist"] = o.dist;
  if (!o.environment.empty()) event["environment"] = o.environment;
  r->Enqueue(std::move(event));
}

bool Flush(std::chrono::milliseconds timeout) {
  auto r = Current();
  return r ? r->Flush(timeout) : true;
}

void Close() {
  logging::SetBeforeFatal(nullptr);
  // Declared outside the locked block, so the reporter's destructor, which joins its thread, does
  // not run while gMu is held.
  std::shared_ptr<Reporter> prev;
  {
    std::lock_guard lk(gMu);
    prev = std::exchange(gReporter, nullptr);
  }
}

}  // namespace sentry
