// Play: launching the channel's game build (or its last known good one), the session check
// of the interface's start-up, and the version queries.
#include <chrono>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "install/launch/launch.h"
#include "net/jsonapi/json.h"
#include "net/net/mode.h"
#include "services/oauth/oauth.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Offline, the launcher still trusts the last sign-in for this long.
constexpr auto kOfflineGrace = std::chrono::days(14);

// Shared by launchPackage and HasValidSession, so a rejected session reads the same at Play and at
// start-up.
update::Notification SessionInvalid() { return launch::ErrorNotification("launch_game.session_invalid", 15s); }

}  // namespace

void App::LaunchGame() { launchPackage("game"); }

void App::LaunchLastKnownGood() { launchPackage("lkg"); }

// Sorts a failed launch into three cases: a rejected session signs the user out, a launch error
// shows its own notification, and anything else switches the launcher to offline mode. Success
// shows nothing.
void App::launchPackage(const std::string& identifier) {
  auto c = Auth();
  // Built even with nobody signed in, with an empty account and a null client; launch::Do gets to
  // decide what that means.
  launch::Request req{.Account = c ? c->GetAccount() : std::nullopt,
                      .Env = Env(),
                      .Offline = net::Current() == net::kOffline,
                      .Client = c ? c->GetClient() : nullptr,
                      .Exit = {},
                      .Watcher = gameWatcher_};
  auto launched = launch::Do(identifier, req);
  if (launched) return;
  const errors::Error& err = launched.error();
  if (errors::As<launch::AuthError>(err)) {
    LogoutUser();
    listen_.Notify(SessionInvalid());
    return;
  }
  if (const auto* le = errors::As<launch::LaunchError>(err)) {
    listen_.Notify(le->Notification);
    return;
  }
  // Services unreachable (or nothing to launch with): the next Play launches offline.
  logging::Warn("game launch failed", {{"error", err}});
  setNetMode(net::kOffline, launch::ErrorNotification("launch_game.play_request_failed", 15s));
}

// Online, a failed refresh is either a refusal of the session, which gives false, or some other
// trouble, which moves the launcher offline and lets the offline rules decide. Unlike
// launchPackage, it does not sign the user out.
bool App::HasValidSession() {
  if (net::Current() != net::kOffline) {
    auto refreshed = RefreshUser(false, "get_session_info");
    if (!refreshed) {
      const errors::Error& err = refreshed.error();
      const auto* status = errors::As<jsonapi::StatusError>(err);
      if (oauth::IsRetrieveErr(err)) {
        logging::Warn("oauth error during session info refresh", {{"error", err}});
        listen_.Notify(SessionInvalid());
        return false;
      }
      if (status && status->StatusCode == 403) {
        logging::Warn("forbidden error during session info refresh", {{"error", err}});
        listen_.Notify(SessionInvalid());
        return false;
      }
      report::Capture(err);
      logging::Warn("session info refresh failed", {{"error", err}});
      // No return here: the mode is now offline, and the code below judges the stored account by
      // its last refresh.
      setNetMode(net::kOffline, launch::ErrorNotification("offline.now_offline", 15s));
    }
  }
  auto c = Auth();
  if (!c || !c->HasAccount()) return false;
  // The mode is read again because the failed refresh above may have just changed it.
  if (net::Current() != net::kOffline) return true;
  std::optional<account::Time> last;
  bool firstSeen = false;
  if (!c->Update([&](account::Account& a) {
        // An account without a recorded refresh time starts its grace period now. It is saved
        // below so that the next start counts from the same moment.
        if (!a.TokenLastRefresh) {
          a.TokenLastRefresh = std::chrono::system_clock::now();
          firstSeen = true;
        }
        last = a.TokenLastRefresh;
      }))
    return false;
  if (firstSeen) {
    c->SaveAccount("set_token_refresh_time");
    return true;
  }
  // The limit is exclusive: 13 days and 23 hours after the last refresh still passes, exactly 14
  // days does not.
  return std::chrono::system_clock::now() - *last < kOfflineGrace;
}

// Other channels are put in front of the version: 1.4.2 on "beta" gives "beta/1.4.2", while on
// release it stays "1.4.2".
std::optional<std::string> App::GetGameVersion() {
  auto env = Env();
  auto game = env ? env->GetDependency("game") : std::nullopt;
  if (!game) return std::nullopt;
  if (env->Channel() == "release") return game->Version;
  return env->Channel() + "/" + game->Version;
}

std::optional<std::string> App::GetLastKnownGoodVersion() {
  auto env = Env();
  auto lkg = env ? env->GetDependency("lkg") : std::nullopt;
  if (!lkg) return std::nullopt;
  return lkg->Version;
}

// Uses the same offline test as launchPackage, so it tells how a launch started now would sign in.
auth::Mode App::GetLaunchAuthMode() {
  return net::Current() == net::kOffline ? auth::Mode::Offline : auth::Mode::Authenticated;
}

}  // namespace app
