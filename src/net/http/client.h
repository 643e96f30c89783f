// A small HTTP(S) client over libcurl: one request, one reply, with per-client time-outs,
// redirect policy, trusted CAs and a hook that may rewrite or retry each request. Every
// request has a connect time-out and a low-speed limit, a reply kept in memory has a size cap,
// and every request ends when the process lifetime does (see EndProcessLifetime).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "system/build/build.h"

namespace http {

// Header fields in the order they were added; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of that name.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Returns an error to abort the transfer; the transfer then fails with that error.
using BodySink = std::function<std::optional<errors::Error>(std::string_view chunk)>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent for every method but GET and HEAD (an empty body still sends Content-Length: 0).
  std::string body;
  // Cancelling it (or passing its deadline) aborts the transfer at once.
  ctx::Context context = ctx::Context::Background();
  // When set, the reply body goes here piece by piece instead of into Response::body.
  BodySink onBody;
  // When set, called once the final reply's status and headers are in, before its body; an
  // error aborts the transfer with that error (a sink can refuse a body it does not want).
  std::function<std::optional<errors::Error>(const Response&)> onHeaders;
  // The transport's receive buffer in bytes, which bounds each piece given to onBody; 0 keeps
  // libcurl's default.
  size_t bufferSize = 0;
  // Cap on a body kept in Response::body (no onBody): a longer reply, declared or sent, fails
  // the transfer. A sink keeps its own cap.
  size_t maxBodySize = kDefaultMaxBodySize;

  static constexpr size_t kDefaultMaxBodySize = size_t{4} << 20;
};

struct Response {
  int statusCode = 0;
  // The status line's code and reason, as "503 Service Unavailable".
  std::string status;
  Headers headers;
  std::string body;
};

// The payload of every failure of the transfer itself (no reply, or a reply cut short).
struct TransportError {
  int curlCode = 0;           // CURLcode; 0 when the request was cancelled through its context
  bool timedOut = false;      // a time-out or the low-speed limit expired
  bool afterHeaders = false;  // the reply's status and headers had arrived: the body failed
};

using RoundTrip = std::function<errors::Result<Response>(Request&)>;
// Wraps each request: it may change the request, call `next` (zero, one or more times, for
// example to retry after renewing a token) or answer by itself.
using Middleware = std::function<errors::Result<Response>(Request& req, const RoundTrip& next)>;

// Ends with EndProcessLifetime: the context every client is bound to unless it says otherwise.
ctx::Context ProcessLifetime();
// Cancels every request in flight on a client bound to ProcessLifetime, and every later one:
// the window has closed and nothing may keep the process waiting for a server.
void EndProcessLifetime();

struct Client {
  // Bound on the whole exchange, reply body included; zero means none.
  std::chrono::milliseconds timeout{0};
  // Bound on making the connection (TLS included); zero keeps libcurl's default.
  std::chrono::milliseconds connectTimeout{15000};
  // A transfer that moves fewer than lowSpeedBytes per second for lowSpeedTime fails, so a
  // server that stalls or drips cannot hold a request for good. Zero bytes turns it off.
  long lowSpeedBytes = 1024;
  std::chrono::seconds lowSpeedTime{30};
  // Every request of this client also ends when this context does.
  ctx::Context context = ProcessLifetime();
  // Refuses any URL but https (redirects included). Everything the publisher serves goes over
  // https outside development builds; only the connectivity and clock probes may use http.
  bool httpsOnly = !build::IsDev();
  // When false a redirect reply is itself the answer.
  bool followRedirects = true;
  // PEM file of the trusted certificate authorities; empty means DefaultCaBundle().
  std::string caBundle;
  Middleware middleware;

  // Sends the request. A reply of any status is a success; only transfer failures are errors.
  // Their text reads like `Get "https://…": <reason>`, with a TransportError payload, or with
  // the context's error (or the sink's) as cause.
  errors::Result<Response> Do(Request req) const;
};

// The shared client used when a caller passes none: default settings, no overall time-out
// (the connect time-out and the low-speed limit still hold).
const Client& DefaultClient();

// The CA bundle used by clients that name none: the system's, except that development builds
// honour ORLITH_LAUNCHER_CA_BUNDLE so they can reach local services with a local CA. Release
// builds ignore the variable. Certificates are verified in every case.
std::string DefaultCaBundle();

}  // namespace http
