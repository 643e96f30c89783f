// Installed builds: listing them with their sizes, uninstalling one and validating one. Each
// works on the state of the build's own channel, which need not be the selected one.
#include <map>

#include "app/app/app.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "install/appstate/appstate.h"
#include "install/buildscan/buildscan.h"
#include "install/repair/repair.h"

namespace app {

// Lists, measures, removes and checks installed builds. Listing is limited to channels the current
// profile is entitled to, whatever the network mode. Uninstalling and validating first claim the
// request slot of updates_, so they are refused while another request holds it, and then load the
// state of the build's own channel. Uninstalling ends by selecting the current channel again,
// while validation reports its progress through listen_.
std::vector<buildscan::GameInstall> App::GetInstalledGames() {
  logging::Debug("scanning for installed games");
  const auto entitled = getEntitledChannels();
  auto installed = buildscan::ScanInstalledGames([&](const std::string& channel) {
    return std::find(entitled.begin(), entitled.end(), channel) != entitled.end();
  });
  logging::Debug("found installed games", {{"installed", static_cast<int64_t>(installed.size())}});
  return installed;
}

// Sizes are keyed by directory, so two installs that share one InstallDir give a single entry.
std::map<std::string, int64_t> App::GetInstalledGameDirSizes(std::vector<buildscan::GameInstall> installs) {
  std::map<std::string, int64_t> sizes;
  for (const auto& install : installs) sizes[install.InstallDir] = io::DirSize(install.InstallDir);
  return sizes;
}

errors::Result<void> App::UninstallGame(buildscan::GameInstall install) {
  // Taken before anything is removed, to be selected again at the end.
  const std::string current = GetChannel();
  logging::Info("uninstalling game", {{"install", nlohmann::json(install)},
                                      {"current_channel", current.empty() ? std::optional<std::string>() : current}});
  auto request = updates_.TryStart();
  if (!request) {
    logging::Warn("update already in progress, ignoring uninstall request");
    return errors::Fail(ErrUpdateRunning());
  }
  auto state = appstate::Load(install.Channel);
  if (!state) {
    report::Capture(state.error());
    logging::Error("error loading environment for game uninstall",
                   {{"error", state.error()}, {"install", nlohmann::json(install)}});
    return errors::Fail(state.error());
  }
  // A failure is kept and returned at the end rather than at once, because files may already be
  // gone and the channel must be selected again either way.
  auto uninstalled = install.Uninstall(listen_, *state);
  if (!uninstalled) {
    report::Capture(uninstalled.error());
    logging::Error("error uninstalling channel", {{"error", uninstalled.error()}, {"channel", install.Channel}});
  }
  // The selected channel's state and updater are read again from disk: the uninstall may
  // have changed or removed that channel's files.
  SetChannel(current.empty() ? std::nullopt : std::optional<std::string>(current));
  // The slot is released after the channel has been selected again, so that another request can't
  // claim it in between.
  request->Done();
  return uninstalled;
}

// True means the files are valid. False means there is no verdict, because the request was refused
// or cancelled; failed validation comes back as an error.
errors::Result<bool> App::ValidateGameFiles(buildscan::GameInstall install) {
  // Before the first event: a refused validation must not take over the running request's
  // progress view.
  auto request = updates_.TryStart();
  if (!request) {
    logging::Warn("update already in progress, ignoring validation request");
    return false;
  }
  auto state = appstate::Load(install.Channel);
  if (!state) {
    report::Capture(state.error());
    logging::Error("error loading environment for game validation",
                   {{"error", state.error()}, {"install", nlohmann::json(install)}});
    return errors::Fail(state.error());
  }
  auto progress = repair::Reporter(listen_, update::EventInfo{.Message = {.ID = "validating_game_files"}});
  listen_.Event(
      update::Event{.Message = {.ID = "validating_game_files"}, .CancelInfo = update::CancellingValidation()});

  // Dependencies are checked first, and a failure there ends the validation before the game files
  // are looked at.
  if (auto deps = repair::ValidateDependencies(*state); !deps) {
    logging::Error("error validating dependencies", {{"error", deps.error()}});
    return errors::Fail(deps.error());
  }
  // Takes the request's context, through which a cancel can reach the running check.
  auto valid = repair::ValidateGameFiles(request->Context(), install.Package, install.Version, *state, progress);
  // Called before the result is examined, so success, cancellation and failure all release the
  // slot.
  request->Done();
  if (valid) return true;
  // The user's own cancel is not a failure, so it is logged at debug level and returned as false.
  if (errors::Is(valid.error(), update::ErrUpdateCanceled())) {
    logging::Debug("game file validation cancelled");
    return false;
  }
  logging::Error("error validating game files", {{"error", valid.error()}});
  return errors::Fail(valid.error());
}

}  // namespace app
