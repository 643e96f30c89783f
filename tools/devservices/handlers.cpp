// The service endpoints, by host label. Answers follow what the launcher reads: the account
// launcher data, EULA acceptance, game sessions, patch plans, version manifests, the news feed,
// static downloads, the OAuth pages and token endpoint, connectivity checks and a clock.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <regex>

#include "base/logging/log.h"
#include "pages.h"
#include "png.h"
#include "services.h"
#include "util.h"

namespace devservices {

namespace fs = std::filesystem;

namespace {

// Answers carry tokens and account state that change between calls, so no cache may keep them.
void Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void Html(httplib::Response& res, int status, const std::string& page) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(page, "text/html; charset=utf-8");
}

// HEAD passes as GET; the HTTP library sends the headers and leaves out the body.
bool IsGet(const httplib::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

void NotFound(httplib::Response& res) { Json(res, 404, {{"error", "not found"}}); }

// HTTP requires a 405 to name the permitted methods in Allow.
void MethodNotAllowed(httplib::Response& res, const char* allow) {
  res.set_header("Allow", allow);
  Json(res, 405, {{"error", "method not allowed"}});
}

// Skips the first character, taken to be the slash, and keeps empty segments: "/a/b" gives a and
// b, "/a/" gives a and an empty one, and "/" gives a single empty one. Callers can therefore check
// exact counts and refuse doubled slashes.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Accepts only a whole, non-negative decimal number. "3x", "+3", " 3", the empty string and values
// too large for int all give nullopt.
std::optional<int> ParseInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// A path below the static root made of plain names only.
bool SafeRelative(const std::string& rel) {
  if (rel.empty() || rel.size() > 512) return false;
  // The slash is added because Segments drops the first character. "a//b", "a/../b" and a trailing
  // slash are all refused.
  for (const auto& seg : Segments("/" + rel))
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string::npos ||
        seg.find('\\') != std::string::npos)
      return false;
  return true;
}

std::string ContentType(const std::string& path) {
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".gz")) return "application/gzip";
  return "application/octet-stream";
}

// Streams a file with its length declared; the server cuts byte ranges out of it, after a
// range that starts past the end was answered with 416 here.
bool ServeFile(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checks the opened descriptor and not the path, so type and size belong to the very file that
  // is sent, even if the path is replaced meanwhile. Directories are refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The content provider runs after this function has returned. Its copy of the shared pointer
  // keeps the descriptor open until the response is done, and an early return closes it as well.
  auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.set_header("Accept-Ranges", "bytes");
  // Validators from the file's size and time, so a client can resume only the same file.
  auto mtime = static_cast<int64_t>(st.st_mtim.tv_sec) + (tChangedFile ? 1 : 0);
  // A 1000-byte file changed at second 1700000000 and nanosecond 5 gets "1000-1700000000-5". With
  // tChangedFile set, both the tag and the date come out different, so validators a client saved
  // earlier no longer match.
  std::string etag = "\"" + std::to_string(st.st_size) + "-" + std::to_string(mtime) + "-" +
                     std::to_string(st.st_mtim.tv_nsec) + (tChangedFile ? "-changed" : "") + "\"";
  std::string modified = HttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(mtime)));
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", modified);
  // A range of another version of the file is not asked for: the whole file answers.
  if (req.has_header("If-Range")) {
    // Either validator is accepted, but only as an exact string match; a date that is merely later
    // does not count.
    std::string v = req.get_header_value("If-Range");
    if (v != etag && v != modified) ForgetRanges(req);
  }
  // The library writes an absent bound as -1: "500-" arrives as (500, -1) and "-200" as (-1, 200).
  // For a 1000-byte file, 999- is served, while 1000-, -0 and 5-2 are refused.
  for (const auto& [first, last] : req.ranges) {
    bool suffix = first < 0;
    if ((!suffix && first >= st.st_size) || (suffix && last <= 0) || (last >= 0 && !suffix && last < first)) {
      res.status = 416;
      // A 416 answer states the real size, so the client can correct its request. Returning true
      // afterwards keeps the caller from replacing it with a 404.
      res.set_header("Content-Range", "bytes */" + std::to_string(st.st_size));
      return true;
    }
  }
  res.set_content_provider(static_cast<size_t>(st.st_size), ContentType(path),
                           [handle](size_t off, size_t len, httplib::DataSink& sink) {
                             // One 256 KiB buffer per server thread, reused between calls and
                             // files. Its contents matter only within a single call.
                             thread_local std::vector<char> buf(1 << 18);
                             // Sending less than len is fine, as the library calls again with the
                             // next offset until the declared length is reached.
                             size_t want = std::min(len, buf.size());
                             // pread takes its own offset, so the descriptor's position plays no
                             // part and ranges can start anywhere.
                             ssize_t n = ::pread(*handle, buf.data(), want, static_cast<off_t>(off));
                             // Zero means the file became shorter than the length already
                             // declared. Returning false breaks the transfer off instead of
                             // passing a short body as complete.
                             if (n <= 0) return false;
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
  return true;
}

// The name is both the key in NewsImages and the last part of the image URLs in Feed, so the two
// places must agree.
struct Picture {
  std::string name;
  Rgb from, to;
};

// The pictures are drawn on the first call and kept until the process ends. Initialisation of a
// local static is thread-safe, so concurrent first requests draw them once, and the returned
// reference stays valid.
const std::map<std::string, std::string>& NewsImages() {
  static const std::map<std::string, std::string> kImages = [] {
    std::map<std::string, std::string> m;
    for (const Picture& p : {Picture{"first-light.png", {27, 38, 54}, {79, 142, 247}},
                             Picture{"beta-opens.png", {54, 27, 48}, {247, 160, 79}}}) {
      m[p.name] = MakePng(480, 270, [&](int x, int y) {
        // Runs from 0 in the top left corner to 748 / 750 in the bottom right, which makes a
        // diagonal gradient.
        double t = (x + y) / double(480 + 270);
        // The subtraction happens in int, so a falling channel does not wrap: from 54 to 27 at t =
        // 0.5 gives 54 - 13.5, stored as 40.
        auto mix = [t](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + (b - a) * t); };
        bool rune = ((x / 30) + (y / 30)) % 7 == 0;
        Rgb c{mix(p.from.r, p.to.r), mix(p.from.g, p.to.g), mix(p.from.b, p.to.b)};
        // Halving before adding 100 keeps the result within a byte: 255 / 2 + 100 = 227.
        if (rune) c = {static_cast<uint8_t>(c.r / 2 + 100), static_cast<uint8_t>(c.g / 2 + 100), 230};
        return c;
      });
    }
    return m;
  }();
  return kImages;
}

}  // namespace

// Built by Route for a single request. It holds only references, so it must not outlive that call.
struct Handlers {
  Services& s;
  const httplib::Request& req;
  httplib::Response& res;

  // The user behind the bearer token, or the 401/403 answer already written.
  std::optional<std::string> Authorize() {
    // On a failed check the answer is complete when this returns, so callers must return at once
    // on nullopt and leave res alone. A 403 means the token was recognised but lacks the launcher
    // scope; other failures are reported as an invalid token.
    BearerCheck c = s.store_->CheckBearer(req.get_header_value("Authorization"), kLauncherScope);
    if (c.status == 200) return c.user;
    res.set_header("WWW-Authenticate",
                   std::string("Bearer error=\"") + (c.status == 403 ? "insufficient_scope" : "invalid_token") + "\"");
    Json(res, c.status, {{"error", c.status == 403 ? "forbidden" : "unauthorized"}, {"error_description", c.error}});
    return std::nullopt;
  }

  // rel is a path below the static root, as the index stores it, without a leading slash.
  std::string StaticUrl(const std::string& rel) { return s.Url("launcher", "/static/" + rel); }

  // ---- account-data

  void AccountData() {
    const auto& p = req.path;
    if (p == "/my-account/get-launcher-data") {
      if (!IsGet(req)) return MethodNotAllowed(res, "GET, HEAD");
      auto user = Authorize();
      if (!user) return;
      std::string os = req.get_param_value("os"), arch = req.get_param_value("arch");
      // A missing query parameter reads as an empty string, so this covers both absent and empty
      // values.
      if (os.empty() || arch.empty()) return Json(res, 400, {{"error", "os and arch are required"}});
      auto account = s.store_->FindAccount(*user);
      nlohmann::json profiles = nlohmann::json::array();
      for (const auto& pr : account->profiles)
        profiles.push_back({{"username", pr.username}, {"uuid", pr.uuid}, {"entitlements", pr.entitlements}});
      // Created explicitly as an object, so a platform without builds is sent as {} and not as
      // null.
      nlohmann::json lines = nlohmann::json::object();
      for (const auto& [name, pl] : s.catalog_.Patchlines(os + "-" + arch))
        lines[name] = {{"buildVersion", pl.buildVersion}, {"newest", pl.newest}};
      nlohmann::json body = {{"owner", *user}, {"profiles", profiles}, {"patchlines", lines}};
      // The field is left out until the user has accepted, so its presence alone tells the
      // launcher whether to ask.
      if (auto at = s.store_->EulaAcceptedAt(*user)) body["eula_accepted_at"] = Rfc3339(*at);
      return Json(res, 200, body);
    }
    if (p == "/my-account/accept-eula") {
      if (req.method != "POST") return MethodNotAllowed(res, "POST");
      auto user = Authorize();
      if (!user) return;
      s.store_->AcceptEula(*user, s.Now());
      res.status = 204;
      return;
    }
    auto seg = Segments(p);
    // Matches /patches/<os>/<arch>/<channel>/<from>. For /patches/linux/amd64/release/1 the
    // catalog is asked for "linux-amd64", "release" and 1.
    if (seg.size() == 5 && seg[0] == "patches") {
      if (!IsGet(req)) return MethodNotAllowed(res, "GET, HEAD");
      auto user = Authorize();
      if (!user) return;
      auto from = ParseInt(seg[4]);
      if (!from) return Json(res, 400, {{"error", "the build to patch from must be a number"}});
      auto plan = s.catalog_.Plan(seg[1] + "-" + seg[2], seg[3], *from);
      // No plan means an unknown platform or channel and gives 404. A plan without steps is still
      // a 200 with an empty list.
      if (!plan) return Json(res, 404, {{"error", "no such platform or channel"}});
      nlohmann::json steps = nlohmann::json::array();
      for (const auto& st : *plan)
        steps.push_back({{"from", st.from}, {"to", st.to}, {"pwr", StaticUrl(st.pwr)}, {"sig", StaticUrl(st.sig)}});
      return Json(res, 200, {{"steps", steps}});
    }
    NotFound(res);
  }

  // ---- sessions

  void Sessions() {
    if (req.path != "/game-session/new") return NotFound(res);
    if (req.method != "POST") return MethodNotAllowed(res, "POST");
    auto user = Authorize();
    if (!user) return;
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value
    // and is answered with 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    // The order matters: the object and key checks must pass before body["uuid"] is read and
    // converted to a string.
    if (body.is_discarded() || !body.is_object() || !body.contains("uuid") || !body["uuid"].is_string() ||
        body["uuid"].get<std::string>().empty())
      return Json(res, 400, {{"error", "a JSON body with the profile uuid is required"}});
    std::string uuid = body["uuid"];
    auto account = s.store_->FindAccount(*user);
    // A valid token is not enough: the profile must belong to the token's own account, or the
    // answer is 403.
    bool owns = std::any_of(account->profiles.begin(), account->profiles.end(),
                            [&](const Profile& pr) { return pr.uuid == uuid; });
    if (!owns) return Json(res, 403, {{"error", "forbidden"}, {"error_description", "profile not on this account"}});
    // Both tokens are drawn anew on each call and are not recorded here. The expiry is counted
    // from the services' clock, s.Now().
    Json(res, 200,
         {{"sessionToken", "st_" + RandomToken(24)},
          {"identityToken", "it_" + RandomToken(32)},
          {"expiresAt", Rfc3339(s.Now() + std::chrono::hours(1))}});
  }

  // ---- oauth.accounts

  void OAuth() {
    // The sign-in passes through these routes in order: auth stores a pending request and shows
    // the sign-in page, login attaches a user to it, consent trades it for a code, and token takes
    // that code. The id in the challenge form field ties the first three together.
    const auto& p = req.path;
    if (p == "/oauth2/auth") return IsGet(req) ? Authorization() : MethodNotAllowed(res, "GET");
    if (p == "/oauth2/auth/login") return req.method == "POST" ? Login() : MethodNotAllowed(res, "POST");
    if (p == "/oauth2/auth/consent") return req.method == "POST" ? Consent() : MethodNotAllowed(res, "POST");
    if (p == "/oauth2/token") return req.method == "POST" ? TokenEndpoint() : MethodNotAllowed(res, "POST");
    if (p == "/oauth2/revoke") return req.method == "POST" ? Revoke() : MethodNotAllowed(res, "POST");
    NotFound(res);
  }

  // The one registered redirect address, compared as an exact string in Authorization. It leads to
  // Accounts below, which passes the result on to the launcher.
  std::string RedirectUri() { return s.Url("accounts", "/consent/client"); }

  void RedirectWithError(const std::string& redirect, const std::string& error, const std::string& state) {
    // The question mark is appended unconditionally, so redirect must not have a query of its own.
    // Callers pass only an address that Authorization has already matched.
    res.set_redirect(redirect + "?error=" + UrlEncode(error) + "&state=" + UrlEncode(state), 302);
  }

  void Authorization() {
    std::string client = req.get_param_value("client_id");
    std::string redirect = req.get_param_value("redirect_uri");
    // A wrong client or redirect URI must not send the browser anywhere.
    if (client != kClientId) return Html(res, 400, MessagePage("Unknown application", "client_id is not registered."));
    if (redirect != RedirectUri())
      return Html(res, 400, MessagePage("Unknown redirect", "redirect_uri is not registered for this client."));
    // Read before the checks that follow, because each error redirect has to return the caller's
    // state.
    std::string state = req.get_param_value("state");
    if (req.get_param_value("response_type") != "code")
      return RedirectWithError(redirect, "unsupported_response_type", state);
    std::string challenge = req.get_param_value("code_challenge");
    // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url, which is always 43
    // characters long. The plain method is refused.
    if (req.get_param_value("code_challenge_method") != "S256" || challenge.size() != 43)
      return RedirectWithError(redirect, "invalid_request", state);
    // At least one scope is required, and a single unknown one refuses the whole request; nothing
    // is dropped silently.
    auto scopes = SplitScopes(req.get_param_value("scope"));
    bool scopesOk = !scopes.empty() && std::all_of(scopes.begin(), scopes.end(),
                                                   [](const std::string& sc) { return kKnownScopes.contains(sc); });
    if (!scopesOk) return RedirectWithError(redirect, "invalid_scope", state);
    if (state.empty()) return RedirectWithError(redirect, "invalid_request", state);
    // The empty string is the user, still unknown at this point. Consent refuses a request whose
    // user is empty, so login cannot be skipped.
    std::string id = s.store_->BeginAuth({client, redirect, challenge, scopes, state, "", {}});
    Html(res, 200, SignInPage(id, s.store_->Accounts(), "", s.opts_.dataDir + "/accounts.json"));
  }

  std::map<std::string, std::string> Form() {
    // Tests for a prefix, so "; charset=utf-8" may follow. With another content type the map is
    // empty, and each field then reads as an empty string.
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0) return {};
    return ParseForm(req.body);
  }

  void Login() {
    auto form = Form();
    std::string id = form["challenge"];
    auto pending = s.store_->PendingAuth(id);
    if (!pending) return Html(res, 400, MessagePage("Sign-in expired", "Start the sign-in again from the launcher."));
    // A wrong password leaves the pending request in place, and the page is shown again with the
    // same id, so the user can simply retry.
    if (!s.store_->CheckPassword(form["username"], form["password"]))
      return Html(
          res, 401,
          SignInPage(id, s.store_->Accounts(), "Wrong username or password.", s.opts_.dataDir + "/accounts.json"));
    // Must come after the password check, since Consent takes a stored user as proof of a
    // completed login.
    s.store_->SetAuthUser(id, form["username"]);
    Html(res, 200, ConsentPage(id, *s.store_->FindAccount(form["username"]), pending->scopes));
  }

  void Consent() {
    auto form = Form();
    std::string id = form["challenge"];
    auto pending = s.store_->PendingAuth(id);
    if (!pending || pending->user.empty())
      return Html(res, 400, MessagePage("Sign-in expired", "Start the sign-in again from the launcher."));
    // Dropped before the decision is looked at, so a request can be answered once, whether allowed
    // or denied, and a second submit finds nothing. pending is still read below, so it must not
    // point into the store's entry.
    s.store_->DropAuth(id);
    // Anything but the exact word "allow" counts as a refusal, including a missing field.
    if (form["decision"] != "allow") return RedirectWithError(pending->redirectUri, "access_denied", pending->state);
    std::string code = s.store_->IssueCode(*pending);
    res.set_redirect(pending->redirectUri + "?code=" + UrlEncode(code) +
                         "&scope=" + UrlEncode(JoinScopes(pending->scopes)) + "&state=" + UrlEncode(pending->state),
                     302);
  }

  // The client id from the basic-authorisation header (public client: empty secret) or the form.
  std::optional<std::string> ClientId(std::map<std::string, std::string>& form) {
    // Returns nullopt when the credentials are malformed, contradict each other or include a
    // secret. With no client id at all it returns an empty string, which the caller has to reject.
    std::string auth = req.get_header_value("Authorization");
    std::optional<std::string> fromHeader;
    if (auth.size() > 6 && (auth.starts_with("Basic ") || auth.starts_with("basic "))) {
      auto decoded = Base64Decode(auth.substr(6));
      if (!decoded) return std::nullopt;
      // The colon has to be the last character: "app:" is accepted, while "app:x" and "app" are
      // not.
      auto colon = decoded->find(':');
      if (colon == std::string::npos || colon + 1 != decoded->size()) return std::nullopt;  // public: no secret
      // OAuth form-encodes the client id before it goes into the Basic header, so it is decoded
      // once more here.
      fromHeader = UrlDecode(decoded->substr(0, colon));
    }
    if (form.contains("client_secret") && !form["client_secret"].empty()) return std::nullopt;
    // A client may name itself in both places, but then the two names must agree.
    if (fromHeader && form.contains("client_id") && form["client_id"] != *fromHeader) return std::nullopt;
    return fromHeader ? *fromHeader : form["client_id"];
  }

  void TokenEndpoint() {
    // Checked before Form is used, which would otherwise hand back an empty map and hide the real
    // cause behind a missing grant type.
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0)
      return Json(res, 400, {{"error", "invalid_request"}, {"error_description", "form-encoded body required"}});
    auto form = Form();
    auto client = ClientId(form);
    TokenParams p;
    p.grantType = form["grant_type"];
    // A refused client becomes an empty id, and the decision on the error answer is left to the
    // store.
    p.clientId = client.value_or("");
    p.code = form["code"];
    p.redirectUri = form["redirect_uri"];
    p.codeVerifier = form["code_verifier"];
    p.refreshToken = form["refresh_token"];
    // Set only when the field was sent, so the store can tell an omitted scope from an empty one.
    if (form.contains("scope")) p.scope = form["scope"];
    TokenReply reply = s.store_->Token(p);
    if (reply.status == 401) res.set_header("WWW-Authenticate", "Basic realm=\"oauth\"");
    // OAuth asks for this header next to Cache-Control: no-store on token answers; Json adds the
    // other one.
    res.set_header("Pragma", "no-cache");
    Json(res, reply.status, reply.body);
  }

  void Revoke() {
    auto form = Form();
    auto client = ClientId(form);
    if (client.value_or("") != kClientId) return Json(res, 401, {{"error", "invalid_client"}});
    s.store_->RevokeToken(form["token"]);
    // The answer is 200 whatever the token was, as token revocation prescribes: a client can do
    // nothing useful with an error about an unknown token.
    res.status = 200;
  }

  // ---- accounts: the redirect page that hands the code to the launcher's loopback listener

  void Accounts() {
    if (req.path != "/consent/client") return NotFound(res);
    if (!IsGet(req)) return MethodNotAllowed(res, "GET, HEAD");
    // The state is base64 around a JSON object that holds the launcher's port, as a string, and
    // the launcher's own inner state.
    auto raw = Base64Decode(req.get_param_value("state"));
    nlohmann::json data = raw ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
    std::optional<int> port;
    if (data.is_object() && data.contains("port") && data["port"].is_string()) port = ParseInt(data["port"]);
    // port is set only if data is an object, so the lookups after it are reached with an object in
    // hand. Port 0 and anything above 65535 are refused.
    if (!port || *port < 1 || *port > 65535 || !data.contains("state") || !data["state"].is_string())
      return Html(res, 400, MessagePage("Sign-in failed", "The sign-in request carries no launcher address."));
    // Only the port comes from the request. The host is fixed to the loopback address, so the code
    // cannot be sent to another machine.
    std::string target = "http://127.0.0.1:" + std::to_string(*port) + "/authorization-callback?";
    if (req.has_param("code")) target += "code=" + UrlEncode(req.get_param_value("code")) + "&";
    if (req.has_param("error")) target += "error=" + UrlEncode(req.get_param_value("error")) + "&";
    // Sends back the inner state and not the base64 wrapper, so the launcher receives the value it
    // put inside.
    target += "state=" + UrlEncode(data["state"].get<std::string>());
    res.set_redirect(target, 302);
    // Adds a page for browsers that stay on this answer. It sets the status again, so it must be
    // 302 here too, or the redirect above would be undone.
    Html(res, 302, MessagePage("Returning to the launcher", "If nothing happens, go back to the Orlith Launcher."));
  }

  // ---- launcher: manifests, news, static files

  void Launcher() {
    // None of the routes below asks for a bearer token; manifests, news and downloads are open to
    // any caller.
    if (!IsGet(req)) return MethodNotAllowed(res, "GET, HEAD");
    auto seg = Segments(req.path);
    // /version/release/jre.json becomes Manifest("release", "jre"), after the five characters of
    // ".json" are cut off.
    if (seg.size() == 3 && seg[0] == "version" && seg[2].ends_with(".json"))
      return Manifest(seg[1], seg[2].substr(0, seg[2].size() - 5));
    if (seg.size() == 3 && seg[0] == "launcher-feed" && seg[2] == "feed.json") return Feed(seg[1]);
    if (seg.size() == 4 && seg[0] == "launcher-feed" && seg[2] == "images") {
      // The branch in seg[1] is not looked at, so every branch shows the same pictures.
      auto it = NewsImages().find(seg[3]);
      if (it == NewsImages().end()) return NotFound(res);
      res.set_header("Accept-Ranges", "bytes");
      return res.set_content(it->second, "image/png");
    }
    if (req.path.starts_with("/static/")) {
      std::string rel = req.path.substr(8);
      // The path check must stay first: only then may rel be joined to the static root and opened.
      // ServeFile also returns true for a 416, so that answer is kept.
      if (!SafeRelative(rel) || !ServeFile(req, res, s.staticRoot_ + "/" + rel)) return NotFound(res);
      return;
    }
    NotFound(res);
  }

  // version doubles as the success flag: if it is still empty at the end, because of an unknown
  // name, an unknown patchline or absent files, the answer is 404.
  void Manifest(const std::string& patchline, const std::string& name) {
    nlohmann::json urls = nlohmann::json::object();
    std::string version;
    if (name == "jre") {
      for (const std::string platform : {"linux-amd64"}) {
        auto rt = s.catalog_.Jre(platform, patchline);
        if (!rt) continue;
        version = rt->version;
        auto dash = platform.find('-');
        // Splits the platform at its dash, so "linux-amd64" is found under urls["linux"]["amd64"].
        urls[platform.substr(0, dash)][platform.substr(dash + 1)] = {{"url", StaticUrl(rt->path)},
                                                                     {"sha256", rt->sha256}};
      }
    } else if (name == "launcher") {
      // Hook for self-update: <content>/static/launcher/<patchline>/version.txt names the
      // version, and <os>-<arch>.tar.gz beside it are the archives.
      std::string dir = s.staticRoot_ + "/launcher/" + patchline;
      // The patchline comes straight from the URL, so it is checked before any file is read. A
      // refused name yields an empty text and ends in the 404 below.
      auto text =
          SafeRelative("launcher/" + patchline) ? ReadFile(dir + "/version.txt") : errors::Result<std::string>();
      if (text && !text->empty()) {
        // Takes the first line only, so a trailing newline does not end up in the version.
        version = text->substr(0, text->find_first_of("\r\n"));
        std::error_code ec;
        // With ec given, a directory that cannot be opened makes the loop empty instead of
        // throwing.
        for (const auto& e : fs::directory_iterator(dir, ec)) {
          std::string f = e.path().filename().string();
          auto dash = f.find('-');
          if (!f.ends_with(".tar.gz") || dash == std::string::npos) continue;
          // Hashed on each request, so a replaced archive gets its new checksum without a restart.
          // One that cannot be read is left out of the manifest.
          auto sum = Sha256File(e.path().string());
          if (!sum) continue;
          // The architecture lies between the first dash and the ending: "linux-amd64.tar.gz" has
          // 18 characters, and 18 - 7 - 5 - 1 = 5 leaves "amd64".
          urls[f.substr(0, dash)][f.substr(dash + 1, f.size() - 7 - dash - 1)] = {
              {"url", StaticUrl("launcher/" + patchline + "/" + f)}, {"sha256", *sum}};
        }
      }
    }
    if (version.empty()) return NotFound(res);
    Json(res, 200, {{"version", version}, {"download_url", urls}});
  }

  void Feed(const std::string& branch) {
    // The articles differ in form: the first has a relative image address, the second an absolute
    // one built from this folder, and the third has no date, image or link. A reader of the feed
    // has to cope with all three.
    std::string folder = s.Url("launcher", "/launcher-feed/" + branch + "/");
    nlohmann::json articles = nlohmann::json::array();
    articles.push_back({{"title", "Welcome to the Orlith dev services"},
                        {"description", "Every service this launcher talks to runs on your own machine."},
                        {"date", "2026-12-15"},
                        {"image_url", "images/first-light.png"},
                        {"dest_url", s.Url("launcher", "/")}});
    articles.push_back({{"title", "The beta patchline is open"},
                        {"description", "Profiles with the beta entitlement can switch channel in the settings."},
                        {"date", "2026-12-10"},
                        {"image_url", folder + "images/beta-opens.png"},
                        {"dest_url", s.Url("launcher", "/")}});
    articles.push_back({{"title", "Release build 3 notes"},
                        {"description", "Step patches from builds 1 and 2; a full installation for new players."}});
    Json(res, 200, {{"articles", articles}});
  }

  // ---- connectivity and clock references for test and demo builds

  void Connectivity() {
    // These paths and bodies copy well-known connectivity checks. Clients compare status and text
    // literally, so even small changes to a body can make a check fail.
    const auto& p = req.path;
    if (p == "/generate_204" || p == "/check_network_status.txt") {
      res.status = 204;
    } else if (p == "/hotspot-detect.html") {
      res.set_content("<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>", "text/html");
    } else if (p == "/connecttest.txt") {
      res.set_content("Microsoft Connect Test", "text/plain");
    } else if (p == "/redirect") {
      res.set_redirect("/hotspot-detect.html", 302);
    } else {
      NotFound(res);
    }
  }

  // The error reporter's envelopes: POST /api/<project>/envelope/, kept for the admin.
  void Errors() {
    // Compiled once and matched against the whole path, so the final slash is required:
    // /api/42/envelope/ passes, /api/42/envelope does not.
    static const std::regex envelope(R"(/api/[0-9]+/envelope/)");
    if (req.method != "POST" || !std::regex_match(req.path, envelope)) return NotFound(res);
    {
      // The server answers requests on several threads, so the list is changed only under this
      // lock. The block ends before the answer is written, which keeps the lock short. The body is
      // stored as received, without parsing.
      std::lock_guard lk(s.reportsMu_);
      s.errorReports_.push_back(req.body);
    }
    res.set_content("{}", "application/json");
  }

  void Clock() {
    // The Date header (set on every answer, moved by the admin clock offset) is the point.
    res.set_header("Cache-Control", "no-store");
    res.set_content("clock reference\n", "text/plain");
  }
};

// Labels are compared exactly, and an unknown one gets the JSON 404. Each handler writes its whole
// answer to res before it returns, except for file contents, which the server pulls afterwards.
void Services::Route(const std::string& label, const httplib::Request& req, httplib::Response& res) {
  Handlers h{*this, req, res};
  if (label == "account-data") return h.AccountData();
  if (label == "sessions") return h.Sessions();
  if (label == "oauth.accounts") return h.OAuth();
  if (label == "accounts") return h.Accounts();
  if (label == "launcher") return h.Launcher();
  if (label == "connectivity") return h.Connectivity();
  if (label == "clock") return h.Clock();
  if (label == "errors") return h.Errors();
  NotFound(res);
}

}  // namespace devservices
