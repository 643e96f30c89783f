/*
 * Runs one HTTP exchange at a time through libcurl and turns the outcome into a Response or a
 * typed error. Client::Do hands the request to Perform, directly or through the middleware, and
 * Perform sets up an easy handle inside a private multi handle and drives it in a loop. While it
 * runs, libcurl calls OnHeader and OnBody, which fill a Transfer on Perform's stack and abort by
 * returning 0 after noting the reason there. Perform then reads those notes before libcurl's own
 * code, so the caller sees the real cause. A cancelled context, the request's or the client's,
 * wakes the loop through a shared Waker.
 */
#include "net/http/client.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "system/build/build.h"

namespace http {
namespace {

bool NameEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Transfers may start on several threads at once, so the process-wide libcurl set-up runs under
// call_once, and Perform calls this before it creates any handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" → "Get", the way error texts name the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  // Starts at 1 to leave the first letter as it is; an empty method simply skips the loop. The
  // cast matters because tolower is undefined for negative char values.
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only the back also loses CR and LF: libcurl passes header lines with their line ending still
  // attached.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

bool HasSchemeCI(std::string_view url, std::string_view scheme) {
  // The colon must follow the scheme directly, so "https:" matches "https" while "httpsx:" and a
  // bare "https" do not. The size test comes first and keeps the index in range.
  return url.size() > scheme.size() && url[scheme.size()] == ':' && NameEq(url.substr(0, scheme.size()), scheme);
}

// The scheme of a Location value, lower-cased; empty for a relative reference.
std::string SchemeOf(std::string_view loc) {
  size_t i = 0;
  while (i < loc.size() &&
         (std::isalnum(static_cast<unsigned char>(loc[i])) || loc[i] == '+' || loc[i] == '-' || loc[i] == '.'))
    i++;
  if (i == 0 || i >= loc.size() || loc[i] != ':' || !std::isalpha(static_cast<unsigned char>(loc[0]))) return {};
  std::string s(loc.substr(0, i));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes what lies between "//" and the next '/', '?' or '#', so a port stays in the result.
// Without "//" the whole text comes back; the result is only used in an error message.
std::string HostOf(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  url.remove_prefix(start + 2);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

std::optional<int64_t> DeclaredLength(const Headers& h) {
  auto v = h.Get("Content-Length");
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be a non-negative number: "12abc" leaves p short of the end, and an
  // overflowing value sets ec. Either way the length counts as undeclared and OnBody's running
  // count enforces the cap alone.
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

errors::Error TooLarge(size_t cap) { return errors::New("reply body larger than " + std::to_string(cap) + " bytes"); }

// State shared by Perform and the two callbacks for one transfer. Perform creates a new one per
// call, so a middleware that calls next again starts without leftovers.
struct Transfer {
  const Request* req = nullptr;
  bool followRedirects = true;
  // Once a hop is HTTPS, every later one must be: a redirect never downgrades.
  bool secure = false;
  // Set when OnHeader stops a downgrade; it tells Perform to report the refusal instead of
  // libcurl's generic write error.
  std::optional<std::string> refusedHost;
  Response resp;
  bool headersDone = false;
  // The size-cap error or the error a caller's callback returned, kept here because a libcurl
  // callback can only return a byte count.
  std::optional<errors::Error> sinkErr;
};

// libcurl calls this once per complete header line, the status line and the closing blank line
// included. The data is not null-terminated, hence the string_view. Returning anything but the
// line's length aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 1xx or a followed redirect) replaces the previous one.
    t->resp.headers = Headers();
    t->headersDone = false;
    auto sp = line.find(' ');
    int code = 0;
    // For "HTTP/1.1 503 Service Unavailable" the space is at index 8; from_chars reads 503 and
    // stops at the next space, while status keeps the code and the reason. A line without a code
    // leaves 0.
    if (sp != std::string_view::npos) std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
    t->resp.statusCode = code;
    t->resp.status = sp == std::string_view::npos ? std::string() : Trim(line.substr(sp + 1));
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    int c = t->resp.statusCode;
    auto location = t->resp.headers.Get("Location");
    // A 3xx without a Location, or with following turned off, is not a hop but the final reply,
    // and so goes on to the checks for one below.
    bool redirected = t->followRedirects && c >= 300 && c < 400 && location.has_value();
    if (redirected) {
      std::string scheme = SchemeOf(*location);
      // An empty scheme means a relative Location, which stays on the current scheme and so cannot
      // downgrade.
      if (t->secure && !scheme.empty() && scheme != "https") {
        t->refusedHost = HostOf(*location);
        return 0;  // aborts the transfer before libcurl follows
      }
      // Covers a chain that starts on plain HTTP: after http to https, a further hop to http is
      // refused here, although the redirect protocols set for that transfer still allow http.
      if (scheme == "https") t->secure = true;
    }
    if (c >= 200 && !redirected) {
      t->headersDone = true;
      if (!t->req->onBody) {
        auto declared = DeclaredLength(t->resp.headers);
        // Fails early on the declared size, before onHeaders runs and before any body is read.
        // With an onBody sink the cap does not apply.
        if (declared && static_cast<uint64_t>(*declared) > t->req->maxBodySize) {
          t->sinkErr = TooLarge(t->req->maxBodySize);
          return 0;
        }
      }
      if (t->req->onHeaders) {
        if (auto err = t->req->onHeaders(t->resp)) {
          t->sinkErr = std::move(*err);
          return 0;
        }
      }
    }
    return line.size();
  }
  auto colon = line.find(':');
  // Splits at the first colon only, so a value such as a host with a port keeps its own colons.
  // Lines without a colon are skipped.
  if (colon != std::string_view::npos) t->resp.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->onBody) {
    if (auto err = t->req->onBody(std::string_view(data, len))) {
      t->sinkErr = std::move(*err);
      return 0;  // aborts with CURLE_WRITE_ERROR
    }
    return len;
  }
  // The check comes before the append, so the kept body never exceeds the cap; a body of exactly
  // maxBodySize bytes still passes.
  if (t->resp.body.size() + len > t->req->maxBodySize) {
    t->sinkErr = TooLarge(t->req->maxBodySize);
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

// Lets a cancelled context wake the transfer loop; cleared before the multi handle goes away.
struct Waker {
  // Held both while waking and while clearing multi, so the handle cannot go away in the middle of
  // a wake-up.
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Does one complete exchange and blocks until it ends. Both contexts are checked before any handle
// is made, so a request that is already cancelled never touches the network.
errors::Result<Response> Perform(const Client& c, Request& req) {
  GlobalInit();
  const std::string op = OpName(req.method);
  // Builds every error this function returns, so all of them share the same text form and carry a
  // TransportError, with the cause attached where there is one.
  auto fail = [&](std::string reason, TransportError te, std::optional<errors::Error> cause = std::nullopt) {
    std::string text = op + " \"" + req.url + "\": " + reason;
    return errors::Fail(errors::Typed(te, std::move(text), std::move(cause)));
  };
  if (auto err = req.context.Err()) return fail(err->Message(), TransportError{}, *err);
  if (auto err = c.context.Err()) return fail(err->Message(), TransportError{}, *err);
  if (c.httpsOnly && !HasSchemeCI(req.url, "https")) {
    return fail("only https is allowed in this build", TransportError{CURLE_UNSUPPORTED_PROTOCOL});
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("unable to create transfer", TransportError{CURLE_FAILED_INIT});

  Transfer t;
  t.req = &req;
  t.followRedirects = c.followRedirects;
  t.secure = HasSchemeCI(req.url, "https");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which a multithreaded program needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, c.httpsOnly ? "https" : "http,https");
  // Plain HTTP serves only loopback test servers and the connectivity probes; from HTTPS a
  // redirect stays on HTTPS.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t.secure || c.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, c.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Certificates are always checked; only the set of trusted authorities can change.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = c.caBundle.empty() ? DefaultCaBundle() : c.caBundle;
  if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  // Set only when positive; otherwise the option is left alone and there is no overall bound.
  if (c.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
  if (c.connectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connectTimeout.count()));
  if (c.lowSpeedBytes > 0 && c.lowSpeedTime.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, c.lowSpeedBytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(c.lowSpeedTime.count()));
  }
  if (req.bufferSize > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.bufferSize));

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // The explicit size lets a body contain null bytes, since libcurl would otherwise measure it
    // with strlen. POSTFIELDS does not copy the data, so req.body must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }

  // Only the caller's headers go out: drop libcurl's own Accept, Expect and POST Content-Type.
  curl_slist* raw = nullptr;
  bool hasAccept = false, hasContentType = false;
  for (const auto& [k, v] : req.headers.All()) {
    hasAccept |= NameEq(k, "Accept");
    hasContentType |= NameEq(k, "Content-Type");
    // In libcurl's header list "Name;" sends a header with an empty value, whereas "Name:" with
    // nothing after it removes the header, which is what the lines below rely on.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    raw = curl_slist_append(raw, line.c_str());
  }
  if (!hasAccept) raw = curl_slist_append(raw, "Accept:");
  if (!hasContentType) raw = curl_slist_append(raw, "Content-Type:");
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headerList(raw);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());

  // Behind an https proxy, the proxy's answer to CONNECT ("200 Connection established") is no
  // reply of the server's: only the origin's replies reach OnHeader, which passes on the final
  // one (never a 1xx).
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(multi.get(), e);
  // Shared ownership lets a copy of the hook outlive this call: it then finds multi null and does
  // nothing.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto wake = [waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  };
  uint64_t hook = req.context.OnDone(wake);
  uint64_t clientHook = c.context.OnDone(wake);

  std::optional<CURLcode> result;
  std::optional<errors::Error> canceled;
  // Each pass checks the contexts, lets libcurl work, collects a finished result and then sleeps.
  // The hooks are registered before the first check, so a cancellation during set-up is noticed on
  // the first pass.
  while (!result) {
    if (auto err = req.context.Err())
      canceled = err;
    else if (auto cerr = c.context.Err())
      canceled = cerr;
    if (canceled) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result) break;
    if (mc != CURLM_OK) {
      // Puts the multi handle's error text in errbuf, so the common failure path at the end
      // reports it like any other.
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    // Sleeps until there is socket activity, a libcurl timer or a wake-up, and for one second at
    // most, after which the contexts are checked again.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  req.context.RemoveOnDone(hook);
  c.context.RemoveOnDone(clientHook);
  {
    // Must happen before the multi handle is destroyed: taking the lock waits out a wake-up in
    // progress, and later ones see null.
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), e);

  TransportError te;
  te.afterHeaders = t.headersDone;
  // The order matters. On cancellation result is still empty and must not be dereferenced, so this
  // comes first; sinkErr and refusedHost come before the generic path because libcurl reports both
  // only as a failed write.
  if (canceled) return fail(canceled->Message(), te, *canceled);
  if (*result == CURLE_OK) return std::move(t.resp);
  if (t.sinkErr) return fail(t.sinkErr->Message(), te, *t.sinkErr);
  if (t.refusedHost) {
    te.curlCode = CURLE_UNSUPPORTED_PROTOCOL;
    return fail("refusing redirect from HTTPS to insecure host " + *t.refusedHost, te);
  }
  te.curlCode = *result;
  // Also the low-speed limit: libcurl reports it as a time-out.
  te.timedOut = *result == CURLE_OPERATION_TIMEDOUT;
  // errbuf holds the more detailed message when libcurl wrote one; if it is still empty, the
  // general text for the code is used.
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*result));
  return fail(std::move(reason), te);
}

}  // namespace

// Del runs first, so repeated fields collapse into one, and the new field goes to the end of the
// order rather than into the old place.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return NameEq(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (NameEq(k, name)) return v;
  return std::nullopt;
}

// Takes the request by value, so changes made by the middleware do not reach the caller's copy.
errors::Result<Response> Client::Do(Request req) const {
  if (!middleware) return Perform(*this, req);
  // Goes straight to Perform, so a retry does not pass through the middleware again. It captures
  // this and must not be kept beyond the client's life.
  RoundTrip next = [this](Request& r) { return Perform(*this, r); };
  return middleware(req, next);
}

namespace {
std::pair<ctx::Context, ctx::CancelFunc>& Lifetime() {
  // Allocated once and never deleted, so the context remains usable by clients that are still
  // alive while static objects are destroyed at exit.
  static auto* life = new std::pair<ctx::Context, ctx::CancelFunc>(ctx::WithCancel(ctx::Context::Background()));
  return *life;
}
}  // namespace

ctx::Context ProcessLifetime() { return Lifetime().first; }

void EndProcessLifetime() { Lifetime().second(); }

const Client& DefaultClient() {
  static const Client client;
  return client;
}

std::string DefaultCaBundle() {
  if (build::TrustsCaBundleVariable()) {
    const char* v = std::getenv("ORLITH_LAUNCHER_CA_BUNDLE");
    // A variable that is set but empty counts as unset. The empty result makes Perform leave
    // CURLOPT_CAINFO alone, so libcurl's default applies.
    if (v && *v) return v;
  }
  return {};
}

}  // namespace http
