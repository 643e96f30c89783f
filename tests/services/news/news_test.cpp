/*
 * Runs news::Fetch and news::Cache against a loopback TLS server that plays the launcher host, so
 * links, pictures and errors pass through real requests. The fixture's handler records each GET
 * path and answers the feed path with feed_, which the tests replace between calls. Handler
 * threads and the test share feed_ and the recorded paths under mu_. The cache tests judge the
 * cache by the number of feed requests that reach the server, and one of them moves time through
 * an injected clock.
 */
#include "services/news/news.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net/mode.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The PNG signature followed by plain text. It is embedded as a picture, so the check goes by the
// leading bytes and does not decode the image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";

// The launcher host on a loopback TLS server, as the build's own feed URL sees it.
class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        // The lock covers only the record and the copy of the feed. The delay below runs outside
        // it, so other requests and the test's own reads are not held up.
        std::lock_guard lk(mu_);
        paths_.push_back(req.path);
        body = feed_;
      }
      if (req.path == "/launcher-feed/" + build::Branch() + "/feed.json") {
        std::this_thread::sleep_for(delay_);
        return res.set_content(body, "application/json");
      }
      // The two special names must be tested before the general ".png" case, which would match
      // them as well. This body is just over 3 MiB, more than Fetch accepts for a picture.
      if (req.path.ends_with("/big.png")) return res.set_content(kPng + std::string(3 << 20, 'x'), "image/png");
      // The header claims a PNG but the bytes are markup, so a check of the content type alone
      // would let it through.
      if (req.path.ends_with("/text.png")) return res.set_content("<svg onload=alert(1)>", "image/png");
      if (req.path.ends_with(".png")) return res.set_content(kPng, "image/png");
      res.status = 404;
    });
    port_ = server_.Start();
    ASSERT_GT(port_, 0);
    // The server must be running by now, because its port becomes part of the base domain.
    endpoints::ResetForTest("localhost:" + std::to_string(port_));
    net::SetMode(net::kUnknown);
  }
  void TearDown() override {
    endpoints::ResetForTest();
    net::SetMode(net::kUnknown);
  }

  void SetFeed(const json& j) {
    std::lock_guard lk(mu_);
    feed_ = j.dump();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  // Counts on a copy taken by Paths, so the lock is not held during the loop.
  size_t FeedRequests() {
    size_t n = 0;
    for (const auto& p : Paths()) n += p.ends_with("/feed.json");
    return n;
  }
  std::string Launcher() { return "https://launcher.localhost:" + std::to_string(port_); }
  std::string Folder() { return Launcher() + "/launcher-feed/" + build::Branch() + "/"; }

  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  testsupport::ScopedEnv notSimulated_{"ORLITH_LAUNCHER_OFFLINE_MODE", std::nullopt};
  testsupport::HttpServer server_;
  int port_ = 0;
  std::mutex mu_;
  std::string feed_ = R"({"articles": []})";
  std::vector<std::string> paths_;
  std::chrono::milliseconds delay_{0};
};

TEST_F(Feed, LinksAreResolvedCheckedAndPicturesEmbedded) {
  // Each article tests one kind of link, and the checks below address them by position. A bad
  // picture or link costs the article only that member, so all seven stay in the list.
  SetFeed({{"articles",
            {{{"title", "<b>relative</b>"},
              {"description", "d"},
              {"date", "2026-12-15"},
              {"image_url", "images/sub/first.png"},
              {"dest_url", "https://example.com/news/1"}},
             {{"title", "absolute https"},
              {"description", ""},
              {"image_url", Folder() + "images/second.png"},
              {"dest_url", "javascript:alert(1)"}},
             {{"title", "plain http elsewhere"},
              {"description", ""},
              {"image_url", "http://127.0.0.1:9/x.png"},
              {"dest_url", "file:///etc/passwd"}},
             {{"title", "too large"}, {"description", ""}, {"image_url", "big.png"}, {"dest_url", "news/relative"}},
             {{"title", "not a picture"}, {"description", ""}, {"image_url", "text.png"}},
             {{"title", "unparsable"}, {"description", ""}, {"image_url", "http://[::1"}},
             {{"title", "no picture"}, {"description", "still listed"}, {"date", nullptr}}}}});
  auto got = news::Fetch(endpoints::NewsFeed());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 7u);
  const auto& a = *got;
  // The 21 bytes of kPng in Base64: 28 characters, with no padding.
  const std::string png = "data:image/png;base64,iVBORw0KGgpwaWN0dXJlIGJ5dGVz";
  EXPECT_EQ(a[0].Title, "<b>relative</b>") << "text stays text";
  EXPECT_EQ(a[0].Date, "2026-12-15");
  EXPECT_EQ(a[0].ImageURL, png);
  EXPECT_EQ(a[0].DestURL, "https://example.com/news/1");
  EXPECT_EQ(a[1].ImageURL, png);
  EXPECT_EQ(a[1].DestURL, std::nullopt);
  // Articles 2 to 5: a foreign plain-HTTP host, a picture that is too large, bytes that are no
  // picture, and a URL that cannot be parsed.
  for (size_t i = 2; i < 6; i++) EXPECT_EQ(a[i].ImageURL, std::nullopt) << a[i].Title;
  EXPECT_EQ(a[2].DestURL, std::nullopt);
  EXPECT_EQ(a[3].DestURL, std::nullopt) << "a relative link is not opened";
  EXPECT_EQ(a[6].Description, "still listed");
  EXPECT_EQ(a[6].Date, std::nullopt);

  // Relative links are taken inside the feed's folder; the foreign plain-HTTP host is never asked.
  const std::string folder = "/launcher-feed/" + build::Branch() + "/";
  // The comparison is ordered, so pictures must be requested one after another in list order and
  // without repeats. The last two are requested and then dropped for their content.
  EXPECT_EQ(Paths(), (std::vector<std::string>{folder + "feed.json", folder + "images/sub/first.png",
                                               folder + "images/second.png", folder + "big.png", folder + "text.png"}));

  EXPECT_EQ(json(a[6]).dump(), R"({"description":"still listed","title":"no picture"})") << "absent members left out";
}

TEST_F(Feed, OfflineAndUndecodable) {
  net::SetMode(net::kOffline);
  auto offline = news::Fetch(endpoints::NewsFeed());
  ASSERT_FALSE(offline);
  EXPECT_TRUE(errors::Is(offline.error(), net::ErrOffline()));
  // The offline check comes before any network use, so the server has seen nothing.
  EXPECT_TRUE(Paths().empty());
  net::SetMode(net::kOnline);

  // Three levels of failure: articles is not an array, a title has the wrong type, and the body is
  // not JSON.
  for (const char* bad : {R"({"articles": {"title": 1}})", R"({"articles": [{"title": 5}]})", "<html>"}) {
    {
      // Written directly, because SetFeed can only store well-formed JSON.
      std::lock_guard lk(mu_);
      feed_ = bad;
    }
    auto undecodable = news::Fetch(endpoints::NewsFeed());
    ASSERT_FALSE(undecodable) << bad;
    EXPECT_EQ(undecodable.error().Message().rfind("could not decode response: ", 0), 0u) << bad;
  }
}

TEST_F(Feed, CacheRules) {
  auto now = std::chrono::steady_clock::now();
  // The clock lambda reads now by reference, so adding to now ages the cache without waiting.
  // Requests fall at minutes 0, 29 (forced), 59 (fails) and 89; the calls at minutes 29 (unforced)
  // and 88 are answered from the cache.
  news::Cache cache([] { return news::Fetch(endpoints::NewsFeed()); }, [&] { return now; });
  SetFeed({{"articles", {{{"title", "one"}, {"description", ""}}}}});

  auto first = cache.Get(false);
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.articles.size(), 1u);
  now += 29min;
  EXPECT_EQ(cache.Get(false).articles.size(), 1u);
  EXPECT_EQ(FeedRequests(), 1u) << "two calls within 30 minutes make one request";
  EXPECT_EQ(cache.Get(true).articles.size(), 1u);
  EXPECT_EQ(FeedRequests(), 2u) << "a forced call always fetches";

  // A feed that cannot be decoded: the error, with the previous list, until the next attempt.
  {
    std::lock_guard lk(mu_);
    feed_ = "not json";
  }
  // Exactly 30 minutes after the forced fetch, which already counts as stale.
  now += 30min;
  auto failed = cache.Get(false);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.articles.size(), 1u);
  EXPECT_EQ(FeedRequests(), 3u);
  // A failed attempt starts a new 30-minute period as well, so a broken feed is not requested on
  // every call.
  now += 29min;
  auto again = cache.Get(false);
  ASSERT_TRUE(again.err);
  EXPECT_TRUE(again.err->SameAs(*failed.err)) << "the same error, without a request";
  EXPECT_EQ(FeedRequests(), 3u);

  SetFeed({{"articles", json::array()}});
  now += 1min;
  auto recovered = cache.Get(false);
  EXPECT_FALSE(recovered.err);
  // An empty list is a valid answer and replaces the article kept through the failure.
  EXPECT_TRUE(recovered.articles.empty());
  EXPECT_EQ(FeedRequests(), 4u);
}

TEST_F(Feed, ConcurrentCallersShareOneFetch) {
  // Keeps the first fetch open long enough for the other callers to arrive while it is still
  // running.
  delay_ = 300ms;
  news::Cache cache([] { return news::Fetch(endpoints::NewsFeed()); });
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; i++) callers.emplace_back([&] { EXPECT_FALSE(cache.Get(false).err); });
  // Destroying the jthreads joins them, so all four calls have returned before the count.
  callers.clear();
  EXPECT_EQ(FeedRequests(), 1u);
}

}  // namespace
