// The one application object: the shell's start-up and page-ready hooks, the events sent to
// the interface, and the commands the interface calls.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "app/listen.h"
#include "appstate/appstate.h"
#include "auth/controller.h"
#include "ctx/channel.h"
#include "errors/errors.h"
#include "news/news.h"
#include "oauth/oauth.h"
#include "shell/shell.h"
#include "throttle/refresher.h"

namespace app {

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: keeps the shell context and initialises; a failure ends the process.
  void Startup(shell::Context c);
  // Page-ready hook: returns at once; "reload" follows as soon as initialisation is done.
  void DomReady(shell::Context c);

  // Sends event `name` with the payload values in order.
  void Emit(std::string_view name, std::vector<nlohmann::json> args = {});
  template <class... A>
  requires(sizeof...(A) > 0) void Emit(std::string_view name, const A&... args) {
    Emit(name, std::vector<nlohmann::json>{nlohmann::json(args)...});
  }
  // Shows the interface's error view with the error's text.
  void FatalError(const errors::Error& err);
  // Brings the interface back through its start-up decision.
  void ReloadLauncher(std::string_view cause);

  // Fills the extra data of an outgoing error report.
  void PopulateSentryExtra(nlohmann::json& extra);

  // The commands the page can call.
  shell::Bindings Commands();

  // Network mode (network_commands.cpp): probes the internet and switches the mode; true when
  // the launcher is offline afterwards. Without `force` a check never brings it online.
  bool CheckNetworkMode(bool force, std::string cause);

  // News (news_commands.cpp). Offline gives an empty list without error.
  errors::Result<std::vector<news::Article>> GetNewsFeed();
  // Fetches the feed anew and hints the interface to redraw it.
  errors::Result<void> RefreshNewsFeed();

  const AppListen& Listener() const { return listen_; }

  // Sign-in and account (signin.cpp, account_commands.cpp).
  // The sign-in URL of the open attempt, starting one when none is open.
  errors::Result<std::string> GenerateOauthURL();
  void LogoutUser();
  bool IsUserLoggedIn();
  // Refreshes the account's launcher data at most every 15 minutes unless forced; true when
  // it did. One refresh at a time.
  errors::Result<bool> refreshUser(bool force, std::string cause);
  // The auth controller, or null before initialisation.
  std::shared_ptr<auth::Controller> Auth() const { return auth_.load(); }

  // Profiles and channels (channels.cpp).
  std::vector<account::Profile> GetUserProfiles();
  std::optional<account::Profile> GetUserProfile();
  errors::Result<void> SetUserProfile(std::string uuid);
  std::vector<std::string> GetUserChannels();
  // The selected channel, or "" when none.
  std::string GetChannel();
  void SetChannel(std::optional<std::string> channel);
  // The selected channel's state, or null.
  std::shared_ptr<appstate::State> Env() const;
  // Re-checks the selected channel against what the user may pick now (after a change of the
  // network mode or profile).
  void ensureValidChannel(std::optional<std::string> current);

  // Tests only: the sign-in attempts' options (time-out, OAuth endpoints).
  void SetLoopbackOptionsForTest(oauth::LoopbackOptions opts);

 private:
  errors::Result<void> Init();
  // Stores the mode; only the caller that changed it logs, re-checks the channel, tells the
  // interface and raises `notification`.
  void setNetMode(std::string_view mode, std::optional<update::Notification> notification = std::nullopt);
  shell::Context Shell();

  // Accounts, sign-in, profiles and channels.
  errors::Result<void> initAuth();
  void initUser();
  errors::Result<void> initLoopback();
  void forgetLoopback(const std::shared_ptr<oauth::Loopback>& lb);
  void stopRefresher();
  errors::Result<void> softRefresh();
  std::shared_ptr<appstate::State> loadEnv(const std::string& channel);
  void selectDefaultProfile();
  std::vector<std::string> getEntitledChannels();
  std::vector<std::string> getOfflineChannels();
  bool canRestoreSelectedChannel(const std::string& channel);
  bool shouldResetChannelPrefToRelease();
  std::optional<int64_t> getInstalledGameReleaseBuild();

  std::mutex ctxMu_;
  shell::Context ctx_;
  ctx::Channel<bool> ready_{1};
  AppListen listen_;

  std::atomic<std::shared_ptr<auth::Controller>> auth_;
  // The open sign-in attempt; set by initLoopback, cleared by its waiting task and sign-out.
  std::mutex loopbackMu_;
  std::shared_ptr<oauth::Loopback> loopback_;
  oauth::LoopbackOptions loopbackOpts_;
  // The hourly soft refresh while a user is signed in.
  std::mutex refresherMu_;
  std::unique_ptr<throttle::Refresher> refresher_;
  std::mutex refreshLock_;
  // The selected channel's state; replaced as a whole under envMu_ so readers see the old or
  // the new selection. channelMu_ makes each SetChannel one step.
  mutable std::mutex envMu_;
  std::shared_ptr<appstate::State> env_;
  std::mutex channelMu_;
};

}  // namespace app
