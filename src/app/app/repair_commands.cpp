// Repairing an installed build: the build is installed again from the channel's full
// installation, as the running update request, on the state of the build's own channel.
#include "app/app/app.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "install/appstate/appstate.h"
#include "install/pkg/game_repair.h"

namespace app {

errors::Result<bool> App::RepairGameFiles(buildscan::GameInstall install) {
  const std::string current = GetChannel();
  logging::Info("repairing game files", {{"install", nlohmann::json(install)}});
  auto request = updates_.TryStart();
  if (!request) {
    logging::Warn("update already in progress, ignoring repair request");
    return false;
  }
  auto loaded = appstate::Load(install.Channel);
  if (!loaded) {
    report::Capture(loaded.error());
    logging::Error("error loading environment for game repair",
                   {{"error", loaded.error()}, {"install", nlohmann::json(install)}});
    return errors::Fail(loaded.error());
  }
  auto state = std::make_shared<appstate::State>(std::move(*loaded));
  auto controller = Auth();
  auto client = controller ? controller->GetClient() : nullptr;
  if (!client) return errors::Fail(errors::New("no authenticated account available"));

  errors::Result<void> repaired = [&]() -> errors::Result<void> {
    ASSIGN_OR_RETURN(auto repair, pkg::NewGameRepair(state, install.Package, install.Version, client));
    return repair->Apply(listen_, request->Context());
  }();
  listen_.Event(update::Event{});
  // The selected channel's state and updater are read again from disk: the repair saved the
  // records of that channel's build.
  if (install.Channel == current) SetChannel(current);
  request->Done();
  if (repaired) return true;
  if (errors::Is(repaired.error(), update::ErrUpdateCanceled())) {
    logging::Warn("game repair cancelled", {{"error", repaired.error()}});
    return false;
  }
  report::Capture(repaired.error());
  logging::Error("error repairing game files", {{"error", repaired.error()}});
  if (const auto* room = errors::As<pkg::NoRoom>(repaired.error())) return errors::Fail(errors::New(room->text));
  return errors::Fail(repaired.error());
}

}  // namespace app
