// The launcher's news feed: one JSON file per launcher branch on the launcher host, fetched
// without an account and kept for 30 minutes.
//
// Articles come from the network and are treated as such: titles, descriptions and dates are
// plain text for the page to show as text; links survive only as https URLs or URLs of the
// feed's own host; pictures are fetched here, with limits, and handed to the page as data
// URLs, so the page never loads anything from a host the feed names.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace news {

struct Article {
  std::string Title;
  std::string Description;
  std::optional<std::string> Date;      // display text, passed through
  std::optional<std::string> ImageURL;  // after a fetch: a data: URL of the picture, or absent
  std::optional<std::string> DestURL;   // opened in the browser when the article is clicked
};
// {"title", "description", "date", "image_url", "dest_url"}; absent members left out.
void to_json(nlohmann::json& j, const Article& a);
void from_json(const nlohmann::json& j, Article& a);

// A list and an error together: a failed fetch keeps the previous list.
struct Feed {
  std::vector<Article> articles;
  std::optional<errors::Error> err;
};

struct Limits {
  size_t maxImageBytes = 2 << 20;
  size_t maxImages = 20;
  std::chrono::milliseconds imageTimeout{15000};  // for all pictures of one fetch together
};

// GETs the feed at `url` (through the network mode's offline check), makes every image link
// absolute against the feed's folder and checks the links (see above).
errors::Result<std::vector<Article>> Fetch(const std::string& url, const Limits& limits = {});

// The last list, the last error and the time of the last attempt, under a reader/writer lock.
class Cache {
 public:
  using Fetcher = std::function<errors::Result<std::vector<Article>>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kMaxAge{30};

  explicit Cache(Fetcher fetch, Now now = std::chrono::steady_clock::now)
      : fetch_(std::move(fetch)), now_(std::move(now)) {}

  // The cached feed, fetched anew when `force` is set or the last attempt (failed ones too)
  // is 30 minutes old. Concurrent callers wait for a running fetch instead of fetching again.
  Feed Get(bool force);

 private:
  bool StaleLocked(bool force) const;

  Fetcher fetch_;
  Now now_;
  mutable std::shared_mutex mu_;
  Feed feed_;
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
};

// The process-wide cache over this build's feed URL.
Feed GetFeedArticles(bool force);

}  // namespace news
