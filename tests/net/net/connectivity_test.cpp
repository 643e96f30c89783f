#include "net/net/connectivity.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port nothing listens on: connections are refused at once.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probe pages with every behaviour the tests need, over TLS with the test CA.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.Routes();
    r.Get("/204", [this](const httplib::Request&, httplib::Response& res) { Hit(), res.status = 204; });
    r.Get("/302", [this](const httplib::Request&, httplib::Response& res) {
      Hit();
      res.set_redirect("/hang", 302);  // followed, it would hang
    });
    r.Get("/slow204", [this](const httplib::Request&, httplib::Response& res) {
      Hit();
      std::this_thread::sleep_for(1s);
      res.status = 204;
    });
    r.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      Hit();
      server_.Hang();
      res.status = 204;
    });
    r.Get("/500", [this](const httplib::Request&, httplib::Response& res) { Hit(), res.status = 500; });
    ASSERT_GT(server_.Start(), 0);
  }
  void TearDown() override { server_.Stop(); }

  void Hit() { hits_++; }
  std::string U(const std::string& path) { return server_.Url("localhost") + path; }
  // Entry 2 is always probed; the other three share `other`.
  std::vector<std::string> Table(const std::string& entry2, const std::string& other) {
    return {other, other, entry2, other};
  }

  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  testsupport::HttpServer server_;
  std::atomic<int> hits_{0};
};

TEST_F(Probes, AnswerAndTiming) {
  struct Case {
    const char* name;
    std::string entry2, other;
    bool online;
    std::chrono::milliseconds atLeast, atMost;
  };
  const std::string refused = "https://localhost:" + std::to_string(ClosedPort()) + "/204";
  const Case cases[] = {
      {"both answer 302 (a redirect is an answer)", U("/302"), U("/302"), true, 0ms, 2s},
      {"entry 2 answers 204 after 1 s, the other hangs", U("/slow204"), U("/hang"), true, 900ms, 3s},
      {"entry 2 hangs, the other answers 204", U("/hang"), U("/204"), true, 0ms, 2s},
      {"both fail fast: no need to wait for the deadline", refused, U("/500"), false, 0ms, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hits_ = 0;
    auto start = Clock::now();
    EXPECT_EQ(net::ProbeInternet(Table(c.entry2, c.other)), c.online);
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_LE(hits_.load(), 2) << "at most two requests per probe";
  }
}

TEST_F(Probes, BothHangingEndAtTheDeadlineSilently) {
  testsupport::LogCapture log;
  auto start = Clock::now();
  EXPECT_FALSE(net::ProbeInternet(Table(U("/hang"), U("/hang")), {.perRequest = 5s, .overall = 800ms}));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(log.Matching({"connectivity check request failed"}).empty())
      << "the deadline's own cancellation is silent";
}

TEST_F(Probes, FailuresAreLoggedWithTheUrl) {
  testsupport::LogCapture log;
  EXPECT_FALSE(net::ProbeInternet(Table(U("/500"), U("/hang")), {.perRequest = 300ms, .overall = 5s}));
  EXPECT_EQ(log.Matching({"level=DEBUG", "received connectivity check response", "status=500"}).size(), 1u);
  auto timedOut = log.Matching({"level=ERROR", "connectivity check request failed", "url=" + U("/hang")});
  EXPECT_EQ(timedOut.size(), 1u) << "the client's own time-out is a failure worth logging";
}

TEST_F(Probes, CheckConnectivityUsesTheProbeTable) {
  ASSERT_TRUE(net::HasUsableInterface()) << "this test needs a network interface besides loopback";
  net::SetProbeUrlsForTest(Table(U("/204"), U("/204")));
  EXPECT_EQ(net::CheckConnectivity(), "online");
  net::SetProbeUrlsForTest(Table(U("/500"), U("/500")));
  EXPECT_EQ(net::CheckConnectivity(), "no_internet");
  net::SetProbeUrlsForTest(std::nullopt);
}

// Run by CTest inside a network namespace with only the loopback interface up
// (unshare -rn); skipped elsewhere.
TEST_F(Probes, OnlyLoopbackUpMeansNoInterfaceWithoutARequest) {
  if (!std::getenv("ORLITH_TEST_ONLY_LOOPBACK")) GTEST_SKIP() << "needs a namespace with only loopback up";
  net::SetProbeUrlsForTest(Table(U("/204"), U("/204")));
  EXPECT_EQ(net::CheckConnectivity(), "no_interface");
  EXPECT_EQ(hits_.load(), 0);
  net::SetProbeUrlsForTest(std::nullopt);
}

}  // namespace
