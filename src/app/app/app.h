// The one application object: the shell's start-up and page-ready hooks, the events sent to
// the interface, and the commands the interface calls.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app/channel_selection.h"
#include "app/app/listen.h"
#include "app/app/update_guard.h"
#include "app/shell/shell.h"
#include "base/ctx/channel.h"
#include "base/errors/errors.h"
#include "base/locking/locking.h"
#include "base/throttle/refresher.h"
#include "install/appstate/appstate.h"
#include "install/buildscan/buildscan.h"
#include "install/update/update.h"
#include "install/updater/updater.h"
#include "services/account/account.h"
#include "services/auth/controller.h"
#include "services/news/news.h"
#include "services/oauth/oauth.h"
#include "services/signin/signin.h"

namespace app {

class App {
 public:
  App();
  // Ends what would keep the task runner from closing once the window is gone: an open
  // sign-in attempt (it waits up to 30 minutes for the browser) and a running update.
  void Shutdown();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: keeps the shell context and initialises; a failure ends the process.
  void Startup(shell::Context c) EXCLUDES(ctxMu_);
  // Page-ready hook: returns at once; "reload" follows as soon as initialisation is done.
  void DomReady(shell::Context c) EXCLUDES(ctxMu_);

  // Sends event `name` with the payload values in order. Notifications sent before the page
  // has had its first "reload" (start-up runs while the page is still loading) are kept and
  // follow that reload.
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

  // Sign-in and account (account_commands.cpp; the browser sign-in is signin::Flow).
  // The sign-in URL of the open attempt, starting one when none is open.
  errors::Result<std::string> GenerateOauthURL();
  void LogoutUser();
  bool IsUserLoggedIn();
  // Refreshes the account's launcher data at most every 15 minutes unless forced; true when
  // it did. One refresh at a time.
  errors::Result<bool> RefreshUser(bool force, std::string cause) EXCLUDES(refreshMu_);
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
  void EnsureValidChannel(std::optional<std::string> current);

  // Updates (update_commands.cpp). Checks the channel's packages; with `force` first goes
  // online if it can, drops cached manifests and refreshes account and news.
  errors::Result<int> CheckForUpdates(bool force);
  // The pending updates for the interface; none when nothing is pending or offline.
  std::optional<update::List> PendingUpdates();
  // Applies the pending updates as the one running update request. A cancelled apply is not
  // an error, nor is one refused because another request runs (the page then asks again).
  errors::Result<void> ApplyUpdates();
  // Cancels the running update request and returns once it has finished; the downloads it
  // (or a pause, or an earlier run) kept are removed.
  void CancelUpdates();
  // Ends the running update request as Cancel does, but keeps its downloads for the next
  // apply; returns GetKeptDownload().
  nlohmann::json PauseUpdates();
  // The kept downloads, {"received": bytes, "total": bytes}, or null when there are none. After
  // the first update check of a run, only those of the pending updates are left.
  nlohmann::json GetKeptDownload();
  // The speed limit of every download in bytes per second, 0 for none; kept across restarts.
  int64_t GetDownloadLimit();
  // 0, or at least 128000 (128 KB/s).
  errors::Result<void> SetDownloadLimit(int64_t bytesPerSecond);
  void InvalidateVersionManifests();
  // Whether an update request (apply, validation, uninstall, repair) is running.
  bool IsUpdating();
  // The channel's update coordinator, or null without a channel.
  std::shared_ptr<updater::Updater> Updater() const;

  // The launcher's own update (launcher_commands.cpp): true when the launcher is out of date;
  // the updater then holds only the launcher's update. A failed check is a notification. False
  // while an update request runs: the updater it uses stays.
  bool CheckForFreestandingLauncherUpdate();

  // Installed builds (installed_commands.cpp). The builds of the channels the user may use.
  std::vector<buildscan::GameInstall> GetInstalledGames();
  // Bytes on disk under each build's directory, keyed by the directory.
  std::map<std::string, int64_t> GetInstalledGameDirSizes(std::vector<buildscan::GameInstall> installs);
  // Uninstalls the build as the running update request, then selects the current channel again.
  // Fails with ErrUpdateRunning while another request runs.
  errors::Result<void> UninstallGame(buildscan::GameInstall install);
  // True when the build is intact; false without an error when the check was cancelled or
  // another update request is running.
  errors::Result<bool> ValidateGameFiles(buildscan::GameInstall install);
  // Installs the build again from the channel's full installation, writing only its damaged
  // files where the patch allows (repair_commands.cpp). True when repaired; false without an
  // error when cancelled or another update request is running.
  errors::Result<bool> RepairGameFiles(buildscan::GameInstall install);

  // Play (launch_commands.cpp): the channel's game build or its last known good build. A
  // game still running after 10 seconds ends the launcher; failures become notifications.
  void LaunchGame();
  void LaunchLastKnownGood();
  // Whether the signed-in session still holds: refreshes the account when online; offline,
  // accepts the last sign-in for 14 days.
  bool HasValidSession();
  // The game build's version ("<channel>/<version>" off the release channel), or none.
  std::optional<std::string> GetGameVersion();
  std::optional<std::string> GetLastKnownGoodVersion();
  auth::Mode GetLaunchAuthMode();

  // Settings, EULA and user data (settings_commands.cpp). Setters need a signed-in user.
  bool GetAnimatedBackground();
  errors::Result<void> SetAnimatedBackground(bool value);
  std::string GetLanguage();
  errors::Result<void> SetLanguage(std::string code);
  std::map<std::string, std::string> GetSupportedLanguages();
  bool HasAcceptedEULA();
  errors::Result<void> AcceptEULA();
  // Ends the process at once with status 0.
  [[noreturn]] void DeclineEULA();
  std::string GetEULA();
  errors::Result<void> OpenOrlithDir();
  bool CanDeleteUserData();
  errors::Result<void> DeleteUserData();
  // Moves the game's settings file aside; never fails (problems are logged and reported).
  errors::Result<void> ResetGameSettings();
  std::string GetLauncherVersion();

  // Error reports, diagnostics and the last game crash (diagnostics_commands.cpp).
  // The player's consent to error reports, the installation's setting (on by default).
  bool GetSendErrorReports();
  // Saves the consent and applies it at once: off, nothing captured is sent, even later.
  errors::Result<void> SetSendErrorReports(bool send);
  // The diagnostics text with the session's secrets and identifiers masked; `pixelRatio` is
  // the page's device pixel ratio (the display's scale).
  std::string GetDiagnostics(double pixelRatio);
  // Writes the diagnostics text to a file in the storage directory and returns its path.
  errors::Result<std::string> SaveDiagnostics(double pixelRatio);
  // The last game run when it ended unexpectedly and the notice about it was not dismissed.
  std::optional<nlohmann::json> GetLastGameCrash();
  errors::Result<void> DismissGameCrash();
  // The command that starts the game through its watcher (see launch::Request::Watcher); set
  // once by main before the window opens.
  void SetGameWatcher(std::vector<std::string> command);

  // Tests only: the sign-in attempts' options (time-out, OAuth endpoints).
  void SetLoopbackOptionsForTest(oauth::LoopbackOptions opts);

 private:
  errors::Result<void> Init();
  // Removes the kept downloads that no pending update of `upd` continues.
  void dropUnwantedDownloads(updater::Updater& upd);
  // Applies the stored speed limit (settings_commands.cpp).
  void loadDownloadLimit();
  // Stores the mode; only the caller that changed it logs, re-checks the channel, tells the
  // interface and raises `notification`.
  void setNetMode(std::string_view mode, std::optional<update::Notification> notification = std::nullopt);
  shell::Context Shell() EXCLUDES(ctxMu_);

  // Accounts, sign-in, profiles and channels.
  errors::Result<void> initAuth();
  void initUser() EXCLUDES(refresherMu_);
  void stopRefresher() EXCLUDES(refresherMu_);
  errors::Result<void> softRefresh();
  void selectDefaultProfile();
  std::vector<std::string> getEntitledChannels();
  std::vector<std::string> getOfflineChannels();
  bool canRestoreSelectedChannel(const std::string& channel);
  bool shouldResetChannelPrefToRelease();
  std::optional<int64_t> getInstalledGameReleaseBuild();
  void launchPackage(const std::string& identifier);
  // The current session's tokens and identifiers, for masking.
  std::vector<std::string> sessionSecrets();
  // Changes the signed-in account's preferences and saves it with `cause`.
  errors::Result<void> updatePreference(const std::string& cause, const std::function<void(account::Account&)>& fn);

  locking::Mutex ctxMu_;
  shell::Context ctx_ GUARDED_BY(ctxMu_);
  ctx::Channel<bool> ready_{1};
  // Notifications wait here until the page-ready handshake has sent its first "reload". The
  // handshake's task delivers them after that reload and may still be at it when an App is
  // destroyed, so it holds the gate by its own reference. `mu` also keeps every later
  // notification behind the held ones.
  struct PageGate {
    locking::Mutex mu;
    bool ready GUARDED_BY(mu) = false;
    std::vector<nlohmann::json> held GUARDED_BY(mu);
  };
  std::shared_ptr<PageGate> page_ = std::make_shared<PageGate>();
  AppListen listen_;

  std::atomic<std::shared_ptr<auth::Controller>> auth_;
  // The hourly soft refresh while a user is signed in.
  locking::Mutex refresherMu_;
  std::unique_ptr<throttle::Refresher> refresher_ GUARDED_BY(refresherMu_);
  // One account refresh at a time.
  locking::Mutex refreshMu_;
  // The selected channel with its state and updater.
  ChannelSelection channels_{listen_};

  // The running update request: apply, validation, uninstall or repair.
  UpdateGuard updates_;
  std::vector<std::string> gameWatcher_;
  // Last, so destroyed first: its destructor closes an open attempt and waits for the attempt's
  // task, which calls back into the members above.
  signin::Flow signin_;
};

}  // namespace app
