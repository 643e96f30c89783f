#include "install/pkg/game_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/errors/format.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "base/safepath/safepath.h"
#include "engine/quarn/quarn.h"
#include "install/eventgroup/eventgroup.h"
#include "install/helper/helper.h"
#include "install/pkg/internal.h"
#include "install/pkg/publish.h"
#include "install/rm/rm.h"
#include "system/orlith/orlith.h"

namespace pkg {

using internal::atExit;
using internal::stepEvent;

namespace {

// Fills `to` with the directories of the signature's tree and, as hard links, the files of `from`
// that are intact: not in `d.files`, regular files with the listed mode. Every other file
// joins `d.files`. `from` is read without following any link in it.
errors::Result<void> linkIntact(const std::string& from, const std::string& to, quarn::Damage& d) {
  TRY(io::MkdirAll(to));
  for (const auto& dir : d.tree.dirs) TRY(io::MkdirAll(to + "/" + dir.path));
  auto root = safepath::Root::Open(from);
  for (const auto& f : d.tree.files) {
    if (d.files.contains(f.path)) continue;
    bool linked = false;
    if (root) {
      auto file = root->Open(f.path, O_RDONLY | O_NONBLOCK, 0);
      auto st = file ? (*file)->Stat() : errors::Result<struct stat>(errors::Fail(file.error()));
      if (st && S_ISREG(st->st_mode) && (st->st_mode & 0777) == (f.mode & 0777)) {
        const std::string dest = to + "/" + f.path;
        TRY(io::MkdirAll(std::filesystem::path(dest).parent_path().string()));
        // Through /proc: the very file that was opened, which needs no privilege.
        const std::string opened = "/proc/self/fd/" + std::to_string((*file)->Fd());
        linked = ::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0;
      }
    }
    if (!linked) d.files.insert(f.path);
  }
  return {};
}

// Validates the build against the downloaded signature, going on past damage. A build that
// cannot be checked at all (its directory gone, say) gets no restricted patch: none. So does
// an unreadable signature, which the apply's own validation then reports.
errors::Result<std::optional<quarn::Damage>> findDamage(const update::Listen& listen, const ctx::Context& c,
                                                        const std::string& sigFile, const std::string& dir) {
  listen.Event(stepEvent("validating_game_files", nlohmann::json::object(), 0, true));
  const io::ProgressConsumer consumer = NewStateConsumer(
      [&](double f) { listen.Event(stepEvent("validating_game_files", nlohmann::json::object(), f, true)); });
  auto found = quarn::FindDamage({.signatureFile = sigFile, .dir = dir, .cancel = c, .progress = &consumer});
  if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
  if (!found) {
    logging::Warn("could not check game build, writing all of it", {{"dir", dir}, {"error", found.error()}});
    return std::optional<quarn::Damage>();
  }
  logging::Info("checked game build for repair", {{"dir", dir}, {"damaged_files", found->files.size()}});
  return std::optional<quarn::Damage>(std::move(*found));
}

}  // namespace

GameRepair::GameRepair(std::shared_ptr<appstate::State> env, std::string package, appstate::Dep build,
                       GamePatchSet plan, std::shared_ptr<const http::Client> client)
    : env_(env),
      package_(std::move(package)),
      build_(build),
      work_(env, std::nullopt, GameBuild{build.Build, build.Version}, std::move(plan), std::move(client)) {
  work_.purpose = "this repair";
}

errors::Result<void> GameRepair::applySteps(const update::Listen& listen, const ctx::Context& c) {
  auto& steps = work_.patches.Steps;
  const size_t n = steps.size();
  const std::string workDir = work_.workDir();
  if (auto r = rm::All(orlith::StorageDir(), workDir); !r) {
    return errors::Fail(errors::Errorf("error creating work directory: %w", r.error()));
  }

  // A full installation's patch holds every file whole, so it can write some files alone.
  // The steps of a longer plan build on each other and are applied whole.
  std::optional<quarn::Damage> found;
  if (n == 1 && steps[0].From == 0) {
    ASSIGN_OR_RETURN(found, findDamage(listen, c, steps[0].sigFile, buildDir()));
  }
  if (found) {
    if (auto r = linkIntact(buildDir(), workDir, *found); !r) {
      return errors::Fail(errors::Errorf("error creating work directory: %w", r.error()));
    }
    steps[0].onlyFiles = found->files;
    rewritten_ = found->files;
  }

  for (size_t j = 0; j < n; j++) {
    GamePatch& step = steps[j];
    // Restricted: the work directory already holds the intact files and is patched in
    // place. Whole: the first step writes it afresh, later ones change it in place.
    const std::string srcDir = found || j > 0 ? workDir : std::string();
    const std::string freshDir = !found && j == 0 ? workDir : std::string();
    logging::Info("repairing game build", {{"build", build_.Build},
                                           {"step_from", step.From},
                                           {"step_to", step.To},
                                           {"files", found ? static_cast<int64_t>(found->files.size()) : -1},
                                           {"dest_dir", workDir}});
    TRY(step.applyAndValidate(c, j, n, srcDir, freshDir, listen));
  }
  return {};
}

errors::Result<void> GameRepair::handOver() {
  logging::Debug("putting repaired game build in place", {{"work_dir", work_.workDir()}, {"dest_dir", buildDir()}});
  if (auto r = PublishDir(work_.workDir(), buildDir()); !r) {
    return errors::Fail(errors::Errorf("error moving repaired files to destination: %w", r.error()));
  }
  // The signature as published: the saved one may be what was lost or damaged.
  auto bytes = internal::readFile(work_.patches.Steps.back().sigFile);
  auto saved = bytes ? helper::SaveSig(*env_, *bytes, build_) : errors::Result<void>(errors::Fail(bytes.error()));
  if (!saved) {
    report::Capture(saved.error());
    logging::Error("failed to save game signature", {{"error", saved.error()}});
  }
  env_->Save("repair_game");
  return {};
}

errors::Result<void> GameRepair::Apply(const update::Listen& listen, const ctx::Context& c) {
  auto repaired = repair(listen, c);
  // Past repair its downloads and work directory are gone.
  if (!repaired) return errors::Fail(WhenFull(work_.what(), work_.diskNeed, repaired.error()));
  return repaired;
}

errors::Result<void> GameRepair::repair(const update::Listen& listen, const ctx::Context& c) {
  rewritten_.reset();
  // However this ends, the downloads, the staging directory and the work directory go; after
  // the hand-over the work directory holds the damaged build.
  atExit cleanup{[this] {
    eventgroup::Group group;
    work_.deletePatchFiles(group);
    (void)group.ExecNoListen();
  }};

  const nlohmann::json version = {{"version", build_.Version}};
  listen.Event(update::Event{.Message = {"repairing_game", version}, .Progress = 0});
  const size_t n = work_.patches.Steps.size();
  // Counted as a whole build written afresh, though a repair may write only what is damaged.
  if (auto room = work_.ensureRoom(listen, c); !room) {
    if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
    if (errors::As<NoRoom>(room.error())) return room;
    for (size_t i = 0; i < n; i++) {
      if (work_.patches.Steps[i].sigFile.empty())
        return errors::Fail(errors::Errorf("error downloading patch %d: %w", i, room.error()));
    }
    return room;
  }
  for (size_t i = 0; i < n; i++) {
    if (auto got = work_.patches.Steps[i].download(c, i, n, listen); !got) {
      if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
      return errors::Fail(errors::Errorf("error downloading patch %d: %w", i, got.error()));
    }
    if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
  }

  TRY(applySteps(listen, c));

  listen.Event(update::Event{.Message = {"cleaning_files_game"}, .Progress = 0});
  TRY(handOver());
  eventgroup::Group group;
  work_.deletePatchFiles(group);
  if (auto r = group.Exec(listen, update::EventInfo{.Message = {"cleaning_files_game"}}); !r) {
    report::Capture(r.error());
    logging::Error("error cleaning patch files", {{"error", r.error()}});
  }
  listen.Event(update::Event{.Message = {"repaired_game", version}, .Progress = 1});
  return {};
}

errors::Result<std::unique_ptr<GameRepair>> NewGameRepair(std::shared_ptr<appstate::State> env,
                                                          const std::string& package, const std::string& version,
                                                          std::shared_ptr<const http::Client> client) {
  if (package != "game" && package != "lkg") return errors::Fail(errors::Errorf("unknown game package %q", package));
  auto dep = env->FindDependency(package, version);
  if (!dep) return errors::Fail(errors::Errorf("no game dependency found for version %q", version));
  // The repaired build trades places with the work directory: both must be build
  // directories of this channel.
  const std::string& channel = env->Channel();
  const auto parent = std::filesystem::path(orlith::VersionDir("game", channel, "latest")).parent_path();
  if (auto r = helper::InChannelDir(*env, dep->Directory);
      !r || std::filesystem::path(dep->Directory).parent_path() != parent) {
    return errors::Fail(
        errors::Errorf("game build directory %q is not in the channel's game directory", dep->Directory));
  }

  auto plan = GetPatchSet(GamePatchReq{0, channel, client});
  if (!plan) {
    return errors::Fail(
        errors::Errorf("error getting full install patch set for channel %s: %w", channel, plan.error()));
  }
  // The plan leads to the newest build; a build it passes on the way can be made from its
  // first steps.
  GamePatchSet steps;
  if (!plan->Steps.empty() && plan->Steps.front().From == 0) {
    for (const auto& step : plan->Steps) {
      steps.Steps.push_back(step);
      if (step.To == dep->Build) break;
    }
  }
  if (steps.Steps.empty() || steps.Steps.back().To != dep->Build) {
    return errors::Fail(
        errors::Errorf("no full installation of build %d available for channel %s", dep->Build, channel));
  }
  logging::Debug("fetched game repair steps", {{"build", dep->Build}, {"steps", steps.Steps.size()}});
  return std::make_unique<GameRepair>(std::move(env), package, *dep, std::move(steps), std::move(client));
}

}  // namespace pkg
