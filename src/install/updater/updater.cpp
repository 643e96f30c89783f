/*
 * Runs the packages through two steps: CheckForUpdates stores what each one offers in its record,
 * and ApplyUpdates later works through those records. The records are the only state passed
 * between the steps, and `mu_` guards them.
 */
#include "install/updater/updater.h"

#include <mutex>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "install/appstate/appstate.h"

namespace updater {

Updater::Updater(const update::Listen& listen, std::vector<Package> packages)
    : listen_(listen), packages_(std::move(packages)) {}

// The caller must hold `mu_` for writing.
void Updater::resetPendingUpdatesLocked() {
  for (auto& p : packages_) p.PendingUpdate.reset();
}

errors::Result<int> Updater::CheckForUpdates(const std::shared_ptr<appstate::State>& state, auth::Controller* auth) {
  std::unique_lock lk(mu_);
  // Clears the earlier results first, so a check that fails halfway leaves no stale update behind.
  resetPendingUpdatesLocked();
  const std::string channel = state ? state->Channel() : std::string();
  int count = 0;
  for (auto& p : packages_) {
    logging::Debug("checking for update", {{"package", p.Identifier}, {"channel", channel}});
    auto pending = p.Package->CheckForUpdate(state, auth);
    if (!pending) {
      logging::Error("error checking for update", {{"package", p.Identifier}, {"error", pending.error()}});
      return errors::Fail(errors::Errorf("error checking for %q update: %w", p.Identifier, pending.error()));
    }
    // A null pointer without an error means the package is up to date.
    if (*pending) {
      logging::Info("update available", {{"package", p.Identifier}});
      p.PendingUpdate = std::move(*pending);
      count++;
    }
  }
  return count;
}

std::vector<std::shared_ptr<update::Interface>> Updater::PendingUpdates() const {
  std::shared_lock lk(mu_);
  // Shared pointers, so the updates returned stay alive even if a later check clears the records.
  std::vector<std::shared_ptr<update::Interface>> out;
  for (const auto& p : packages_)
    if (p.PendingUpdate) out.push_back(p.PendingUpdate);
  return out;
}

errors::Result<void> Updater::ApplyUpdates(const ctx::Context& c) {
  // Held while Apply reports to the listener too. std::shared_mutex is not recursive, so nothing
  // called from here may call back into this object on the same thread.
  std::unique_lock lk(mu_);
  for (auto& p : packages_) {
    if (!p.PendingUpdate) continue;
    logging::Info("applying update", {{"package", p.Identifier}});
    if (auto applied = p.PendingUpdate->Apply(listen_, c); !applied) {
      return errors::Fail(errors::Errorf("error applying update to %q: %w", p.Identifier, applied.error()));
    }
    // Catches a cancel that Apply did not report, before the next package starts; after the last
    // package it still turns the run into an error. The records then stay pending, including those
    // already applied.
    if (c.Done()) {
      return errors::Fail(
          errors::Errorf("update process cancelled for %q: %w", p.Identifier, update::ErrUpdateCanceled()));
    }
  }
  resetPendingUpdatesLocked();
  return {};
}

}  // namespace updater
