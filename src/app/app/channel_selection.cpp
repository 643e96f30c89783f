/*
 * Holds the selected channel's state and updater as one pair behind a short lock, while a second,
 * outer lock puts whole selections in sequence. A selection validates the name, reads the state
 * from disk, builds an updater, swaps both pointers and then notifies the caller. Readers get
 * shared pointers, so a replaced state or updater lives on until its last user lets go.
 */
#include "app/app/channel_selection.h"

#include "base/io/files.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "install/pkg/pkg.h"

namespace app {

// Use this when both are needed: separate Env() and Updater() calls could fall on either side of a
// Select.
ChannelSelection::Selected ChannelSelection::Current() const {
  locking::MutexLock lk(mu_);
  return {env_, updater_};
}

std::shared_ptr<appstate::State> ChannelSelection::Env() const {
  locking::MutexLock lk(mu_);
  return env_;
}

std::shared_ptr<updater::Updater> ChannelSelection::Updater() const {
  locking::MutexLock lk(mu_);
  return updater_;
}

std::string ChannelSelection::Channel() const {
  auto env = Env();
  return env ? env->Channel() : std::string();
}

// Never returns null: a missing state gives a fresh one quietly, any other load error is reported
// first.
std::shared_ptr<appstate::State> ChannelSelection::load(const std::string& channel) const {
  auto loaded = appstate::Load(channel);
  if (loaded) return std::make_shared<appstate::State>(std::move(*loaded));
  if (!io::IsNotExist(loaded.error())) {
    report::Capture(loaded.error());
    logging::Error("failed to load channel", {{"channel", channel}, {"error", loaded.error()}});
  }
  return std::make_shared<appstate::State>(appstate::State::Fresh(channel));
}

void ChannelSelection::Select(std::optional<std::string> channel, const std::function<void()>& changed) {
  locking::MutexLock one(selectMu_);
  auto current = Env();
  std::optional<std::string> cur = current ? std::optional(current->Channel()) : std::nullopt;
  logging::Info("setting channel", {{"channel", channel}, {"current", cur}});
  if (channel && !appstate::ValidChannelName(*channel)) {
    // Never used as a path: refused like a channel the user may not pick.
    logging::Error("refusing invalid channel name", {{"channel", *channel}});
    return;
  }
  // Loaded before mu_ is taken, so readers are not held up by the disk.
  std::shared_ptr<appstate::State> env = channel ? load(*channel) : nullptr;
  std::shared_ptr<updater::Updater> upd;
  if (channel) {
    upd = std::make_shared<updater::Updater>(
        listen_, std::vector<updater::Package>{{"jre", std::make_shared<pkg::Java>(), nullptr},
                                               {"game", std::make_shared<pkg::Game>(), nullptr}});
  }
  {
    locking::MutexLock lk(mu_);
    env_ = env;
    updater_ = upd;
  }
  // Runs without mu_, so the callback may read the new selection, but selectMu_ is still held and
  // it must not call Select.
  if (channel != cur && changed) changed();
}

void ChannelSelection::SetUpdater(std::shared_ptr<updater::Updater> upd) {
  locking::MutexLock lk(mu_);
  updater_ = std::move(upd);
}

}  // namespace app
