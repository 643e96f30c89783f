/*
 * Checks the URLs that endpoints builds from a base domain, the build's branch, the platform and
 * caller-supplied names, and the headers that carry the same build identity. The URL tests
 * override the version and branch first and call ResetForTest second, because the base domain is
 * held once it has been used. A domain passed to ResetForTest takes the place of the branch's
 * choice. All of this state is process-wide, so the fixture puts it back after each test.
 */
#include "services/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include "buildconfig.h"
#include "net/jsonapi/json.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"
#include "system/orlith/useragent.h"

namespace {

class EndpointsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The real branch goes back before the reset, so whatever is computed afterwards starts from
    // it.
    build::OverrideForTest(version_, branch_);
    endpoints::ResetForTest();
  }
  // These initialisers run when the fixture is constructed, before the test body overrides
  // anything, so they hold the real values.
  std::string version_ = build::Version();
  std::string branch_ = build::Branch();
};

TEST_F(EndpointsTest, TheServiceTableFollowsTheBranch) {
  build::OverrideForTest("2026.01.21-11273a4", "release");
  endpoints::ResetForTest();
  const std::string d = buildconfig::kProdDomain;
  EXPECT_EQ(endpoints::BaseDomain(), d);
  EXPECT_EQ(endpoints::AccountLauncherData(), "https://account-data." + d + "/my-account/get-launcher-data");
  EXPECT_EQ(endpoints::AcceptEula(), "https://account-data." + d + "/my-account/accept-eula");
  EXPECT_EQ(endpoints::GameSession(), "https://sessions." + d + "/game-session/new");
  EXPECT_EQ(endpoints::OAuthAuth(), "https://oauth.accounts." + d + "/oauth2/auth");
  EXPECT_EQ(endpoints::OAuthToken(), "https://oauth.accounts." + d + "/oauth2/token");
  EXPECT_EQ(endpoints::OAuthRedirect(), "https://accounts." + d + "/consent/client");
  EXPECT_EQ(endpoints::NewsFeed(), "https://launcher." + d + "/launcher-feed/release/feed.json");
  EXPECT_EQ(endpoints::LauncherVersionManifest("release", "linux-amd64"),
            "https://launcher." + d + "/version/release/linux-amd64.json");

  // The comparison with "release" is exact: "Release" gets the non-production domain, yet keeps
  // its capital in the feed path.
  for (const char* branch : {"dev", "beta", "Release"}) {
    build::OverrideForTest("1", branch);
    endpoints::ResetForTest();
    EXPECT_EQ(endpoints::BaseDomain(), buildconfig::kNonProdDomain) << branch;
    EXPECT_EQ(endpoints::NewsFeed(), std::string("https://launcher.") + buildconfig::kNonProdDomain +
                                         "/launcher-feed/" + branch + "/feed.json");
  }
}

TEST_F(EndpointsTest, TheBaseDomainIsFixedOnFirstUse) {
  build::OverrideForTest("1", "release");
  endpoints::ResetForTest();
  auto first = endpoints::AccountLauncherData();
  // There is no reset after this override, so the production domain must stay.
  build::OverrideForTest("1", "dev");
  EXPECT_EQ(endpoints::AccountLauncherData(), first);
  EXPECT_EQ(endpoints::BaseDomain(), buildconfig::kProdDomain);
}

TEST_F(EndpointsTest, GamePatchSetNamesPlatformChannelAndBuild) {
  build::OverrideForTest("1", "dev");
  endpoints::ResetForTest("example.test");
  EXPECT_EQ(endpoints::GamePatchSet("pre-release", 42),
            "https://account-data.example.test/patches/linux/amd64/pre-release/42");
  // The platform is read on each call, unlike the domain: the path changes to windows without a
  // reset.
  testsupport::ScopedEnv os("ORLITH_LAUNCHER_OS", "windows");
  EXPECT_EQ(endpoints::GamePatchSet("release", 0), "https://account-data.example.test/patches/windows/amd64/release/0");
}

// Channel names come from the services; whatever they hold stays inside its own path segment.
TEST_F(EndpointsTest, NamesArePercentEncodedAsPathSegments) {
  build::OverrideForTest("1", "dev");
  endpoints::ResetForTest("example.test");
  // A lone ".." needs its dots encoded, or URL normalisation would climb a level; in
  // "../../my-account" encoding the slashes is enough. The "ê" is two UTF-8 bytes and becomes
  // %C3%AA.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"release", "release"},
      {"pre-release_2.x~", "pre-release_2.x~"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"../../my-account", "..%2F..%2Fmy-account"},
      {"..", "%2E%2E"},
      {"bêta", "b%C3%AAta"},
  };
  for (const auto& [name, segment] : cases) {
    EXPECT_EQ(endpoints::GamePatchSet(name, 7),
              "https://account-data.example.test/patches/linux/amd64/" + segment + "/7");
    EXPECT_EQ(endpoints::LauncherVersionManifest(name, "jre"),
              "https://launcher.example.test/version/" + segment + "/jre.json");
  }
}

TEST_F(EndpointsTest, UserAgentCarriesTheBranchOutsideRelease) {
  struct Case {
    const char* branch;
    const char* agent;
  };
  for (auto c :
       {Case{"release", "orlith-launcher/2026.01.21-11273a4"}, Case{"dev", "orlith-launcher/dev/2026.01.21-11273a4"},
        Case{"pre-release", "orlith-launcher/pre-release/2026.01.21-11273a4"}}) {
    build::OverrideForTest("2026.01.21-11273a4", c.branch);
    http::Request req;
    // Both headers are preset, one in another letter case, so that the count below fails if
    // SetUserAgent appends instead of replacing.
    req.headers.Set("user-agent", "curl/8");
    req.headers.Add("X-Orlith-Launcher-Branch", "stale");
    orlith::SetUserAgent(req);
    EXPECT_EQ(req.headers.All().size(), 3u) << c.branch;
    EXPECT_EQ(req.headers.Get("User-Agent"), c.agent);
    EXPECT_EQ(req.headers.Get("X-Orlith-Launcher-Version"), "2026.01.21-11273a4");
    // Release builds send this header too; only the agent string leaves the branch out.
    EXPECT_EQ(req.headers.Get("X-Orlith-Launcher-Branch"), c.branch);
  }
}

}  // namespace
