// The network checks of a development build against the local publisher services: the build's
// own probe, clock and feed URLs, moved to the port of a private orlith-devservices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host/host.h"
#include "buildconfig.h"
#include "harness.h"
#include "net/net/connectivity.h"
#include "net/net/mode.h"
#include "net/net/timesync.h"
#include "services/endpoints/endpoints.h"
#include "services/news/news.h"
#include "support/env.h"

namespace {

// A build URL (on the fixed development port) on the services' own port instead.
std::vector<std::string> OnPort(const char* const (&urls)[4], const std::string& domain) {
  std::vector<std::string> out;
  for (std::string u : urls) {
    auto at = u.find(buildconfig::kNonProdDomain);
    if (at != std::string::npos) u.replace(at, std::string_view(buildconfig::kNonProdDomain).size(), domain);
    out.push_back(u);
  }
  return out;
}

TEST(DevServices, ProbesClockAndFeed) {
  auto ds = testsupport::DevServicesProcess::Start();
  ASSERT_TRUE(ds) << ds.error().Message();
  auto& s = **ds;
  testsupport::ScopedEnv ca("ORLITH_LAUNCHER_CA_BUNDLE", s.CaFile());
  testsupport::ScopedEnv path("PATH", "/nonexistent");  // no dialog tool
  testsupport::LogCapture log;

  // Every probe page answers; a probe of any pair is online.
  auto probes = OnPort(buildconfig::kProbeUrls, s.Domain());
  for (int i = 0; i < 5; i++) EXPECT_TRUE(net::ProbeInternet(probes)) << "round " << i;

  // A clock an hour off is reported, and without a dialog tool the log line is all.
  net::SetTimeSyncUrlsForTest(OnPort(buildconfig::kClockUrls, s.Domain()));
  ASSERT_TRUE(s.Admin("POST", "/clock", {{"offset_seconds", 3600}}));
  host::RunTimeSyncCheck(ctx::Context::Background());
  EXPECT_EQ(log.Matching({"level=ERROR", "system clock out of sync", "drift=-59m5"}).size(), 1u);
  net::SetTimeSyncUrlsForTest(std::nullopt);

  // The demo feed: a relative and an absolute picture, both embedded; an article without one.
  endpoints::ResetForTest(s.Domain());
  net::SetMode(net::kOnline);
  auto feed = news::Fetch(endpoints::NewsFeed());
  ASSERT_TRUE(feed) << feed.error().Message();
  ASSERT_EQ(feed->size(), 3u);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE((*feed)[i].ImageURL) << i;
    EXPECT_EQ((*feed)[i].ImageURL->rfind("data:image/png;base64,", 0), 0u);
  }
  EXPECT_FALSE((*feed)[2].ImageURL);
  net::SetMode(net::kUnknown);
  endpoints::ResetForTest();
}

}  // namespace
