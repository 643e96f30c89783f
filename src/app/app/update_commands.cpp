// Update commands: check, list, apply, pause and cancel the channel's updates.
#include <set>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "install/pkg/pkg.h"
#include "net/download/download.h"
#include "net/net/mode.h"

namespace app {

std::shared_ptr<updater::Updater> App::Updater() const { return channels_.Updater(); }

bool App::IsUpdating() { return updates_.Running(); }

void App::CancelUpdates() {
  updates_.Cancel();
  // Cancel gives up the download: what a pause or an earlier run kept goes too.
  (void)updates_.IfIdle([] { download::Clean([](const download::KeptPart&) { return false; }); });
}

nlohmann::json App::PauseUpdates() {
  // The apply ends as a close of the window ends it: its downloads stay for the next apply.
  updates_.Cancel();
  return GetKeptDownload();
}

nlohmann::json App::GetKeptDownload() {
  auto parts = download::KeptParts();
  if (parts.empty()) return nullptr;
  int64_t received = 0, total = 0;
  for (const auto& p : parts) {
    received += p.received;
    total += p.total > 0 ? p.total : p.received;
  }
  return {{"received", received}, {"total", total}};
}

void App::InvalidateVersionManifests() { pkg::InvalidateVersionManifests(); }

errors::Result<int> App::CheckForUpdates(bool force) {
  auto [env, upd] = channels_.Current();
  if (!env || !upd) {
    logging::Warn("cannot check for updates: no update environment configured");
    return 0;
  }
  if (force) {
    if (CheckNetworkMode(true, "CheckForUpdates")) return 0;
    pkg::InvalidateVersionManifests();
    // Both only freshen what the check reads; their failures are handled where they happen.
    (void)RefreshUser(true, "check_for_updates");
    (void)RefreshNewsFeed();
  }
  auto count = upd->CheckForUpdates(env, Auth().get());
  if (!count) {
    report::Capture(count.error());
    logging::Error("error checking for updates", {{"error", count.error()}});
    return errors::Fail(count.error());
  }
  logging::Info("update check complete", {{"updates_found", *count}, {"force", force}, {"channel", env->Channel()}});
  dropUnwantedDownloads(*upd);
  return *count;
}

void App::dropUnwantedDownloads(updater::Updater& upd) {
  std::set<std::string> wanted;
  for (const auto& u : upd.PendingUpdates())
    for (auto& url : u->KeptURLs()) wanted.insert(std::move(url));
  // Not while an update runs: its downloads may be of a plan this check has just replaced.
  (void)updates_.IfIdle([&] { download::Clean([&](const download::KeptPart& p) { return wanted.contains(p.url); }); });
}

std::optional<update::List> App::PendingUpdates() {
  auto upd = Updater();
  if (!upd) {
    logging::Warn("attempted to get pending updates before updater was initialized");
    return std::nullopt;
  }
  if (net::Current() == net::kOffline) return std::nullopt;
  return update::Summarize(upd->PendingUpdates());
}

errors::Result<void> App::ApplyUpdates() {
  auto request = updates_.TryStart();
  if (!request) {
    logging::Warn("update already in progress, ignoring new update request");
    return {};
  }
  auto [env, upd] = channels_.Current();
  if (!upd) {
    logging::Warn("attempted to apply updates before updater was initialized");
    return errors::Fail(errors::New("updater not initialized"));
  }
  auto applied = upd->ApplyUpdates(request->Context());
  listen_.Event(update::Event{});
  if (applied) {
    if (env && !env->OfflineReady()) {
      env->SetOfflineReady(true);
      env->Save("apply_updates");
    }
    request->Done();
    return {};
  }
  const bool canceled = errors::Is(applied.error(), update::ErrUpdateCanceled());
  if (canceled) {
    logging::Warn("updates cancelled", {{"error", applied.error()}});
  } else {
    report::Capture(applied.error());
    logging::Error("error applying updates", {{"error", applied.error()}});
  }
  if (env && env->OfflineReady()) {
    env->SetOfflineReady(false);
    env->Save("apply_updates");
  }
  request->Done();
  if (canceled) return {};
  // A full disk reads as such, without the chain of what was being done when it filled.
  if (const auto* room = errors::As<pkg::NoRoom>(applied.error())) return errors::Fail(errors::New(room->text));
  return errors::Fail(applied.error());
}

}  // namespace app
