/*
 * Moves, records and deletes a channel's build and signature directories while keeping the state's
 * records in step with the disk. The channel's name is validated before it becomes part of a path,
 * and whatever removeTree deletes or a demotion renames must also lie inside the channel's
 * directory. Disk work comes before the record change that depends on it, so a failed removal,
 * rename or write leaves the matching record in place. DemoteLatestGame sets the "lkg" record that
 * CleanLostGameBuilds consults to decide what to keep, and DeleteInstall finishes through
 * RemoveSig.
 */
#include "install/helper/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/safepath/safepath.h"
#include "base/strfmt/strfmt.h"
#include "install/helper/internal.h"
#include "install/rm/rm.h"
#include "system/orlith/orlith.h"

namespace helper {

namespace {

// The name becomes a path component, so an invalid one has to fail here, before a directory is
// built from it.
errors::Result<std::string> channelOf(const appstate::State& state) {
  if (!appstate::ValidChannelName(state.Channel())) {
    return errors::Fail(errors::Errorf("invalid channel name %q", state.Channel()));
  }
  return state.Channel();
}

// Removes `path`, which must be inside the channel's directory, with everything in it.
errors::Result<void> removeTree(const appstate::State& state, const std::string& path) {
  TRY(InChannelDir(state, path));
  return rm::All(orlith::StorageDir(), path);
}

// Compares spelling, not inodes: "/a/./b/" equals "/a/b", but a link and its target differ. The
// loop is needed because lexically_normal keeps a trailing slash; it stops at one character so
// that "/" survives.
bool sameDir(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  auto norm = [](const std::string& p) {
    auto s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return norm(a) == norm(b);
}

}  // namespace

// Shared by the game and signature directories, and compared by IsActiveGameVersion with names
// found on disk. Changing the format would make a kept build stored under the old name look lost.
std::string BuildDirName(int64_t n) { return strfmt::Sprintf("build-%d", n); }

errors::Result<void> InChannelDir(const appstate::State& state, const std::string& path) {
  ASSIGN_OR_RETURN(auto channel, channelOf(state));
  // Just the error matters here; the relative path is dropped.
  auto rel = rm::RelBeneath(orlith::ChannelDir(channel), path);
  if (!rel) return errors::Fail(rel.error());
  return {};
}

errors::Result<void> DemoteLatestGame(appstate::State& state) {
  auto game = state.GetDependency("game");
  if (!game) {
    logging::Debug("no current game version found, nothing to demote");
    state.SetDependency("lkg", nullptr);
    return {};
  }
  ASSIGN_OR_RETURN(auto channel, channelOf(state));
  const std::string target = orlith::VersionDir("game", channel, BuildDirName(game->Build));
  logging::Info("demoting current game version to numbered build directory",
                {{"build_id", game->Build}, {"from", game->Directory}, {"to", target}});

  // A build already living in its numbered directory stays where it is.
  if (!sameDir(game->Directory, target)) {
    logging::Debug("removing destination directory if it exists", {{"dir", target}});
    // A plain rename cannot replace a directory that still has files in it, so an older copy of
    // the same build has to go first.
    if (auto r = removeTree(state, target); !r) {
      return errors::Fail(errors::Errorf("failed to remove directory: %w", r.error()));
    }
    logging::Debug("renaming source directory to destination directory", {{"from", game->Directory}, {"to", target}});
    // The lambda lets the checks return early with the bare error, which is then wrapped in one
    // place below.
    auto renamed = [&]() -> errors::Result<void> {
      TRY(InChannelDir(state, game->Directory));
      ASSIGN_OR_RETURN(auto from, rm::RelBeneath(orlith::StorageDir(), game->Directory));
      ASSIGN_OR_RETURN(auto to, rm::RelBeneath(orlith::StorageDir(), target));
      return safepath::RenameBeneath(orlith::StorageDir(), from, orlith::StorageDir(), to);
    }();
    if (!renamed) return errors::Fail(errors::Errorf("failed to rename directory: %w", renamed.error()));
  }

  // Set before the record is copied to "lkg"; otherwise "lkg" would go on naming the directory the
  // build has just left.
  game->Directory = target;
  state.SetDependency("game", nullptr);
  state.SetDependency("lkg", &*game);
  return {};
}

errors::Result<void> SaveSig(appstate::State& state, std::string_view bytes, const appstate::Dep& dep) {
  ASSIGN_OR_RETURN(auto channel, channelOf(state));
  const std::string dir = orlith::VersionDir("sig", channel, BuildDirName(dep.Build));
  const std::string file = dir + "/" + kSigFile;
  if (auto r = io::MkdirAll(dir); !r) {
    return errors::Fail(errors::Errorf("error creating signature directory: %w", r.error()));
  }
  // Replaced by a rename once on disk: a repair saves it again while the record names it.
  if (auto r = io::WriteAtomic(file, bytes, 0644); !r) {
    return errors::Fail(errors::Errorf("error writing signature file: %w", r.error()));
  }
  logging::Debug("saving game signature file", {{"to", file}});
  appstate::Dep sig;
  sig.Version = dep.Version;
  sig.Build = dep.Build;
  sig.Binary = kSigFile;
  sig.Directory = dir;
  // Recorded last, so a failed write adds no record of a file that is not there.
  state.AddDependency("sig", sig);
  return {};
}

// Looks the record up by version but derives the directory from its build number, so the recorded
// path is not used for the deletion. An unknown version is a success, and a failed removal keeps
// the record.
errors::Result<void> RemoveSig(appstate::State& state, const std::string& version) {
  auto sig = state.FindDependency("sig", version);
  if (!sig) return {};
  auto removed = [&]() -> errors::Result<void> {
    ASSIGN_OR_RETURN(auto channel, channelOf(state));
    const std::string dir = orlith::VersionDir("sig", channel, BuildDirName(sig->Build));
    logging::Info("removing game signature package", {{"dir", dir}});
    return removeTree(state, dir);
  }();
  if (!removed) return errors::Fail(errors::Errorf("error removing game signature package: %w", removed.error()));
  state.RemoveDependency("sig", version);
  return {};
}

errors::Result<void> CleanLostGameBuilds(const appstate::State& state) {
  ASSIGN_OR_RETURN(auto channel, channelOf(state));
  const std::string dir = orlith::PackageDir("game", channel);
  logging::Info("cleaning lost game builds", {{"channel", channel}, {"dir", dir}});

  ASSIGN_OR_RETURN(auto rel, rm::RelBeneath(orlith::StorageDir(), dir));
  auto opened = safepath::OpenBeneath(orlith::StorageDir(), rel, O_RDONLY | O_DIRECTORY, 0);
  if (!opened) {
    // No package directory means no build was left behind, which is a success.
    if (io::IsNotExist(opened.error())) return {};
    return errors::Fail(opened.error());
  }
  const int fd = (*opened)->Release();
  // ReadDirNames is handed fd, which is not closed here afterwards, so the stat calls below get a
  // descriptor of their own for the same directory.
  const int statFd = ::dup(fd);
  if (statFd < 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return errors::Fail(io::MakeOsError("dup", dir, e));
  }
  auto names = io::ReadDirNames(fd, dir);
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  if (names) {
    for (const auto& n : *names) {
      // Without following links, a link to a directory does not count as a directory and is
      // therefore left alone below.
      struct stat st {};
      // An entry that vanished meanwhile is nothing to clean.
      if (::fstatat(statFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entries.emplace_back(n, S_ISDIR(st.st_mode));
    }
  }
  ::close(statFd);
  if (!names) return errors::Fail(names.error());

  std::vector<errors::Error> failures;
  for (const auto& [name, isDir] : entries) {
    // Plain files stay too; just directories that are neither "latest" nor the last known good
    // build are removed.
    if (!isDir || internal::IsActiveGameVersion(state, name)) continue;
    const std::string path = dir + "/" + name;
    logging::Info("removing lost game build", {{"path", path}});
    if (auto r = rm::All(orlith::StorageDir(), path); !r) {
      logging::Error("failed to remove lost game build", {{"path", path}, {"error", r.error()}});
      failures.push_back(r.error());
    }
  }
  if (failures.empty()) return {};
  // One error listing every failure on its own line; the first is its cause.
  std::string text;
  // Two failures "a" and "b" give "error cleaning lost game builds: a", then "b" on the next line.
  for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f.Message();
  return errors::Fail(errors::WithCause("error cleaning lost game builds: " + text, failures.front()));
}

errors::Result<void> DeleteInstall(appstate::State& state, const std::string& identifier) {
  auto dep = state.GetDependency(identifier);
  if (!dep) return {};
  logging::Info("removing game install directory", {{"dir", dep->Directory}, {"version", dep->Version}});
  if (auto r = removeTree(state, dep->Directory); !r) {
    logging::Error("failed to delete game install directory", {{"dir", dep->Directory}, {"error", r.error()}});
    return r;
  }
  // Dropped once the directory is gone; a failed removal returns above with the record intact. The
  // signature comes last, so its failure is reported with the install already removed.
  state.SetDependency(identifier, nullptr);
  if (auto r = RemoveSig(state, dep->Version); !r) {
    logging::Error("failed to remove game signature package", {{"version", dep->Version}, {"error", r.error()}});
    return r;
  }
  return {};
}

namespace internal {

// With "lkg" at build 7, "latest" and "build-7" are kept and "build-6" is not. Without an "lkg"
// record just "latest" is kept, so the record must be up to date before a clean-up.
bool IsActiveGameVersion(const appstate::State& state, const std::string& name) {
  if (name == "latest") return true;
  auto lkg = state.GetDependency("lkg");
  return lkg && name == BuildDirName(lkg->Build);
}

}  // namespace internal

}  // namespace helper
