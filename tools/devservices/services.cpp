#include "services.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/logging/log.h"
#include "util.h"

namespace devservices {
namespace {

namespace fs = std::filesystem;

// Requests are small JSON or form bodies; nothing the launcher sends comes near this.
constexpr size_t kMaxServiceBody = 256 * 1024;
constexpr size_t kMaxAdminBody = 64 * 1024;
constexpr size_t kKeptRequests = 4000;
constexpr size_t kMaxHeaders = 100;
// Hanging and slow requests hold a worker each; keep enough for a test's worth of them.
constexpr size_t kWorkers = 64;
constexpr auto kMaxHang = std::chrono::minutes(10);

thread_local std::chrono::steady_clock::time_point tRequestStart;

}  // namespace

thread_local bool tChangedFile = false;

void ForgetRanges(const httplib::Request& req) {
  // The server cuts a streamed body by the request's ranges after the handler has run; a
  // request without them gets the whole body. The request is this worker's own.
  const_cast<httplib::Request&>(req).ranges.clear();
}

namespace {

std::string HostOnly(std::string host) {
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// Wraps the body so that only `truncate` bytes go out (then the connection closes), one byte
// in the middle is flipped, or it goes out in small pieces at `rateBps`; the declared length
// stays that of the real body.
void ApplyBodyFault(httplib::Response& res, const Fault& f, Faults& faults) {
  if (!res.content_provider_) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    res.set_content_provider(
        body->size(), type.empty() ? "application/octet-stream" : type,
        [body](size_t off, size_t len, httplib::DataSink& sink) { return sink.write(body->data() + off, len); });
  }
  size_t total = res.content_length_;
  auto inner = res.content_provider_;
  std::optional<size_t> cut = f.truncate;
  bool corrupt = f.corrupt;
  int64_t rate = f.rateBps;
  auto drip = std::chrono::milliseconds(f.dripMs);
  // Tenths of a second's worth per piece, so progress moves smoothly on the client; a drip
  // sends single bytes.
  size_t piece = drip.count() > 0 ? 1 : rate > 0 ? std::max<size_t>(1, static_cast<size_t>(rate / 10)) : SIZE_MAX;
  // Each piece waits until the bytes before it are due at `rate` since the first one.
  struct Pace {
    std::optional<std::chrono::steady_clock::time_point> start;
    int64_t sent = 0;
  };
  auto paced = std::make_shared<Pace>();
  auto pace = [&faults, rate, drip, paced](size_t n) {
    if (drip.count() > 0) {
      if (paced->start) faults.Delay(drip);
      paced->start = std::chrono::steady_clock::now();
      return;
    }
    if (rate <= 0) return;
    if (!paced->start) paced->start = std::chrono::steady_clock::now();
    auto due = *paced->start + std::chrono::milliseconds(paced->sent * 1000 / rate);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (wait.count() > 0) faults.Delay(wait);
    paced->sent += static_cast<int64_t>(n);
  };
  res.content_provider_ = [inner, cut, corrupt, total, piece, pace, &faults](size_t off, size_t len,
                                                                             httplib::DataSink& sink) {
    size_t pos = off;
    bool stop = false;
    httplib::DataSink relay;
    relay.is_writable = sink.is_writable;
    relay.done = sink.done;
    relay.write = [&](const char* data, size_t n) {
      if (cut && pos + n > *cut) {
        n = pos < *cut ? *cut - pos : 0;
        stop = true;
      }
      std::string copy;
      size_t flip = total / 2;
      if (corrupt && flip >= pos && flip < pos + n) {
        copy.assign(data, n);
        copy[flip - pos] = static_cast<char>(copy[flip - pos] ^ 0x5a);
        data = copy.data();
      }
      for (size_t done = 0; done < n;) {
        size_t step = std::min(piece, n - done);
        pace(step);
        if (faults.Stopping()) return false;
        if (!sink.write(data + done, step)) return false;
        done += step;
      }
      pos += n;
      return !stop;
    };
    bool ok = inner(off, len, relay);
    return ok && !stop;
  };
}

// Replaces the body by one that never ends and declares no length: the real body (when it is
// held in memory), then spaces, as fast as the client reads or one byte per `dripMs`.
void MakeEndless(httplib::Response& res, const Fault& f, Faults& faults) {
  auto body = std::make_shared<std::string>(res.content_provider_ ? std::string() : std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  auto drip = std::chrono::milliseconds(f.dripMs);
  res.set_chunked_content_provider(
      type.empty() ? "application/octet-stream" : type, [body, drip, &faults](size_t off, httplib::DataSink& sink) {
        if (faults.Stopping()) return false;
        if (drip.count() > 0) {
          if (off > 0) faults.Delay(drip);
          char c = off < body->size() ? (*body)[off] : ' ';
          return sink.write(&c, 1);
        }
        std::string piece = off < body->size() ? body->substr(off, 16384) : std::string(16384, ' ');
        return sink.write(piece.data(), piece.size());
      });
}

// The library's default also sets SO_REUSEPORT, which would let a second instance share a
// busy port silently instead of failing.
void ExclusiveBind(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Binds 127.0.0.1:`port` (0 picks a free one) and returns the port.
std::optional<int> BindLoopback(httplib::Server& s, int port) {
  if (port == 0) {
    int p = s.bind_to_any_port("127.0.0.1");
    return p > 0 ? std::optional<int>(p) : std::nullopt;
  }
  return s.bind_to_port("127.0.0.1", port) ? std::optional<int>(port) : std::nullopt;
}

}  // namespace

const std::vector<std::string>& ServiceLabels() {
  static const std::vector<std::string> kLabels = {"account-data", "sessions",     "oauth.accounts", "accounts",
                                                   "launcher",     "connectivity", "clock",          "errors"};
  return kLabels;
}

Services::Services(Options opts) : opts_(std::move(opts)) {
  if (opts_.contentDir.empty()) opts_.contentDir = opts_.dataDir + "/content";
  staticRoot_ = opts_.contentDir + "/static";
}

Services::~Services() { Stop(); }

std::string Services::Domain() const { return opts_.domainHost + ":" + std::to_string(port_); }

std::string Services::Url(const std::string& label, const std::string& path) const {
  return "https://" + label + "." + Domain() + path;
}

std::chrono::system_clock::time_point Services::Now() const {
  return std::chrono::system_clock::now() + std::chrono::seconds(clockOffsetSec_.load());
}

errors::Result<void> Services::Start() {
  if (auto r = LoadState(); !r) return r;
  ConfigureServer();
  admin_ = std::make_unique<httplib::Server>();
  admin_->set_socket_options(ExclusiveBind);
  admin_->set_payload_max_length(kMaxAdminBody);
  RegisterAdmin();
  if (auto r = Listen(); !r) return r;
  logging::Info("services listening",
                {{"port", port_}, {"admin", adminPort_}, {"domain", Domain()}, {"content", opts_.contentDir}});
  return {};
}

errors::Result<void> Services::LoadState() {
  std::error_code ec;
  fs::create_directories(opts_.dataDir, ec);
  if (ec) return errors::Fail(errors::New("unable to create data directory: " + ec.message()));

  std::vector<std::string> hosts = {opts_.domainHost};
  for (const auto& l : ServiceLabels()) hosts.push_back(l + "." + opts_.domainHost);
  auto certs = TRY(EnsureCertificates(opts_.dataDir + "/tls", hosts), "unable to prepare certificates");
  certs_ = certs;

  auto store = TRY(Store::Open(opts_.dataDir));
  store_ = std::move(store);
  auto catalog = TRY(Catalog::Load(opts_.contentDir));
  catalog_ = std::move(catalog);
  if (!fs::exists(opts_.contentDir + "/index.json"))
    logging::Warn("no demo content; game plans and runtime manifests are empty",
                  {{"content", opts_.contentDir}, {"hint", "run orlith-devservices --generate"}});
  return {};
}

void Services::ConfigureServer() {
  server_ = std::make_unique<httplib::SSLServer>(certs_.cert.c_str(), certs_.key.c_str());
  server_->set_socket_options(ExclusiveBind);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_payload_max_length(kMaxServiceBody);
  server_->set_read_timeout(std::chrono::seconds(15));
  server_->set_write_timeout(std::chrono::seconds(30));
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    tRequestStart = std::chrono::steady_clock::now();
    // The library caps each header line; this caps how many there are.
    if (req.headers.size() > kMaxHeaders) {
      res.status = 431;
      res.set_content("too many header fields\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One dispatcher for every method: routing by host label and path happens in Route.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Options(".*", dispatch);
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("{\"error\":\"internal error\"}", "application/json");
  });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
}

errors::Result<void> Services::Listen() {
  if (!server_->is_valid()) return errors::Fail(errors::New("unable to load the server certificate"));
  auto port = BindLoopback(*server_, opts_.port);
  if (!port) return errors::Fail(errors::New("unable to listen on 127.0.0.1:" + std::to_string(opts_.port)));
  auto admin = BindLoopback(*admin_, opts_.adminPort);
  if (!admin) return errors::Fail(errors::New("unable to listen on 127.0.0.1:" + std::to_string(opts_.adminPort)));
  port_ = *port;
  adminPort_ = *admin;
  serveThread_ = std::jthread([this] { server_->listen_after_bind(); });
  adminThread_ = std::jthread([this] { admin_->listen_after_bind(); });
  return {};
}

void Services::Stop() {
  std::call_once(stopOnce_, [this] {
    faults_.Shutdown();
    if (server_) server_->stop();
    if (admin_) admin_->stop();
    if (serveThread_.joinable()) serveThread_.join();
    if (adminThread_.joinable()) adminThread_.join();
  });
}

void Services::Dispatch(const httplib::Request& req, httplib::Response& res) {
  // Recorded before the answer goes out, so a client that got its answer finds the record.
  Serve(req, res);
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  if (res.content_provider_) {
    auto inner = res.content_provider_;
    res.content_provider_ = [inner, sent](size_t off, size_t len, httplib::DataSink& sink) {
      httplib::DataSink relay;
      relay.is_writable = sink.is_writable;
      relay.done = sink.done;
      relay.write = [&](const char* data, size_t n) {
        if (!sink.write(data, n)) return false;
        *sent += n;
        return true;
      };
      return inner(off, len, relay);
    };
  } else {
    *sent = res.body.size();
  }
  Record(req, res, sent);
}

void Services::Serve(const httplib::Request& req, httplib::Response& res) {
  std::string host = HostOnly(req.get_header_value("Host"));
  std::string label;
  std::string suffix = "." + opts_.domainHost;
  if (host.size() > suffix.size() && host.ends_with(suffix)) label = host.substr(0, host.size() - suffix.size());
  res.set_header("Date", HttpDate(Now()));
  if (std::find(ServiceLabels().begin(), ServiceLabels().end(), label) == ServiceLabels().end()) {
    res.status = 421;
    res.set_content("no service at this host name\n", "text/plain");
    return;
  }

  auto fault = faults_.Take(label, req.method, req.path);
  tChangedFile = fault && fault->changed;
  if (fault && fault->ignoreRange) ForgetRanges(req);
  if (fault) {
    if (fault->delayMs > 0) faults_.Delay(std::chrono::milliseconds(fault->delayMs));
    if (fault->hang) {
      faults_.Hang(fault->id, kMaxHang);
      res.status = 503;
      res.set_header("Connection", "close");
      res.set_content("{\"error\":\"released\"}", "application/json");
      return;
    }
  }
  if (fault && fault->status) {
    res.status = *fault->status;
    std::string body = fault->body.empty() ? "{\"error\":\"injected fault\"}" : fault->body;
    res.set_content(body, body.starts_with('{') ? "application/json" : "text/plain");
  } else {
    Route(label, req, res);
  }
  if (fault) {
    if (fault->badJson) res.set_content("{\"steps\": [ this is not json", "application/json");
    if (fault->endless) {
      MakeEndless(res, *fault, faults_);
    } else if (fault->truncate || fault->corrupt || fault->changed || fault->rateBps > 0 || fault->dripMs > 0) {
      Fault f = *fault;
      f.corrupt |= f.changed;
      ApplyBodyFault(res, f, faults_);
    }
  }
}

void Services::LogRequest(const httplib::Request& req, const httplib::Response& res) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tRequestStart);
  std::string query;
  if (auto q = req.target.find('?'); q != std::string::npos)
    query = MaskQuery(std::string_view(req.target).substr(q + 1));
  size_t bytes = res.content_provider_ ? res.content_length_ : res.body.size();
  logging::Info("request", {{"method", req.method},
                            {"host", req.get_header_value("Host")},
                            {"path", req.path},
                            {"query", query},
                            {"status", res.status},
                            {"bytes", bytes},
                            {"ms", static_cast<int64_t>(ms.count())}});
}

void Services::Record(const httplib::Request& req, const httplib::Response& res,
                      std::shared_ptr<std::atomic<uint64_t>> sent) {
  std::string query;
  if (auto q = req.target.find('?'); q != std::string::npos)
    query = MaskQuery(std::string_view(req.target).substr(q + 1));
  // A streamed file's status is left for the server to set once the handler is done: 200, or
  // 206 for a range. Record what it is going to send.
  int status = res.status != -1 ? res.status : req.ranges.empty() ? 200 : 206;
  std::lock_guard lock(logMu_);
  if (requests_.size() >= kKeptRequests) requests_.erase(requests_.begin(), requests_.begin() + kKeptRequests / 4);
  requests_.push_back({nextSeq_++, req.method, HostOnly(req.get_header_value("Host")), req.path, query, status,
                       req.get_header_value("User-Agent"), req.get_header_value("X-Orlith-Launcher-Version"),
                       req.get_header_value("X-Orlith-Launcher-Branch"), req.get_header_value("Range"),
                       std::move(sent)});
}

}  // namespace devservices
