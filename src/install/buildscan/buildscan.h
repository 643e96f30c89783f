// The installed game builds of every channel (the current build and the last known good
// one), as listed in the settings, and uninstalling one of them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "install/appstate/appstate.h"
#include "install/update/update.h"

namespace buildscan {

struct GameInstall {
  std::string Channel;
  std::string Package;  // "game" (current build) or "lkg" (last known good build)
  std::string Version;
  std::string InstallDir;
  bool CanValidateFiles = false;  // a signature is recorded for the version

  // Deletes the build's directory with progress events, drops its record and signature and
  // saves `state` (the state of the record's channel). When the channel then holds no game
  // build, its whole directory goes, state file and Java runtime included. The directory
  // must lie inside the channel's directory: the record comes from the page.
  [[nodiscard]] errors::Result<void> Uninstall(const update::Listen& listen, appstate::State& state) const;

  bool operator==(const GameInstall&) const = default;
};
void to_json(nlohmann::json& j, const GameInstall& g);
void from_json(const nlohmann::json& j, GameInstall& g);

// Answers whether a channel (by name) is to be listed.
using Filter = std::function<bool(const std::string& channel)>;

// Every "game" and "lkg" build recorded in the channel directories under the install root,
// channels in lexical order. Channels without a state file, or whose state cannot be read,
// are skipped; so are channels the filter refuses (with a warning).
std::vector<GameInstall> ScanInstalledGames(const Filter& filter = {});

}  // namespace buildscan
