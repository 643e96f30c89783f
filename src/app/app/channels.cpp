// Profiles and channels: which profile is selected, which channels the user may pick, and the
// selection of one (ChannelSelection holds it).
#include <algorithm>

#include "app/app/app.h"
#include "base/errors/format.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "net/net/mode.h"

namespace app {
namespace {

// Works out which channels the current profile may use and keeps the selection within them. The
// profile's entitlements, added to the two built-in channels, give the full list; offline it
// shrinks to the channels whose state on disk is ready for offline play. Account data is read
// through GetAccount and changed in Update callbacks. A change of profile runs the channel check
// against the new entitlements, then saves the account and emits the event, in that order.
const std::vector<std::string> kDefaultChannels = {"release", "pre-release"};
constexpr std::string_view kChannelEntitlement = "patchline.";

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::shared_ptr<appstate::State> App::Env() const { return channels_.Env(); }

std::vector<account::Profile> App::GetUserProfiles() {
  auto c = Auth();
  auto acct = c ? c->GetAccount() : std::nullopt;
  return acct ? acct->Profiles : std::vector<account::Profile>{};
}

std::optional<account::Profile> App::GetUserProfile() {
  auto c = Auth();
  auto acct = c ? c->GetAccount() : std::nullopt;
  return acct ? acct->GetCurrentProfile() : std::nullopt;
}

// Starts from the defaults, so release and pre-release are offered even with nobody signed in or
// no current profile. Entitlements are appended in the profile's order and not checked for
// duplicates.
std::vector<std::string> App::getEntitledChannels() {
  std::vector<std::string> out = kDefaultChannels;
  auto profile = GetUserProfile();
  if (!profile) return out;
  for (const auto& e : profile->Entitlements) {
    if (!e.starts_with(kChannelEntitlement)) continue;
    // The prefix is 10 characters, so "patchline.beta" gives "beta". The bare prefix gives an
    // empty name, which goes to the check below like the others.
    std::string channel = e.substr(kChannelEntitlement.size());
    // Channel names become directory names and URL path segments; an entitlement must not
    // be able to point outside the storage directory.
    if (!appstate::ValidChannelName(channel)) {
      logging::Warn("ignoring invalid channel entitlement", {{"entitlement", e}});
      continue;
    }
    out.push_back(std::move(channel));
  }
  return out;
}

std::vector<std::string> App::getOfflineChannels() {
  std::vector<std::string> out;
  for (const auto& channel : getEntitledChannels()) {
    auto state = appstate::Load(channel);
    if (!state) {
      // A channel with no state on disk is an ordinary case and is skipped silently. Other load
      // errors are reported, but drop just this channel so that the rest can still be offered.
      if (io::IsNotExist(state.error())) continue;
      report::Capture(state.error());
      logging::Error("failed to load channel for offline status", {{"channel", channel}, {"error", state.error()}});
      continue;
    }
    if (state->OfflineReady()) out.push_back(channel);
  }
  return out;
}

std::vector<std::string> App::GetUserChannels() {
  return net::Current() == net::kOffline ? getOfflineChannels() : getEntitledChannels();
}

std::string App::GetChannel() { return channels_.Channel(); }

// The account is written in the callback handed to Select, so Select decides when that happens. An
// Update that returns false, which SetUserProfile takes to mean nobody is logged in, skips the
// save. Passing nullopt clears the stored selection.
void App::SetChannel(std::optional<std::string> channel) {
  channels_.Select(channel, [&] {
    auto c = Auth();
    if (c && c->Update([&](account::Account& a) { a.SelectedChannel = channel; })) c->SaveAccount("channel_set");
  });
}

// Keeps `current` if it is still on offer, else falls back to release, pre-release, the first
// option and at last no channel. Online, release is always in the list, so the later fallbacks
// matter offline: with just "beta" ready and "release" current, "beta" is selected.
void App::EnsureValidChannel(std::optional<std::string> current) {
  auto options = GetUserChannels();
  logging::Debug("validating current channel access", {{"current", current}, {"options", options}});
  if (current && Contains(options, *current)) return;
  for (const auto& d : kDefaultChannels) {
    if (Contains(options, d)) return SetChannel(d);
  }
  if (!options.empty()) return SetChannel(options.front());
  SetChannel(std::nullopt);
}

// Not a pure query: when the preference is outdated it also notifies the user that the channel was
// reset. The selection itself is left for the caller to change.
bool App::canRestoreSelectedChannel(const std::string& channel) {
  if (!Contains(GetUserChannels(), channel)) return false;
  if (!shouldResetChannelPrefToRelease()) return true;
  logging::Debug("channel preference is outdated", {{"channel", channel}});
  listen_.Notify(update::Notification{.Message = {.ID = "settings.channel_reset"}});
  return false;
}

// True when another channel is selected while the installed release build is missing or differs
// from the newest one. With "beta" selected and newest release build 12, an installed build 10 or
// none gives true, and 12 gives false.
bool App::shouldResetChannelPrefToRelease() {
  auto c = Auth();
  auto acct = c ? c->GetAccount() : std::nullopt;
  if (!acct || !acct->SelectedChannel || *acct->SelectedChannel == "release") return false;
  auto release = acct->Patchlines.find("release");
  // A newest build of 0 counts as no release build on offer, so there is nothing to reset to.
  if (release == acct->Patchlines.end() || release->second.Newest == 0) return false;
  auto installed = getInstalledGameReleaseBuild();
  if (!installed) return true;
  if (*installed == release->second.Newest) return false;
  logging::Debug("resetting channel preference to release", {{"installed_release_build", std::to_string(*installed)},
                                                             {"available_release_build", release->second.Newest}});
  return true;
}

// A state that fails to load and a state without the game both give nullopt, which
// shouldResetChannelPrefToRelease treats as not installed.
std::optional<int64_t> App::getInstalledGameReleaseBuild() {
  auto state = appstate::Load("release");
  if (!state) return std::nullopt;
  auto game = state->GetDependency("game");
  if (!game) return std::nullopt;
  return game->Build;
}

void App::selectDefaultProfile() {
  auto c = Auth();
  auto acct = c ? c->GetAccount() : std::nullopt;
  if (!acct) return;
  if (acct->SelectedProfile) {
    std::optional<errors::Error> failed;
    c->Update([&](account::Account& a) {
      // Checked again because the account may have changed since it was read above.
      if (!a.SelectedProfile) return;
      if (auto r = a.SetCurrentProfile(*a.SelectedProfile); !r) {
        failed = r.error();
        // Dropping a selection that can't be applied lets the code below choose the first profile
        // instead.
        a.SelectedProfile.reset();
      }
    });
    if (failed) report::Capture(*failed);
  }
  // Read again: the earlier value predates the Update and could still hold the dropped selection.
  acct = c->GetAccount();
  if (!acct || acct->SelectedProfile || acct->Profiles.empty()) return;
  std::string uuid = acct->Profiles.front().UUID;
  logging::Debug("selecting default profile", {{"profile", uuid}});
  (void)SetUserProfile(uuid);
}

errors::Result<void> App::SetUserProfile(std::string uuid) {
  auto c = Auth();
  auto acct = c ? c->GetAccount() : std::nullopt;
  if (!acct) return errors::Fail(errors::New("no user logged in"));
  auto current = acct->GetCurrentProfile();
  logging::Info("requested set user profile",
                {{"uuid", uuid}, {"current", current ? std::optional(current->UUID) : std::nullopt}});
  // Choosing the current profile again succeeds without a save, a channel check or an event.
  if (current && current->UUID == uuid) return {};
  std::optional<errors::Error> failed;
  std::vector<account::Profile> profiles;
  if (!c->Update([&](account::Account& a) {
        profiles = a.Profiles;
        if (auto r = a.SetCurrentProfile(uuid); !r) failed = r.error();
      }))
    return errors::Fail(errors::New("no user logged in"));
  if (failed) {
    report::Capture(*failed);
    nlohmann::json list = profiles;
    logging::Error("error setting user profile", {{"error", *failed}, {"uuid", uuid}, {"profiles", list}});
    return errors::Fail(*failed);
  }
  // Must follow the Update, since the allowed channels come from the profile that is current by
  // now. An empty channel name means none is selected and is passed as nullopt.
  EnsureValidChannel(GetChannel().empty() ? std::nullopt : std::optional(GetChannel()));
  c->SaveAccount("set_user_profile");
  Emit("profile_changed");
  return {};
}

}  // namespace app
