// The update coordinator: asks each package in a fixed order whether it is out of date and
// applies the pending updates one after the other.
//
// Locking. `mu_` is held for writing for the whole of a check or an apply, so a check that
// comes during an apply (or the other way round) waits for it to end; PendingUpdates takes it
// for reading, so a listing also waits.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "install/update/update.h"

namespace updater {

struct Package {
  std::string Identifier;  // "jre", "game" or "launcher"
  std::shared_ptr<update::Package> Package;
  std::shared_ptr<update::Interface> PendingUpdate;
};

class Updater {
 public:
  // `listen` outlives the updater.
  Updater(const update::Listen& listen, std::vector<Package> packages);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Checks every package in order; the count of pending updates found. The first failure
  // ends the check: records checked before it keep what they found, later ones stay clear.
  errors::Result<int> CheckForUpdates(const std::shared_ptr<appstate::State>& state, auth::Controller* auth);
  std::vector<std::shared_ptr<update::Interface>> PendingUpdates() const;
  // Applies the pending updates in order; all are cleared only when every one succeeded.
  errors::Result<void> ApplyUpdates(const ctx::Context& c);

 private:
  void resetPendingUpdatesLocked();

  const update::Listen& listen_;
  std::vector<Package> packages_;
  mutable std::shared_mutex mu_;
};

}  // namespace updater
