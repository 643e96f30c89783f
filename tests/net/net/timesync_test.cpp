#include "net/net/timesync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using SysClock = std::chrono::system_clock;

std::string HttpDate(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(FormatTimeDrift, LargestWholeUnitAndDirection) {
  struct Case {
    nanoseconds drift;
    const char* want;
  };
  const Case cases[] = {
      {-90s, "1 minutes behind"},        {59900ms, "59 seconds ahead"}, {24h, "1 days ahead"},
      {-(49h + 59min), "2 days behind"}, {1h, "1 hours ahead"},         {-(3h + 59min), "3 hours behind"},
      {60s, "1 minutes ahead"},          {300s, "5 minutes ahead"},     {0s, "0 seconds ahead"},
      {-500ms, "0 seconds behind"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::FormatTimeDrift(c.drift), c.want) << c.drift.count();
}

TEST(ParseHttpDate, TheThreeFormsAndRejects) {
  const auto want = SysClock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "Sun Nov 06 08:49:37 1994"}) {
    auto t = net::ParseHttpDate(s);
    ASSERT_TRUE(t) << s << ": " << t.error().Message();
    EXPECT_EQ(*t, want) << s;
  }
  EXPECT_EQ(*net::ParseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), SysClock::from_time_t(0)) << "69 and later: 19xx";
  EXPECT_EQ(*net::ParseHttpDate("Monday, 29-Feb-32 00:00:00 GMT"), SysClock::from_time_t(1961625600));
  for (const char* s :
       {"", "Sun, 31 Feb 2026 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1994-11-06T08:49:37Z",
        "Fun, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(net::ParseHttpDate(s)) << s;
  }
}

TEST(DurationString, GoRendering) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {{0s, "0s"},
                        {1ns, "1ns"},
                        {1500ns, "1.5µs"},
                        {1500us, "1.5ms"},
                        {90s, "1m30s"},
                        {-300s, "-5m0s"},
                        {3h, "3h0m0s"},
                        {-1500ms, "-1.5s"},
                        {26h + 3min + 4s + 50ms, "26h3m4.05s"},
                        {nanoseconds::min(), "-2562047h47m16.854775808s"}};
  for (const auto& c : cases) EXPECT_EQ(net::DurationString(c.d), c.want);
}

// Reference sites on one TLS server, told apart by path; the Date header each one sends.
class Clocks : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Routes().Get("/(\\w+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string site = req.matches[1];
      {
        std::lock_guard lk(mu_);
        order_.push_back(site);
        headers_ = {req.get_header_value("Cache-Control"), req.get_header_value("Pragma")};
      }
      if (site == "skewed") res.set_header("Date", HttpDate(SysClock::now() + skew_));
      if (site == "exact") res.set_header("Date", HttpDate(SysClock::now()));
      if (site == "garbled") res.set_header("Date", "yesterday");
      res.status = 200;
    });
    ASSERT_GT(server_.Start(), 0);
  }
  void TearDown() override { net::SetTimeSyncUrlsForTest(std::nullopt); }

  std::string U(const std::string& site) { return server_.Url("localhost") + "/" + site; }
  std::vector<std::string> Order() {
    std::lock_guard lk(mu_);
    return order_;
  }

  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  testsupport::HttpServer server_;
  std::chrono::seconds skew_{0};
  std::mutex mu_;
  std::vector<std::string> order_;
  std::vector<std::string> headers_;
};

TEST_F(Clocks, ThirdSiteFirstThenTableOrderUntilADateParses) {
  skew_ = 10min;
  net::SetTimeSyncUrlsForTest(std::vector<std::string>{U("nodate"), U("skewed"), U("garbled"), U("exact")});
  testsupport::LogCapture log;
  auto st = net::CheckTimeSync();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Order(), (std::vector<std::string>{"garbled", "nodate", "skewed"}));
  EXPECT_EQ(headers_, (std::vector<std::string>{"no-cache, no-store, must-revalidate", "no-cache"}));
  // The local clock is 10 minutes behind the server, give or take a second of Date rounding and
  // half the request's time (under 2.5 s: the client gives up after 5) on a busy machine.
  EXPECT_FALSE(st->InSync);
  EXPECT_LT(st->Drift, -596s);
  EXPECT_GT(st->Drift, -603s);
  EXPECT_EQ(net::FormatTimeDrift(st->Drift).substr(2), "minutes behind");

  EXPECT_EQ(log.Matching({"level=WARN", "time sync check failed for endpoint", "no Date header in response"}).size(),
            1u);
  EXPECT_EQ(log.Matching({"level=WARN", "time sync check failed for endpoint", "failed to parse Date header"}).size(),
            1u);
  EXPECT_EQ(log.Matching({"level=DEBUG", "time sync check result", "endpoint=" + U("skewed"), "drift=-"}).size(), 1u);
}

TEST_F(Clocks, InSyncWithAnExactClock) {
  net::SetTimeSyncUrlsForTest(std::vector<std::string>{U("a"), U("b"), U("exact"), U("c")});
  auto st = net::CheckTimeSync();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->InSync);
  // Date rounding and half the request's time, as above.
  EXPECT_LT(std::chrono::abs(st->Drift), 4s);
}

TEST_F(Clocks, AllSitesFailingGivesTheLastError) {
  net::SetTimeSyncUrlsForTest(std::vector<std::string>{U("a"), U("b"), U("c"), "https://localhost:1/unreachable"});
  testsupport::LogCapture log;
  auto st = net::CheckTimeSync();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to check time sync: request failed: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(log.Matching({"time sync check failed for endpoint"}).size(), 4u);
}

TEST(InSync, FiveMinutesIsOutOfSync) {
  EXPECT_TRUE(net::IsInSync(299900ms));
  EXPECT_TRUE(net::IsInSync(-299900ms));
  EXPECT_FALSE(net::IsInSync(300s));
  EXPECT_FALSE(net::IsInSync(-300s));
}

}  // namespace
