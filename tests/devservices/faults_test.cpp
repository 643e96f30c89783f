// Every fault the admin interface injects, seen by a client of the services: statuses,
// delays, hangs, cut bodies, broken JSON, corrupted downloads, and moving a patchline.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "oauth_flow.h"

namespace {

using testsupport::MakeRequest;

// The child process, its token and the content directory are static, so the tests of the suite
// share one running server. What separates them is TearDown, which clears the injected faults
// after each test; the patchline test undoes its own change.
class DevServicesFaults : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test binaries that run at the same time apart. An
  // ASSERT here returns from the function at once, so a failed start leaves svc_ null and skips
  // the sign-in.
  static void SetUpTestSuite() {
    // A content directory of our own: one static file to download, no game builds.
    content_ = std::filesystem::temp_directory_path() / ("devservices-faults-" + std::to_string(getpid()));
    std::filesystem::create_directories(content_ / "static" / "game");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server starts. The body is one repeated letter, which lets later tests find a
    // changed byte by counting.
    std::ofstream(content_ / "static" / "game" / "file.bin", std::ios::binary) << std::string(300000, 'q');
    testsupport::DevServicesOptions opts;
    opts.contentDir = content_.string();
    auto s = testsupport::DevServicesProcess::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // Ownership passes from the unique_ptr to the static pointer, and TearDownTestSuite gives it
    // back with delete.
    svc_ = s->release();
    token_ = devtest::SignInTokens(*svc_, "demo")["access_token"];
  }
  static void TearDownTestSuite() {
    // The destructor stops the child, so this comes before the directory it serves is removed.
    delete svc_;
    svc_ = nullptr;
    std::filesystem::remove_all(content_);
  }
  // Runs even when a test left early through an ASSERT, so a fault added without a times limit
  // does not reach the next test.
  void TearDown() override { ASSERT_TRUE(S().ClearFaults().has_value()); }
  testsupport::DevServicesProcess& S() { return *svc_; }

  // Sends one request with the suite's bearer token. A transport failure comes back as an error,
  // while an HTTP error status is an ordinary value with statusCode set.
  errors::Result<http::Response> Get(const std::string& url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Client() returns a new client by value, so the shorter timeout holds for this request alone.
    auto c = S().Client();
    c.timeout = timeout;
    auto req = MakeRequest(url);
    req.headers.Set("Authorization", "Bearer " + token_);
    return c.Do(std::move(req));
  }
  std::string DataUrl() { return S().Url("account-data", "/my-account/get-launcher-data?os=linux&arch=amd64"); }
  std::string FileUrl() { return S().Url("launcher", "/static/game/file.bin"); }

  static testsupport::DevServicesProcess* svc_;
  static std::string token_;
  static std::filesystem::path content_;
};
testsupport::DevServicesProcess* DevServicesFaults::svc_ = nullptr;
std::string DevServicesFaults::token_;
std::filesystem::path DevServicesFaults::content_;

TEST_F(DevServicesFaults, StatusWithBodyReplacesTheAnswer) {
  // The fault names both a host label and a path; the request to the connectivity host below shows
  // that the rest of the server still answers normally.
  ASSERT_TRUE(S().AddFault({{"host", "account-data"},
                            {"path", "/my-account/get-launcher-data"},
                            {"status", 503},
                            {"body", "maintenance"}})
                  .has_value());
  auto res = Get(DataUrl());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->statusCode, 503);
  EXPECT_EQ(res->body, "maintenance");
  // Other hosts and paths are untouched.
  auto other = Get(S().Url("connectivity", "/generate_204"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->statusCode, 204);
}

TEST_F(DevServicesFaults, TimesLimitsHowOftenAFaultApplies) {
  // The star covers the rest of the path. With times at 1 the first request uses the fault up, so
  // the second one gets the real answer.
  ASSERT_TRUE(S().AddFault({{"path", "/my-account/*"}, {"status", 500}, {"times", 1}}).has_value());
  EXPECT_EQ(Get(DataUrl())->statusCode, 500);
  EXPECT_EQ(Get(DataUrl())->statusCode, 200);
}

TEST_F(DevServicesFaults, FaultsMatchTheirHostOnly) {
  // The path fits the request but the host does not, so a 200 shows that both have to match.
  ASSERT_TRUE(
      S().AddFault({{"host", "sessions"}, {"path", "/my-account/get-launcher-data"}, {"status", 500}}).has_value());
  EXPECT_EQ(Get(DataUrl())->statusCode, 200);
}

TEST_F(DevServicesFaults, DelayHoldsTheAnswerBack) {
  // No status is given, so the normal 204 must still arrive, just later. The test sets a lower
  // bound only, which a slow machine cannot break.
  ASSERT_TRUE(S().AddFault({{"path", "/generate_204"}, {"delay_ms", 700}}).has_value());
  auto start = std::chrono::steady_clock::now();
  auto res = Get(S().Url("connectivity", "/generate_204"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->statusCode, 204);
  EXPECT_GE(took, std::chrono::milliseconds(700));
}

TEST_F(DevServicesFaults, HangNeverAnswersUntilCleared) {
  ASSERT_TRUE(S().AddFault({{"path", "/hotspot-detect.html"}, {"hang", true}}).has_value());
  // The server sends nothing, so the client's own 800 ms limit has to end the wait.
  auto res = Get(S().Url("connectivity", "/hotspot-detect.html"), std::chrono::milliseconds(800));
  ASSERT_FALSE(res.has_value());
  // As looks for a TransportError in the returned error; timedOut then tells an expired wait from,
  // say, a refused connection.
  auto* te = errors::As<http::TransportError>(res.error());
  ASSERT_NE(te, nullptr) << res.error().Message();
  EXPECT_TRUE(te->timedOut);

  // Clearing releases a hanging request at once.
  std::optional<errors::Result<http::Response>> released;
  // The fault from above has no times limit and still applies to this second request. released is
  // declared before the thread, so if the ASSERT below returns early, the jthread joins in its
  // destructor while released still exists.
  std::jthread waiter([&] { released = Get(S().Url("connectivity", "/hotspot-detect.html")); });
  // Gives the request time to reach the server and hang; one that arrived after the clearing would
  // no longer meet the fault.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(S().ClearFaults().has_value());
  waiter.join();
  // Three seconds is well under the 10 second timeout of Get, so passing means that the clearing
  // ended the wait and not the client giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Reading released needs no lock, because join has already ended the thread that writes it. The
  // released request gets a 503 instead of the page.
  ASSERT_TRUE(released && released->has_value());
  EXPECT_EQ((*released)->statusCode, 503);
}

TEST_F(DevServicesFaults, TruncateCutsTheBodyAfterTheHeaders) {
  ASSERT_TRUE(S().AddFault({{"path", "/static/game/file.bin"}, {"truncate", 1000}}).has_value());
  std::string got;
  auto c = S().Client();
  auto req = MakeRequest(FileUrl());
  // Do returns just an error when the body is cut, so the bytes that did arrive are collected
  // here.
  req.onBody = [&](std::string_view chunk) -> std::optional<errors::Error> {
    got.append(chunk);
    return std::nullopt;
  };
  auto res = c.Do(std::move(req));
  ASSERT_FALSE(res.has_value());
  auto* te = errors::As<http::TransportError>(res.error());
  ASSERT_NE(te, nullptr) << res.error().Message();
  // afterHeaders separates a connection lost in the body from one that failed before any answer.
  // The 1000 bytes before the cut must all have been delivered.
  EXPECT_TRUE(te->afterHeaders);
  EXPECT_EQ(got.size(), 1000u);

  // Without an onBody callback the result is the same: ten bytes of JSON come back as an error and
  // not as a short body.
  ASSERT_TRUE(S().AddFault({{"path", "/launcher-feed/dev/feed.json"}, {"truncate", 10}}).has_value());
  auto json = Get(S().Url("launcher", "/launcher-feed/dev/feed.json"));
  EXPECT_FALSE(json.has_value());
}

// A slow link: the whole body arrives, paced over the time the rate asks for.
TEST_F(DevServicesFaults, RateSendsTheBodySlowly) {
  // The rate counts bytes per second: 300000 bytes in pieces of 20000 make 15 pieces, one every
  // 100 ms, so the 14 gaps between them add up to 1.4 s.
  ASSERT_TRUE(S().AddFault({{"path", "/static/game/file.bin"}, {"rate_bps", 200000}}).has_value());
  auto start = std::chrono::steady_clock::now();
  auto res = Get(FileUrl());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->body, std::string(300000, 'q'));
  // The last 20000-byte piece is due 1.4 s after the first.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
}

// The two faults of a hostile server: a body that never ends, and one that drips.
TEST_F(DevServicesFaults, EndlessAndDrippingBodies) {
  ASSERT_TRUE(S().AddFault({{"path", "/launcher-feed/dev/feed.json"}, {"status", 500}, {"endless", true}}).has_value());
  size_t got = 0;
  auto c = S().Client();
  auto req = MakeRequest(S().Url("launcher", "/launcher-feed/dev/feed.json"));
  int status = 0;
  // The transfer ends in an error, so no Response is returned and the status has to be caught when
  // the headers arrive. A body without an end cannot announce a Content-Length.
  req.onHeaders = [&](const http::Response& r) -> std::optional<errors::Error> {
    status = r.statusCode;
    EXPECT_FALSE(r.headers.Get("Content-Length").has_value());
    return std::nullopt;
  };
  req.onBody = [&](std::string_view chunk) -> std::optional<errors::Error> {
    got += chunk.size();
    // Returning an error from the callback stops the transfer. The limit is 8 shifted left by 20,
    // or 8388608 bytes; without it the loop would run until the client's timeout.
    if (got > (8u << 20)) return errors::New("enough");
    return std::nullopt;
  };
  auto res = c.Do(std::move(req));
  ASSERT_FALSE(res.has_value());
  // Compares the last six characters, so any text put in front of the callback's own message does
  // not matter.
  EXPECT_EQ(res.error().Message().substr(res.error().Message().size() - 6), "enough");
  EXPECT_EQ(status, 500);

  ASSERT_TRUE(S().AddFault({{"path", "/static/game/file.bin"}, {"drip_ms", 400}}).has_value());
  std::string dripped;
  // The client's own timeout is 30 seconds, so it is this context that ends the dripping download
  // after 1.5 seconds.
  auto [ctx, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::milliseconds(1500));
  auto dreq = MakeRequest(FileUrl());
  dreq.context = ctx;
  dreq.onBody = [&](std::string_view chunk) -> std::optional<errors::Error> {
    dripped.append(chunk);
    return std::nullopt;
  };
  auto dres = c.Do(std::move(dreq));
  ASSERT_FALSE(dres.has_value());
  // One byte at once, then one every 400 ms.
  EXPECT_GE(dripped.size(), 2u);
  // Bytes are due at 0, 400, 800 and 1200 ms, which makes four before the context ends at 1500 ms.
  // The bounds of two and five leave room for uneven scheduling.
  EXPECT_LE(dripped.size(), 5u);
}

TEST_F(DevServicesFaults, BadJsonKeepsTheStatus) {
  ASSERT_TRUE(S().AddFault({{"path", "/my-account/get-launcher-data"}, {"bad_json", true}}).has_value());
  auto res = Get(DataUrl());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->statusCode, 200);
  // With exceptions turned off, parse reports broken JSON as a discarded value.
  EXPECT_TRUE(nlohmann::json::parse(res->body, nullptr, false).is_discarded()) << res->body;
}

TEST_F(DevServicesFaults, CorruptServesTheRightLengthWithOtherBytes) {
  ASSERT_TRUE(S().AddFault({{"path", "/static/game/file.bin"}, {"corrupt", true}}).has_value());
  auto res = Get(FileUrl());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->statusCode, 200);
  ASSERT_EQ(res->body.size(), 300000u);
  EXPECT_NE(res->body, std::string(300000, 'q'));
  // Exactly one byte differs: 300000 minus 1 leaves 299999 of the original letter.
  EXPECT_EQ(std::count(res->body.begin(), res->body.end(), 'q'), 299999);
  // A range that holds the flipped byte carries it too, so resumed downloads fail the same way.
  auto req = MakeRequest(FileUrl());
  // Both ends of a range count, so this asks for 150009 - 149990 + 1 = 20 bytes around the middle
  // of the file. One of them is the changed byte, which leaves 19.
  req.headers.Set("Range", "bytes=149990-150009");
  auto part = S().Client().Do(std::move(req));
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->statusCode, 206);
  EXPECT_EQ(std::count(part->body.begin(), part->body.end(), 'q'), 19);
}

TEST_F(DevServicesFaults, MissingPatchIsA404) {
  ASSERT_TRUE(S().AddFault({{"path", "/static/game/file.bin"}, {"status", 404}}).has_value());
  EXPECT_EQ(Get(FileUrl())->statusCode, 404);
}

TEST_F(DevServicesFaults, PatchlineNewestBuildMovesAndResets) {
  // Fetches the launcher data anew at each call, so each check sees the server's current state.
  // The lambda returns the JSON by value, so nothing refers to the parsed temporary.
  auto lines = [&] { return nlohmann::json::parse(Get(DataUrl())->body)["patchlines"]; };
  EXPECT_FALSE(lines().contains("pre-release"));
  ASSERT_TRUE(S().Admin("POST", "/patchline", {{"channel", "pre-release"}, {"newest", 7}, {"buildVersion", "7.0"}})
                  .has_value());
  auto moved = lines();
  EXPECT_EQ(moved["pre-release"]["newest"], 7);
  EXPECT_EQ(moved["pre-release"]["buildVersion"], "7.0");
  // A null newest takes the line away again, which also leaves the shared server as the first
  // check of this test expects it.
  ASSERT_TRUE(S().Admin("POST", "/patchline", {{"channel", "pre-release"}, {"newest", nullptr}}).has_value());
  EXPECT_FALSE(lines().contains("pre-release"));
}

TEST_F(DevServicesFaults, AdminRefusesMalformedCommands) {
  // The other fields of each body are well formed, so the refusal can be put down to the one
  // mistake the name gives.
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"no path", {{"status", 500}}},
      {"unknown key", {{"path", "/x"}, {"stauts", 500}}},
      {"status out of range", {{"path", "/x"}, {"status", 42}}},
      {"status not a number", {{"path", "/x"}, {"status", "500"}}},
  };
  for (const auto& [name, body] : cases) EXPECT_FALSE(S().AddFault(body).has_value()) << name;
  // This command lacks the channel, so the server cannot tell which line to move.
  EXPECT_FALSE(S().Admin("POST", "/patchline", {{"newest", 3}}).has_value());
  auto list = S().Admin("GET", "/faults");
  ASSERT_TRUE(list.has_value());
  // Refused commands must leave nothing behind. The list starts out empty because TearDown cleared
  // the faults of earlier tests.
  EXPECT_TRUE((*list)["faults"].empty());
}

TEST_F(DevServicesFaults, AdminIsNotReachableThroughTheServiceHosts) {
  for (const char* label : {"launcher", "account-data", "accounts"}) {
    auto res = Get(S().Url(label, "/faults"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->statusCode, 404) << label;
  }
  // A TLS handshake with a plain HTTP port fails before any status exists, so the check is for an
  // error and not for a code.
  auto tls = S().Client().Do(MakeRequest("https://127.0.0.1:" + std::to_string(S().AdminPort()) + "/health"));
  EXPECT_FALSE(tls.has_value()) << "the admin port speaks plain HTTP on loopback only";
}

}  // namespace
