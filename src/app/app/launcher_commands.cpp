// The launcher's own update, checked before anything else at start-up.
#include <chrono>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "install/pkg/pkg.h"

namespace app {

bool App::CheckForFreestandingLauncherUpdate() {
  logging::Debug("checking for freestanding launcher update");
  auto launcher = std::make_shared<pkg::Launcher>();
  auto pending = launcher->CheckForUpdate(nullptr, nullptr);
  if (!pending) {
    logging::Error("failed to check for freestanding launcher update", {{"error", pending.error()}});
    listen_.Notify(update::Notification{
        .Message = {"launcher_update.check_failed"}, .Type = "error", .Duration = std::chrono::seconds(15)});
    return false;
  }
  if (!*pending) return false;
  // Until a channel is selected again, checks and applies concern only the launcher.
  auto upd =
      std::make_shared<updater::Updater>(listen_, std::vector<updater::Package>{{"launcher", launcher, *pending}});
  // Not beneath a running request: an uninstall or repair would select the channel again
  // when it ends and drop the launcher's update unseen.
  const bool installed = updates_.IfIdle([&] { channels_.SetUpdater(std::move(upd)); });
  if (!installed) logging::Warn("update already in progress, ignoring launcher update");
  return installed;
}

}  // namespace app
