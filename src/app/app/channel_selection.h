// The selected channel: its application state and the updater of its packages, replaced
// together so that readers see the old selection or the new one, never a mix.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/locking/locking.h"
#include "install/appstate/appstate.h"
#include "install/update/update.h"
#include "install/updater/updater.h"

namespace app {

class ChannelSelection {
 public:
  // `listen` receives the updaters' progress and outlives the selection.
  explicit ChannelSelection(const update::Listen& listen) : listen_(listen) {}
  ChannelSelection(const ChannelSelection&) = delete;
  ChannelSelection& operator=(const ChannelSelection&) = delete;

  struct Selected {
    std::shared_ptr<appstate::State> env;  // null without a channel
    std::shared_ptr<updater::Updater> updater;
  };
  Selected Current() const EXCLUDES(mu_);
  std::shared_ptr<appstate::State> Env() const EXCLUDES(mu_);
  std::shared_ptr<updater::Updater> Updater() const EXCLUDES(mu_);
  // The selected channel's name, or "" when none.
  std::string Channel() const EXCLUDES(mu_);

  // Selects `channel` (none: no channel) with its state read again from disk and a fresh
  // updater of the game and its runtime. An invalid name is refused and changes nothing.
  // `changed` runs when the name differs from the one selected before, still inside the same
  // step: two selections never interleave.
  void Select(std::optional<std::string> channel, const std::function<void()>& changed) EXCLUDES(selectMu_, mu_);
  // Replaces only the updater, keeping the channel's state (the launcher's own update).
  void SetUpdater(std::shared_ptr<updater::Updater> upd) EXCLUDES(mu_);

 private:
  std::shared_ptr<appstate::State> load(const std::string& channel) const;

  const update::Listen& listen_;
  // Held for a whole Select, before mu_.
  locking::Mutex selectMu_;
  mutable locking::Mutex mu_;
  std::shared_ptr<appstate::State> env_ GUARDED_BY(mu_);
  std::shared_ptr<updater::Updater> updater_ GUARDED_BY(mu_);
};

}  // namespace app
