// The news feed for the home view.
#include "app/app/app.h"
#include "net/net/mode.h"

namespace app {

errors::Result<std::vector<news::Article>> App::GetNewsFeed() {
  news::Feed feed = news::GetFeedArticles(false);
  if (feed.err) {
    // Offline is not a failure the user needs to see: the view just has no news.
    if (errors::Is(*feed.err, net::ErrOffline())) return std::vector<news::Article>{};
    return errors::Fail(*feed.err);
  }
  return std::move(feed.articles);
}

errors::Result<void> App::RefreshNewsFeed() {
  news::Feed feed = news::GetFeedArticles(true);
  if (feed.err) return errors::Fail(*feed.err);
  Emit("hint:news_available");
  return {};
}

}  // namespace app
