/*
 * Lists the game builds recorded per channel and deletes one on request. A scan walks the channel
 * directories under the install root, loads the state of each accepted channel and turns its
 * "game" and "lkg" entries into GameInstall values, which have a JSON form for the way to the page
 * and back. Because of that round trip Uninstall checks the value against the given state before
 * it deletes, and it changes the record only after the delete has succeeded.
 */
#include "install/buildscan/buildscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/errors/format.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "install/helper/helper.h"
#include "install/rm/rm.h"
#include "system/orlith/orlith.h"

namespace buildscan {

namespace {

// Also the order of a channel's builds in the scan result.
constexpr const char* kIdentifiers[] = {"game", "lkg"};

// The names of the directories directly under `root` (links are not directories), sorted;
// none when it cannot be listed.
std::vector<std::string> channelDirs(const std::string& root) {
  std::vector<std::string> names;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Looked up relative to the open directory; an entry that has vanished meanwhile fails the
    // call and is left out.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the list the same from one scan to the next.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void to_json(nlohmann::json& j, const GameInstall& g) {
  j = nlohmann::json{{"channel", g.Channel},
                     {"package", g.Package},
                     {"version", g.Version},
                     {"installDir", g.InstallDir},
                     {"canValidateFiles", g.CanValidateFiles}};
}

void from_json(const nlohmann::json& j, GameInstall& g) {
  // Reset first, so a missing key or one of the wrong type leaves the default instead of an old
  // value.
  g = GameInstall{};
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("channel", g.Channel);
  str("package", g.Package);
  str("version", g.Version);
  str("installDir", g.InstallDir);
  if (auto it = j.find("canValidateFiles"); it != j.end() && it->is_boolean()) g.CanValidateFiles = it->get<bool>();
}

std::vector<GameInstall> ScanInstalledGames(const Filter& filter) {
  std::vector<GameInstall> installs;
  for (const auto& name : channelDirs(orlith::InstallRoot())) {
    const std::string path = orlith::InstallRoot() + "/" + name;
    // An empty filter accepts every channel.
    if (filter && !filter(name)) {
      logging::Warn("skipping unrecognized channel directory", {{"path", path}, {"channel", name}});
      continue;
    }
    auto state = appstate::Load(name);
    if (!state) {
      // A directory without a state file is skipped silently; other failures are logged, and the
      // scan goes on.
      if (!io::IsNotExist(state.error())) {
        logging::Warn("error loading app state for game install", {{"path", path}, {"error", state.error()}});
      }
      continue;
    }
    for (const char* id : kIdentifiers) {
      // At most one build per identifier, so a channel adds no more than two entries.
      auto dep = state->GetDependency(id);
      if (!dep) continue;
      GameInstall install{.Channel = name, .Package = id, .Version = dep->Version, .InstallDir = dep->Directory};
      // The signature is looked up under the same version string as the build it covers.
      if (auto sig = state->FindDependency("sig", dep->Version)) {
        logging::Debug("found signature for game install", {{"version", dep->Version}, {"sig_file", sig->File()}});
        install.CanValidateFiles = true;
      }
      logging::Info("found game install", {{"install", nlohmann::json(install)}});
      installs.push_back(std::move(install));
    }
  }
  return installs;
}

errors::Result<void> GameInstall::Uninstall(const update::Listen& listen, appstate::State& state) const {
  logging::Info("uninstalling game install", {{"install", nlohmann::json(*this)}, {"dir", InstallDir}});
  auto progress = rm::Reporter(
      listen, update::EventInfo{.Message = {.ID = "uninstalling_game_version", .Params = {{"version", Version}}}});
  listen.Event(update::Event{.Message = {.ID = "uninstalling_game_version", .Params = {{"version", Version}}}});

  // The record comes from the page: it may only name a game build of the state's own
  // channel, inside that channel's directory.
  auto removed = [&]() -> errors::Result<void> {
    // A record parsed without a package arrives here with an empty one and is refused.
    if (Package != "game" && Package != "lkg") return errors::Fail(errors::Errorf("not a game build: %q", Package));
    if (Channel != state.Channel()) {
      return errors::Fail(errors::Errorf("install of channel %q given with the state of %q", Channel, state.Channel()));
    }
    TRY(helper::InChannelDir(state, InstallDir));
    return rm::DirBeneath(orlith::StorageDir(), InstallDir, progress);
  }();
  if (!removed) {
    logging::Error("failed to uninstall game install",
                   {{"install", nlohmann::json(*this)}, {"error", removed.error()}});
    return removed;
  }

  // Reached only after a successful delete: when that fails the record stays and the uninstall can
  // be tried again.
  state.SetDependency(Package, nullptr);
  if (auto r = helper::RemoveSig(state, Version); !r) {
    logging::Error("failed to remove game signature package", {{"version", Version}, {"error", r.error()}});
    return r;
  }
  state.Save("uninstall_game_version");

  // Removing "lkg" while "game" is still recorded ends here and keeps the channel directory.
  if (state.GetDependency("game") || state.GetDependency("lkg")) return {};
  const std::string dir = orlith::ChannelDir(state.Channel());
  logging::Info("removing channel directory as no more game packages are installed",
                {{"channel", state.Channel()}, {"dir", dir}});
  if (auto r = rm::All(orlith::StorageDir(), dir); !r) {
    logging::Error("failed to remove channel directory", {{"channel", state.Channel()}, {"error", r.error()}});
    return r;
  }
  return {};
}

}  // namespace buildscan
