// The program itself and the account, session, news, connectivity and clock services, plus
// how it copes with requests no client should send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "harness.h"
#include "oauth_flow.h"

namespace {

// One service process is started for the suite and shared by its tests, so what a test changes in
// it (a revoked token, an accepted EULA, a moved clock) is still there for later ones. The helpers
// send requests through that process's own client, with demo_ or tester_, the access tokens taken
// once at set-up, as the usual bearer tokens. A test that spoils a token or the clock has to put
// it back before it ends.
class DevServicesHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::DevServicesProcess::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // release() takes the process out of its unique_ptr, so from here svc_ owns it and
    // TearDownTestSuite has to delete it.
    svc_ = s->release();
    demo_ = devtest::SignInTokens(*svc_, "demo")["access_token"];
    tester_ = devtest::SignInTokens(*svc_, "tester")["access_token"];
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when the start failed and svc_ was never set.
    delete svc_;
    svc_ = nullptr;
  }
  testsupport::DevServicesProcess& S() { return *svc_; }

  // An empty token adds no Authorization header, which is how tests send a signed-out request or
  // one whose header they set themselves. A transport failure is recorded without ending the test,
  // and the default response goes back to the caller's own checks.
  http::Response Do(http::Request req, const std::string& token = "") {
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    auto res = S().Client().Do(std::move(req));
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    return res ? *res : http::Response{};
  }
  nlohmann::json LauncherData(const std::string& token) {
    auto res = Do(
        testsupport::MakeRequest(S().Url("account-data", "/my-account/get-launcher-data?arch=amd64&os=linux"), "GET"),
        token);
    EXPECT_EQ(res.statusCode, 200) << res.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing out of the helper.
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  // The body goes out exactly as given, so a caller can send text that is not JSON under a JSON
  // content type.
  http::Response NewSession(const std::string& body, const std::string& token) {
    http::Request req(testsupport::MakeRequest(S().Url("sessions", "/game-session/new"), "POST", body));
    req.headers.Set("Content-Type", "application/json");
    return Do(std::move(req), token);
  }

  static testsupport::DevServicesProcess* svc_;
  static std::string demo_, tester_;
};
testsupport::DevServicesProcess* DevServicesHosts::svc_ = nullptr;
std::string DevServicesHosts::demo_, DevServicesHosts::tester_;

// The command goes through the shell with stderr folded into stdout, so usage errors land in `out`
// as well. Output is appended, which is why callers clear `out` between runs. A program ended by a
// signal gives -1.
int RunProgram(const std::string& args, std::string* out) {
  std::string cmd = std::string(ORLITH_DEVSERVICES_EXE) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  // pclose returns a wait status, not the exit code: an exit with 2 is unpacked to 2 by
  // WEXITSTATUS. The loop above reads to the end first, so the program is not cut off while still
  // writing.
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(DevServicesProgram, HelpAndUsageErrors) {
  std::string out;
  EXPECT_EQ(RunProgram("--help", &out), 0);
  EXPECT_NE(out.find("ready port=N admin=M ca=PATH"), std::string::npos);
  out.clear();
  EXPECT_EQ(RunProgram("--bogus", &out), 2);
  out.clear();
  // 70000 is above 65535, the highest port number, so it must be turned down as a usage error and
  // not wrapped to 16 bits.
  EXPECT_EQ(RunProgram("--port 70000", &out), 2);
}

TEST(DevServicesProgram, BusyPortFailsAndCertificatesSurviveARestart) {
  auto first = testsupport::DevServicesProcess::Start();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  testsupport::DevServicesOptions clash;
  // The first process still holds this port, so the second start has to report failure instead of
  // a running service.
  clash.port = (*first)->Port();
  auto second = testsupport::DevServicesProcess::Start(clash);
  EXPECT_FALSE(second.has_value());

  // The same data directory keeps its CA, so a launcher that trusts it keeps working.
  std::string ca;
  {
    FILE* f = fopen((*first)->CaFile().c_str(), "r");
    char buf[8192];
    ca.assign(buf, fread(buf, 1, sizeof buf, f));
    fclose(f);
  }
  testsupport::DevServicesOptions again;
  again.dataDir = (*first)->DataDir() + "/again";
  std::filesystem::create_directories(again.dataDir);
  // Just the tls directory is carried over, into a fresh data directory. A CA made anew would have
  // another key and so another file, so equal contents below show that the copied one was reused.
  std::filesystem::copy((*first)->DataDir() + "/tls", again.dataDir + "/tls");
  EXPECT_EQ((*first)->Stop(), 0);
  auto restarted = testsupport::DevServicesProcess::Start(again);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
  FILE* f = fopen((*restarted)->CaFile().c_str(), "r");
  char buf[8192];
  std::string ca2(buf, fread(buf, 1, sizeof buf, f));
  fclose(f);
  EXPECT_EQ(ca, ca2);
}

TEST_F(DevServicesHosts, EveryServiceHostPassesCertificateChecks) {
  // The status is not looked at: a completed exchange is enough, since a certificate the client
  // rejects for that host name would leave `res` without a value.
  for (const char* label :
       {"account-data", "sessions", "oauth.accounts", "accounts", "launcher", "connectivity", "clock", "errors"}) {
    auto res = S().Client().Do(testsupport::MakeRequest(S().Url(label, "/"), "HEAD"));
    ASSERT_TRUE(res.has_value()) << label << ": " << res.error().Message();
  }
  // Both requests must get an answer, so the connection works for the bare address and for plain
  // localhost; it is the choice of service by host that fails with 421. The second shows that a
  // path naming a file does not select a service either.
  auto byIp = S().Client().Do(testsupport::MakeRequest("https://127.0.0.1:" + std::to_string(S().Port()) + "/", "GET"));
  ASSERT_TRUE(byIp.has_value()) << byIp.error().Message();
  EXPECT_EQ(byIp->statusCode, 421) << "no service answers without a host label";
  auto unknown = S().Client().Do(
      testsupport::MakeRequest("https://localhost:" + std::to_string(S().Port()) + "/version/dev/jre.json", "GET"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->statusCode, 421);
}

TEST_F(DevServicesHosts, LauncherDataListsTheAccountsProfiles) {
  auto demo = LauncherData(demo_);
  EXPECT_EQ(demo["owner"], "demo");
  ASSERT_EQ(demo["profiles"].size(), 2u);
  for (const auto& p : demo["profiles"]) {
    EXPECT_FALSE(p["username"].get<std::string>().empty());
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(p["uuid"].get<std::string>().size(), 36u);
  }
  EXPECT_TRUE(demo["patchlines"].is_object());
  auto tester = LauncherData(tester_);
  ASSERT_EQ(tester["profiles"].size(), 1u);
  // The entitlement is searched for in the list, so its position and the presence of others do not
  // matter.
  auto ent = tester["profiles"][0]["entitlements"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(ent.begin(), ent.end(), "patchline.beta"), ent.end());
  auto empty = LauncherData(devtest::SignInTokens(S(), "empty")["access_token"]);
  EXPECT_TRUE(empty["profiles"].empty());
}

TEST_F(DevServicesHosts, LauncherDataRefusals) {
  struct Case {
    const char* name;
    std::string url;
    std::string auth;
    int status;
  };
  std::string base = S().Url("account-data", "/my-account/get-launcher-data");
  // The first three cases fail on the token and give 401; the last two carry a good token and each
  // leave out one query parameter, giving 400. The basic case uses a valid token, so the scheme
  // alone is the reason for its refusal.
  const Case cases[] = {
      {"no token", base + "?os=linux&arch=amd64", "", 401},
      {"unknown token", base + "?os=linux&arch=amd64", "Bearer at_nope", 401},
      {"basic scheme", base + "?os=linux&arch=amd64", "Basic " + demo_, 401},
      {"no os", base + "?arch=amd64", "Bearer " + demo_, 400},
      {"no arch", base + "?os=linux", "Bearer " + demo_, 400},
  };
  for (const auto& c : cases) {
    http::Request req(testsupport::MakeRequest(c.url, "GET"));
    // The header is set here and not through Do's token argument, which would put "Bearer " in
    // front of the basic case too.
    if (!c.auth.empty()) req.headers.Set("Authorization", c.auth);
    EXPECT_EQ(Do(std::move(req)).statusCode, c.status) << c.name;
  }
}

TEST_F(DevServicesHosts, TokenWithoutTheLauncherScopeIsForbidden) {
  auto pkce = devtest::NewPkce();
  // The code flow is run step by step so that the scope can be openid alone. The code comes from
  // the redirect's query, and the verifier sent with it must be the one whose challenge went into
  // the authorization URL.
  auto loc = S().BrowserSignIn(devtest::AuthUrl(S(), pkce.challenge, devtest::StateData("s", 1), {{"scope", "openid"}}),
                               "demo", S().Password("demo"));
  ASSERT_TRUE(loc.has_value()) << loc.error().Message();
  auto tokens = devtest::PostForm(S(), {{"grant_type", "authorization_code"},
                                        {"client_id", "orlith-launcher"},
                                        {"code", devtest::QueryValue(*loc, "code")},
                                        {"redirect_uri", S().Url("accounts", "/consent/client")},
                                        {"code_verifier", pkce.verifier}});
  ASSERT_EQ(tokens.status, 200);
  EXPECT_FALSE(tokens.body.contains("refresh_token")) << "no offline scope, no refresh token";
  auto res =
      Do(testsupport::MakeRequest(S().Url("account-data", "/my-account/get-launcher-data?os=linux&arch=amd64"), "GET"),
         tokens.body["access_token"]);
  // The token is valid, so the answer is 403 for the missing scope and not the 401 an unknown
  // token gets.
  EXPECT_EQ(res.statusCode, 403);
}

TEST_F(DevServicesHosts, EulaAcceptanceShowsInLauncherData) {
  std::string token = devtest::SignInTokens(S(), "tester")["access_token"];
  auto before = std::chrono::system_clock::now();
  auto res = Do(testsupport::MakeRequest(S().Url("account-data", "/my-account/accept-eula"), "POST"), token);
  EXPECT_EQ(res.statusCode, 204);
  EXPECT_TRUE(res.body.empty());
  auto data = LauncherData(token);
  ASSERT_TRUE(data.contains("eula_accepted_at"));
  std::tm tm{};
  strptime(data["eula_accepted_at"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // timegm reads the fields as UTC, matching the Z in the format; mktime would shift the result by
  // the local time zone.
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The text holds whole seconds, so the parsed time can lie before `before`: accepted at
  // 12:00:00.9, it reads 12:00:00. Hence the absolute difference.
  EXPECT_LE(std::chrono::abs(at - before), std::chrono::seconds(5));
  EXPECT_FALSE(LauncherData(demo_).contains("eula_accepted_at")) << "acceptance is per account";
  EXPECT_EQ(Do(testsupport::MakeRequest(S().Url("account-data", "/my-account/accept-eula"), "POST")).statusCode, 401);
}

TEST_F(DevServicesHosts, GameSessionForOwnProfilesOnly) {
  auto data = LauncherData(demo_);
  // The second of demo's two profiles is used, so a service that accepted just the first one would
  // fail here.
  std::string uuid = data["profiles"][1]["uuid"];
  auto ok = NewSession(nlohmann::json{{"uuid", uuid}}.dump(), demo_);
  ASSERT_EQ(ok.statusCode, 200) << ok.body;
  auto session = nlohmann::json::parse(ok.body);
  EXPECT_FALSE(session["identityToken"].get<std::string>().empty());
  EXPECT_FALSE(session["sessionToken"].get<std::string>().empty());
  EXPECT_TRUE(session["expiresAt"].get<std::string>().ends_with("Z"));

  // A uuid that exists, but under another account, makes the 403 below a matter of ownership.
  std::string othersUuid = LauncherData(tester_)["profiles"][0]["uuid"];
  struct Case {
    const char* name;
    std::string body, token;
    int status;
  };
  const Case cases[] = {
      {"other account's profile", nlohmann::json{{"uuid", othersUuid}}.dump(), demo_, 403},
      {"no token", nlohmann::json{{"uuid", uuid}}.dump(), "", 401},
      {"not JSON", "uuid=" + uuid, demo_, 400},
      {"empty uuid", R"({"uuid":""})", demo_, 400},
      {"uuid not text", R"({"uuid":7})", demo_, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSession(c.body, c.token).statusCode, c.status) << c.name;

  auto revoked = devtest::SignInTokens(S(), "demo")["access_token"].get<std::string>();
  ASSERT_TRUE(S().Admin("POST", "/revoke", {{"username", "demo"}}).has_value());
  EXPECT_EQ(NewSession(nlohmann::json{{"uuid", uuid}}.dump(), revoked).statusCode, 401);
  // The revoke above names the account, not one token, so the shared demo_ is replaced by a new
  // sign-in for the tests that run later.
  demo_ = devtest::SignInTokens(S(), "demo")["access_token"];
}

TEST_F(DevServicesHosts, NewsFeedImagesResolveRelativeAndAbsolute) {
  std::string folder = S().Url("launcher", "/launcher-feed/dev/");
  auto res = Do(testsupport::MakeRequest(folder + "feed.json", "GET"));
  ASSERT_EQ(res.statusCode, 200);
  auto feed = nlohmann::json::parse(res.body);
  ASSERT_GE(feed["articles"].size(), 3u);
  // The three counters must each end at 1, which pins the feed to exactly three articles although
  // the size check above would accept more.
  int relative = 0, absolute = 0, none = 0;
  for (const auto& a : feed["articles"]) {
    EXPECT_FALSE(a["title"].get<std::string>().empty());
    if (!a.contains("image_url")) {
      ++none;
      continue;
    }
    std::string img = a["image_url"];
    bool isAbsolute = img.starts_with("https://");
    (isAbsolute ? absolute : relative)++;
    // A relative name is joined to `folder`, which ends in a slash, the way a client resolves it
    // against the address of feed.json.
    auto pic = Do(testsupport::MakeRequest(isAbsolute ? img : folder + img, "GET"));
    EXPECT_EQ(pic.statusCode, 200) << img;
    // These eight bytes open every PNG file, so an error page sent with status 200 would not pass.
    EXPECT_EQ(pic.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << img;
    EXPECT_EQ(pic.headers.Get("Content-Type").value_or(""), "image/png");
  }
  EXPECT_EQ(relative, 1);
  EXPECT_EQ(absolute, 1);
  EXPECT_EQ(none, 1);
}

TEST_F(DevServicesHosts, ConnectivityChecksAnswerLikeTheVendorsEndpoints) {
  const std::pair<const char*, int> cases[] = {{"/generate_204", 204},
                                               {"/check_network_status.txt", 204},
                                               {"/hotspot-detect.html", 200},
                                               {"/connecttest.txt", 200},
                                               {"/redirect", 302}};
  // The 302 has to reach the test as it is, so this relies on the client not following redirects.
  for (const auto& [path, status] : cases) {
    auto res = Do(testsupport::MakeRequest(S().Url("connectivity", path), "HEAD"));
    EXPECT_EQ(res.statusCode, status) << path;
  }
}

TEST_F(DevServicesHosts, ClockReferenceFollowsTheAdminOffset) {
  auto dateOf = [&] {
    auto res = Do(testsupport::MakeRequest(S().Url("clock", "/"), "HEAD"));
    std::tm tm{};
    std::string date = res.headers.Get("Date").value_or("");
    EXPECT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  // The Date header carries whole seconds, so even an exact clock can differ by almost one; three
  // seconds also leave room for the request.
  EXPECT_LE(std::chrono::abs(dateOf() - std::chrono::system_clock::now()), std::chrono::seconds(3));
  ASSERT_TRUE(S().Admin("POST", "/clock", {{"offset_seconds", -600}}).has_value());
  auto moved = dateOf() - std::chrono::system_clock::now();
  // The offset goes back to 0 before the result is judged, because the other tests share this
  // clock. With the offset at -600, `moved` is about -600 s, and adding 600 s leaves nearly
  // nothing.
  ASSERT_TRUE(S().Admin("POST", "/clock", {{"offset_seconds", 0}}).has_value());
  EXPECT_LE(std::chrono::abs(moved + std::chrono::seconds(600)), std::chrono::seconds(3));
}

TEST_F(DevServicesHosts, AdminSeesRequestsWithLauncherHeadersAndMaskedQueries) {
  auto since = S().Admin("GET", "/requests");
  ASSERT_TRUE(since.has_value());
  // The highest sequence number so far, or 0 for an empty log, marks where this test begins, so
  // requests from earlier tests are not counted.
  uint64_t last = since->at("requests").empty() ? 0 : since->at("requests").back()["seq"].get<uint64_t>();
  http::Request req(testsupport::MakeRequest(S().Url("accounts", "/consent/client?code=ac_secretcode&state=x"), "GET"));
  req.headers.Set("User-Agent", "orlith-launcher/dev/1.2");
  req.headers.Set("X-Orlith-Launcher-Branch", "dev");
  Do(std::move(req));
  auto list = S().Admin("GET", "/requests?since=" + std::to_string(last));
  ASSERT_TRUE(list.has_value());
  // Exactly one entry also means that the admin calls made here are not listed among the requests.
  ASSERT_EQ(list->at("requests").size(), 1u);
  auto r = list->at("requests")[0];
  EXPECT_EQ(r["host"], "accounts.localhost");
  EXPECT_EQ(r["path"], "/consent/client");
  // The authorization code is masked while the state stays readable.
  EXPECT_EQ(r["query"], "code=***&state=x");
  EXPECT_EQ(r["user_agent"], "orlith-launcher/dev/1.2");
  EXPECT_EQ(r["launcher_branch"], "dev");
}

// Sends raw bytes over TLS and returns the status line of the answer ("" when none came).
std::string RawTls(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This text does not begin with "HTTP/1.1 4", so the caller reports a failure instead of taking
  // it for a server that stayed silent.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  // One second bounds each wait on the socket. A request the server keeps waiting to complete thus
  // ends the read loop, and does not hang the test.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The name is used in the TLS handshake alone; the Host header, if there is one, comes from the
  // raw bytes. No verification is set up, and an OpenSSL client context does not check
  // certificates by default.
  SSL_set_tlsext_host_name(ssl, "launcher.localhost");
  std::string answer;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not hand over the socket, so freeing `ssl` leaves it open and it is closed
  // here.
  close(fd);
  // Without a line end find gives npos, and substr then returns the whole answer, which is "" when
  // nothing came.
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(DevServicesHosts, SurvivesMalformedRequests) {
  const std::string host = "Host: sessions.localhost\r\n";
  // The binary case gives its length of 8 because it starts with a NUL byte, where a plain C
  // string would end at once. The huge body announces 100000000 bytes and sends one; the cut short
  // case announces 50 and sends four.
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "GARBAGE\r\n\r\n"},
      {"binary", std::string("\0\x01\x02\xff\r\n\r\n", 8)},
      {"long target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n"},
      {"long header", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n"},
      {"huge body", "POST /game-session/new HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n{"},
      {"negative length", "POST /game-session/new HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n"},
      {"bad chunk", "POST /game-session/new HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"cut short", "POST /game-session/new HTTP/1.1\r\n" + host + "Content-Length: 50\r\n\r\n{\"uu"},
      {"no version", "GET /\r\n\r\n"},
      {"many headers", "GET /generate_204 HTTP/1.1\r\n" + host +
                           [] {
                             std::string h;
                             for (int i = 0; i < 300; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
                             return h;
                           }() +
                           "\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    std::string status = RawTls(S().Port(), bytes);
    // Silence or a closed connection is accepted, but an answer must be a 4xx: neither success nor
    // a 5xx server error will do.
    if (!status.empty()) {
      EXPECT_TRUE(status.starts_with("HTTP/1.1 4")) << name << ": " << status;
    }
    // An ordinary request after each case shows that the process is still serving. ASSERT stops at
    // the first case that breaks it, so the message names the one responsible.
    auto ok = S().Client().Do(testsupport::MakeRequest(S().Url("connectivity", "/generate_204"), "GET"));
    ASSERT_TRUE(ok.has_value()) << "after " << name;
    EXPECT_EQ(ok->statusCode, 204) << "after " << name;
  }
  // Plain HTTP on the TLS port is not an HTTP conversation at all.
  http::Client plain;
  // Whatever comes back is ignored; the timeout keeps an unanswered request from holding up the
  // test.
  plain.timeout = std::chrono::seconds(5);
  (void)plain.Do(testsupport::MakeRequest("http://127.0.0.1:" + std::to_string(S().Port()) + "/", "GET"));
  EXPECT_TRUE(S().Client().Do(testsupport::MakeRequest(S().Url("connectivity", "/generate_204"), "GET")).has_value());
}

TEST_F(DevServicesHosts, OversizedJsonBodyIsRefused) {
  // The 1048576 x's and 11 characters of JSON around them make 1048587 bytes, just over 1 MiB. The
  // JSON is well formed and the token valid, so the 413 comes from the size.
  std::string body = R"({"uuid":")" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(NewSession(body, demo_).statusCode, 413);
}

}  // namespace
