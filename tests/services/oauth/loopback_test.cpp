// The loopback listener: the authorisation URL's state data, the callback's outcomes, the
// result page, time-out and close, and a burst of hostile requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "oauth_fixture.h"
#include "services/oauth/oauth.h"
#include "system/crypto/encoding.h"

namespace {

using namespace std::chrono;
using oauthtest::FormValue;
using oauthtest::TokenEndpoint;

// Returns the first value of a key, form-decoded so that "+" becomes a space, or an empty string
// if the key is absent. The "=" is part of the comparison, so "code_challenge" does not match
// "code_challenge_method=S256".
std::string QueryValue(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  std::string rest = url.substr(q + 1);
  for (size_t pos = 0; pos <= rest.size();) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.starts_with(key + "=")) return httplib::detail::decode_url(kv.substr(key.size() + 1), true);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// Returns a connected descriptor that the caller must close, or -1. Raw sockets allow what an HTTP
// client would not do: leave out the Host header, or connect and send nothing.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds one sign-in attempt at a time: Serve runs on its own thread, the test plays the browser
// through Callback, and Wait yields the outcome. serve_ is declared last and so is destroyed
// first, joining while the listener and the token endpoint still exist.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(seconds(30)); }
  void TearDown() override {
    if (lb_) lb_->Close();
  }

  void Open(milliseconds wait) {
    // Close has to come first: assigning to serve_ joins the old thread, which ends only when
    // Serve returns.
    if (lb_) lb_->Close();
    serve_ = {};
    auto lb = oauth::Loopback::New({ep_.Config(), wait});
    ASSERT_TRUE(lb) << lb.error().Message();
    lb_ = *lb;
    // The thread holds its own shared_ptr, so the listener outlives Serve even if lb_ is replaced.
    serve_ = std::jthread([lb = lb_] { EXPECT_TRUE(lb->Serve()); });
  }
  // The URL's state parameter is Base64url-encoded JSON with the port and an inner state. A
  // callback to the listener carries only that inner value, which is why the tests take it from
  // here.
  nlohmann::json StateData() {
    auto raw = crypto::Base64Decode(QueryValue(lb_->URL(), "state"), crypto::B64::Url);
    EXPECT_TRUE(raw);
    // The fallback keeps parse from throwing after a failed decode, which the expectation above
    // has already reported.
    return nlohmann::json::parse(raw.value_or("{}"));
  }
  httplib::Result Callback(const std::string& query, const std::string& method = "GET") {
    // The client derives the Host header from this address and port, and the listener insists on
    // both.
    httplib::Client c("127.0.0.1", lb_->Port());
    c.set_read_timeout(10, 0);
    std::string path = "/authorization-callback" + query;
    if (method == "POST") return c.Post(path.c_str());
    if (method == "HEAD") return c.Head(path.c_str());
    return c.Get(path.c_str());
  }

  TokenEndpoint ep_;
  std::shared_ptr<oauth::Loopback> lb_;
  std::jthread serve_;
};

TEST_F(LoopbackTest, UrlCarriesPortAndPkceChallenge) {
  auto data = StateData();
  EXPECT_EQ(data["port"], std::to_string(lb_->Port()));
  EXPECT_EQ(data["state"].get<std::string>().size(), 26u);
  std::string url = lb_->URL();
  EXPECT_TRUE(url.starts_with(ep_.Config().AuthURL + "?access_type=offline&client_id=orlith-launcher&code_challenge="));
  EXPECT_EQ(QueryValue(url, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryValue(url, "scope"), "openid offline auth:launcher");
  EXPECT_EQ(lb_->URL(), url);  // stable for the attempt
}

TEST_F(LoopbackTest, CallbackExchangesTheCode) {
  // Anything but the callback path leaves the attempt running.
  httplib::Client c("127.0.0.1", lb_->Port());
  auto other = c.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found");

  std::string state = StateData()["state"];
  // The first state value counts and later ones are ignored. The refused requests further down
  // include the reverse order.
  auto res = Callback("?code=abc&state=" + state + "&state=ignored");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("<title>Authentication Successful - Orlith</title>"), std::string::npos);
  EXPECT_EQ(res->body.find("access-new"), std::string::npos);  // no token on the page

  auto t = lb_->Wait();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "access-new");
  auto seen = ep_.Requests().back();
  EXPECT_EQ(FormValue(seen, "code"), "abc");
  // The verifier sent is the one whose S256 digest the URL announced.
  EXPECT_EQ(crypto::Base64Encode(crypto::Sha256(FormValue(seen, "code_verifier")), crypto::B64::UrlNoPad),
            QueryValue(lb_->URL(), "code_challenge"));

  // A replay is refused and changes nothing.
  auto again = Callback("?code=other&state=" + state);
  ASSERT_TRUE(again);
  // The listener still answers after the attempt has ended, but a second code never reaches the
  // token endpoint.
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(ep_.Calls(), 1u);
}

TEST_F(LoopbackTest, FailedCallbacks) {
  struct Case {
    std::string name;
    // A function rather than a string, because the state is known only once Open has created the
    // case's attempt.
    std::function<std::string(const std::string& state)> query;
    TokenEndpoint::Reply reply;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty code", [](auto& s) { return "?code=&state=" + s; }, nullptr, "missing oauth code"},
      {"no code", [](auto& s) { return "?state=" + s; }, nullptr, "missing oauth code"},
      {"error parameter", [](auto& s) { return "?error=access_denied&state=" + s; }, nullptr, "missing oauth code"},
      {"token endpoint refuses", [](auto& s) { return "?code=abc&state=" + s; },
       [](auto&, auto& res) {
         // The markup in the description serves two checks: the page must escape it, while the
         // error from Wait keeps it unchanged.
         TokenEndpoint::Json(res, 400, R"({"error":"invalid_grant","error_description":"<b>used</b>"})");
       },
       "error exchanging code for token: oauth2: \"invalid_grant\" \"<b>used</b>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted callback ends its attempt even when it fails, so each case needs a new one.
    Open(seconds(30));
    ep_.SetReply(c.reply);
    // The status already reflects the exchange: the token endpoint is asked before the page is
    // sent, so its refusal also gives a 500.
    auto res = Callback(c.query(StateData()["state"]));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(res->body.find("<title>Authentication Failed - Orlith</title>"), std::string::npos);
    EXPECT_EQ(res->body.find("<b>"), std::string::npos);  // escaped
    auto t = lb_->Wait();
    ASSERT_FALSE(t);
    // With an error parameter the message is still the one for a missing code; "access_denied" is
    // not passed on.
    EXPECT_EQ(t.error().Message(), c.error);
  }
}

// Anyone on this machine, or a web page in the browser probing ports, can reach the
// listener: only the browser carrying the attempt's state, under the listener's own host
// name, may end it.
TEST_F(LoopbackTest, ForeignRequestsAreRefusedAndTheAttemptKeepsWaiting) {
  const std::string state = StateData()["state"];
  const std::string port = std::to_string(lb_->Port());
  struct Case {
    std::string name;
    std::string query;
    std::optional<std::string> host;  // nullopt: no Host header at all
  };
  const std::vector<Case> cases = {
      {"wrong state", "?code=abc&state=WRONG", "127.0.0.1:" + port},
      {"missing state", "?code=abc", "127.0.0.1:" + port},
      {"state only as a later value", "?code=abc&state=WRONG&state=" + state, "127.0.0.1:" + port},
      {"rebound host name", "?code=abc&state=" + state, "attacker.example:" + port},
      {"another port", "?code=abc&state=" + state, "127.0.0.1:1"},
      {"no port", "?code=abc&state=" + state, "127.0.0.1"},
      {"no host", "?code=abc&state=" + state, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HTTP/1.0 permits a request without a Host header, and the server closes the connection after
    // replying, which ends the read loop below.
    std::string request = "GET /authorization-callback" + c.query + " HTTP/1.0\r\n";
    if (c.host) request += "Host: " + *c.host + "\r\n";
    request += "\r\n";
    int fd = Connect(lb_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 80);
  }
  // No refused request may spend its code, or the real callback could no longer use it.
  EXPECT_EQ(ep_.Calls(), 0u);

  // The real browser still gets through, under either name of the loopback.
  httplib::Client c("127.0.0.1", lb_->Port());
  // The mixed case shows that the host name is compared without regard to letter case.
  auto res = c.Get(("/authorization-callback?code=abc&state=" + state).c_str(), {{"Host", "LocalHost:" + port}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto t = lb_->Wait();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "access-new");
}

TEST_F(LoopbackTest, OnlyGetAnswersTheCallback) {
  std::string state = StateData()["state"];
  // HEAD is tested as well as POST, because treating it like GET would spend the code on a request
  // that shows no page.
  for (std::string method : {"POST", "HEAD"}) {
    auto res = Callback("?code=abc&state=" + state, method);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << method;
  }
  EXPECT_EQ(ep_.Calls(), 0u);
  // The same code and state now succeed, so the two refusals left the attempt open.
  ASSERT_EQ(Callback("?code=abc&state=" + state)->status, 200);
  EXPECT_TRUE(lb_->Wait());
}

TEST_F(LoopbackTest, TimeOutAndClose) {
  // Replaces the attempt that SetUp opened with a 30-second limit.
  Open(milliseconds(150));
  auto t = lb_->Wait();
  ASSERT_FALSE(t);
  EXPECT_TRUE(errors::Is(t.error(), oauth::ErrTimeout()));
  EXPECT_EQ(t.error().Message(), "oauth request timed out");
  // The deadline was set by the first Wait; later calls keep it.
  EXPECT_TRUE(errors::Is(lb_->Wait().error(), oauth::ErrTimeout()));

  Open(seconds(30));
  // The pause lets the main thread enter Wait first, so that Close has to wake a blocked caller.
  std::jthread closer([lb = lb_] {
    std::this_thread::sleep_for(milliseconds(100));
    lb->Close();
  });
  auto start = steady_clock::now();
  auto closed = lb_->Wait();
  EXPECT_TRUE(errors::Is(closed.error(), ctx::ErrCanceled()));
  // Far below the 30-second limit, so it was Close that ended the wait and not the deadline.
  EXPECT_LT(steady_clock::now() - start, seconds(6));
  // Joined first, so that the next Close is certain to be a second call on a closed listener.
  closer.join();
  lb_->Close();  // idempotent
  httplib::Client c("127.0.0.1", lb_->Port());
  EXPECT_FALSE(c.Get("/"));  // the port is released

  // Closed before it ever served: the listener is still released, and Serve returns at once.
  auto unserved = oauth::Loopback::New({ep_.Config(), seconds(30)});
  ASSERT_TRUE(unserved);
  int port = (*unserved)->Port();
  (*unserved)->Close();
  // True although nothing was served: closing early counts as a normal end, not as a failure.
  EXPECT_TRUE((*unserved)->Serve());
  httplib::Client c2("127.0.0.1", port);
  EXPECT_FALSE(c2.Get("/"));
}

TEST_F(LoopbackTest, HostileBurstStillLetsTheRealCallbackThrough) {
  std::string state = StateData()["state"];
  int port = lb_->Port();
  std::vector<int> idle;
  // A server that tied up one worker for each open connection could run out of workers here. A
  // failed Connect stores -1, which the clean-up at the end skips.
  for (int i = 0; i < 64; i++) idle.push_back(Connect(port));  // connect and say nothing
  std::atomic<bool> stop{false};
  std::vector<std::jthread> noise;
  for (int i = 0; i < 8; i++) {
    // stop is captured by reference and declared before noise, so it outlives the threads that
    // read it.
    noise.emplace_back([port, &stop] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(5, 0);
      httplib::Headers huge = {{"X-Fill", std::string(64 << 10, 'h')}};
      while (!stop) {
        c.Get("/authorization-callback?state=x&code=y", huge);  // header too large: refused
        c.Get(("/" + std::string(20000, 'p')).c_str());         // overlong target
        c.Delete("/authorization-callback");
        c.Get("/nothing-here");
        c.Post("/", std::string(1 << 16, 'b'), "text/plain");
      }
    });
  }
  // Gives the noise time to build up before the real callback is sent.
  std::this_thread::sleep_for(milliseconds(300));
  // The real callback arrives in the middle of it all.
  auto start = steady_clock::now();
  auto res = Callback("?code=real&state=" + state);
  auto took = steady_clock::now() - start;
  // The flag must be set before clear, which joins threads that loop until they see it. Both come
  // before the first ASSERT, since a failed one would return early and hang in the jthread
  // destructors.
  stop = true;
  noise.clear();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Tighter than the client's 10-second read timeout, so a reply that barely arrives still fails.
  EXPECT_LT(took, seconds(8));
  auto t = lb_->Wait();
  ASSERT_TRUE(t) << t.error().Message();
  // Only the real code was exchanged; the noise carried the wrong state or never matched the
  // callback.
  EXPECT_EQ(ep_.Calls(), 1u);
  for (int fd : idle)
    if (fd >= 0) ::close(fd);
}

TEST(ResultPageTest, EscapesTheErrorAndRespectsReducedMotion) {
  auto page = oauth::RenderResultPage(false, "bad <script>alert('x')</script> & \"more\"");
  EXPECT_NE(page.find("Something went wrong during authentication. Please close this window and try again."),
            std::string::npos);
  // The "&" of an inserted entity must not be escaped again: "<" has to become "&lt;" and not
  // "&amp;lt;".
  EXPECT_NE(page.find("bad &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;more&#34;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("prefers-reduced-motion: reduce"), std::string::npos);
  // Without an error text the detail element is left out entirely, not shown empty.
  EXPECT_EQ(oauth::RenderResultPage(false, "").find("class=\"detail\""), std::string::npos);
  auto ok = oauth::RenderResultPage(true, "");
  EXPECT_NE(ok.find("You have been logged in successfully. You can now return to the Orlith Launcher."),
            std::string::npos);
}

}  // namespace
