// The network mode: the interface's connectivity checks and the one place the mode changes.
#include <chrono>

#include "app/app/app.h"
#include "base/logging/log.h"
#include "net/net/connectivity.h"
#include "net/net/mode.h"

namespace app {
namespace {

update::Notification NowOffline() {
  return update::Notification{
      .Message = {.ID = "offline.now_offline"}, .Type = "error", .Duration = std::chrono::seconds(15)};
}

update::Notification NowOnline() {
  return update::Notification{.Message = {.ID = "offline.now_online"}, .Type = "success"};
}

}  // namespace

void App::setNetMode(std::string_view mode, std::optional<update::Notification> notification) {
  // The swap lets exactly one of several concurrent callers see the change.
  if (net::SetMode(mode) == mode) return;
  logging::Info("setting network mode", {{"mode", mode}});
  // Offline, only channels installed for offline use remain on offer.
  std::string channel = GetChannel();
  EnsureValidChannel(channel.empty() ? std::nullopt : std::optional(channel));
  Emit("setNetworkMode", std::string(mode));
  if (notification) listen_.Notify(*notification);
}

bool App::CheckNetworkMode(bool force, std::string cause) {
  logging::Info("checking network mode", {{"can_go_online", force}, {"cause", cause}});
  net::Status status = net::CheckConnectivity();
  if (status == net::kStatusOnline) {
    logging::Info("network connectivity detected", {{"status", status}, {"can_go_online", force}});
    // An offline launcher goes back online only when the caller allows it.
    if (force) {
      bool wasOffline = net::Current() == net::kOffline;
      setNetMode(net::kOnline, wasOffline ? std::optional(NowOnline()) : std::nullopt);
    }
  } else {
    logging::Warn("no network connectivity detected", {{"status", status}});
    setNetMode(net::kOffline, NowOffline());
  }
  return net::Current() == net::kOffline;
}

}  // namespace app
