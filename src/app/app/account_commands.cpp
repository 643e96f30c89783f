// The signed-in user: start-up restore, user initialisation, the hourly soft refresh,
// sign-out and the throttled account refresh.
#include <chrono>

#include "app/app/app.h"
#include "base/errors/format.h"
#include "base/logging/log.h"
#include "net/net/mode.h"
#include "net/sentry/sentry.h"

namespace app {
namespace {
constexpr auto kRefreshThrottle = std::chrono::minutes(15);
constexpr auto kSoftRefreshPeriod = std::chrono::hours(1);
}  // namespace

errors::Result<void> App::initAuth() {
  auto controller = std::make_shared<auth::Controller>();
  if (auto r = controller->Init(); !r)
    return errors::Fail(errors::Errorf("unable to initialize auth controller: %w", r.error()));
  // Published only after Init succeeded, so Auth() gives null or an initialised controller. It
  // must precede initUser, which reads the account through Auth().
  auth_.store(controller);
  if (GetUserProfile()) initUser();
  return {};
}

// Runs at start-up for a restored account and again as the sign-in flow's loggedIn callback, so it
// has to cope with a refresher left from an earlier call.
void App::initUser() {
  selectDefaultProfile();
  auto acct = Auth() ? Auth()->GetAccount() : std::nullopt;
  if (acct && acct->SelectedChannel && canRestoreSelectedChannel(*acct->SelectedChannel)) {
    logging::Info("restoring previously selected channel", {{"channel", *acct->SelectedChannel}});
    SetChannel(*acct->SelectedChannel);
  }
  locking::MutexLock lk(refresherMu_);
  // The old refresher is destroyed before its successor is built, so two never run side by side.
  refresher_.reset();
  refresher_ = std::make_unique<throttle::Refresher>([this] { return softRefresh(); });
  refresher_->Start(kSoftRefreshPeriod);
}

// A failed update check returns before the news is fetched. An empty feed, as when offline, sends
// no hint.
errors::Result<void> App::softRefresh() {
  logging::Debug("soft refreshing application state");
  auto count = CheckForUpdates(false);
  if (!count) return errors::Fail(errors::Errorf("unable to check for updates: %w", count.error()));
  if (*count > 0) Emit("hint:updates_available");
  auto feed = GetNewsFeed();
  if (!feed) return errors::Fail(errors::Errorf("unable to refresh news feed: %w", feed.error()));
  if (!feed->empty()) Emit("hint:news_available");
  return {};
}

// Takes the refresher out under the lock but stops it after release, so nobody waits on
// refresherMu_ during Stop. Without a refresher it does nothing.
void App::stopRefresher() {
  std::unique_ptr<throttle::Refresher> r;
  {
    locking::MutexLock lk(refresherMu_);
    r = std::move(refresher_);
  }
  if (r) r->Stop();
}

errors::Result<std::string> App::GenerateOauthURL() { return signin_.URL(); }

bool App::IsUserLoggedIn() {
  auto c = Auth();
  return c && c->HasAccount();
}

// The sign-in attempt is closed before the refresher is stopped, because a sign-in that completes
// calls initUser, which would start a new refresher. The reload comes last, when account and
// channel are already cleared.
void App::LogoutUser() {
  signin_.Close();
  stopRefresher();
  if (auto c = Auth()) c->Logout();
  SetChannel(std::nullopt);
  setNetMode(net::kUnknown);
  ReloadLauncher("user_logged_out");
}

errors::Result<bool> App::RefreshUser(bool force, std::string cause) {
  logging::Info("requested user account refresh", {{"force", force}, {"cause", cause}});
  // Taken before the account is read, so a call that waited here judges the throttle by what the
  // previous refresh left.
  locking::MutexLock lk(refreshMu_);
  auto controller = Auth();
  auto acct = controller ? controller->GetAccount() : std::nullopt;
  if (!acct) return false;
  auto last = acct->GetLastRefreshTime();
  // A default Time means no refresh is recorded, so the fetch goes ahead. With a last refresh at
  // 12:00, an unforced call at 12:10 returns false and one at 12:16 fetches.
  if (!force && last != account::Time{} && std::chrono::system_clock::now() - last <= kRefreshThrottle) return false;
  auto client = controller->GetClient();
  if (!client) return false;
  // The request runs without the controller's lock (the client may renew and save the token).
  auto data = account::Account::FetchLauncherData(*client, cause);
  if (!data) return errors::Fail(data.error());
  if (!controller->Update([&](account::Account& a) { a.ApplyLauncherData(*data); })) return false;
  // Read again because the earlier copy predates the fetched data, which may change whether the
  // selected channel is still allowed.
  acct = controller->GetAccount();
  if (acct && acct->SelectedChannel && !canRestoreSelectedChannel(*acct->SelectedChannel)) {
    logging::Info("resetting previously selected channel", {{"channel", *acct->SelectedChannel}});
    SetChannel(std::nullopt);
  }
  selectDefaultProfile();
  controller->SaveAccount("refresh_user");
  return true;
}

}  // namespace app
