// Applying a pending game update: every step's patch into a work directory next to the
// installed build, each result validated against its step's signature, then the swap of
// the work directory into "latest", with the build it replaces kept as last known good.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "base/safepath/safepath.h"
#include "engine/quarn/quarn.h"
#include "install/appstate/handover.h"
#include "install/buildscan/buildscan.h"
#include "install/eventgroup/eventgroup.h"
#include "install/helper/helper.h"
#include "install/pkg/internal.h"
#include "install/pkg/pkg.h"
#include "install/rm/rm.h"
#include "net/download/download.h"
#include "system/build/build.h"
#include "system/crypto/crypto.h"
#include "system/keyring/keyring.h"
#include "system/orlith/orlith.h"

namespace pkg {

using internal::atExit;
using internal::stepEvent;

namespace {

errors::Result<void> renameBeneathStorage(const std::string& from, const std::string& to) {
  const std::string& root = orlith::StorageDir();
  ASSIGN_OR_RETURN(auto fromRel, rm::RelBeneath(root, from));
  ASSIGN_OR_RETURN(auto toRel, rm::RelBeneath(root, to));
  return safepath::RenameBeneath(root, fromRel, root, toRel);
}

// The channel's Java runtime, moved out of the channel directory while the fallback's
// uninstall runs: with no last known good build left, that uninstall removes the whole
// channel directory, and the runtime the state records would go with it.
class keptRuntime {
 public:
  explicit keptRuntime(const appstate::State& state) {
    auto jre = state.GetDependency("jre");
    if (!jre || jre->Directory.empty() || !helper::InChannelDir(state, jre->Directory)) return;
    struct stat st {};
    if (::lstat(jre->Directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Beside the channel directories, on the same file system: a rename, not a copy.
    const std::string aside = orlith::InstallRoot() + "/." + state.Channel() + ".jre-kept";
    if (auto r = rm::All(orlith::StorageDir(), aside); !r) return;
    if (auto r = renameBeneathStorage(jre->Directory, aside); !r) {
      logging::Warn("could not keep java runtime aside during fallback", {{"error", r.error()}});
      return;
    }
    dir_ = jre->Directory;
    aside_ = aside;
  }
  keptRuntime(const keptRuntime&) = delete;
  keptRuntime& operator=(const keptRuntime&) = delete;

  errors::Result<void> Restore() {
    if (aside_.empty()) return {};
    TRY(io::MkdirAll(std::filesystem::path(dir_).parent_path().string()));
    if (auto r = rm::All(orlith::StorageDir(), dir_); !r) return r;
    TRY(renameBeneathStorage(aside_, dir_));
    aside_.clear();
    return {};
  }

 private:
  std::string dir_;
  std::string aside_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- one step

errors::Result<std::string> GamePatch::mkStagingDir() const {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    base = cache;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    // An empty XDG_CACHE_HOME selects the system's temporary directory, as an unset one does.
    base = tmp;
  } else {
    base = "/tmp";
  }
  std::string tmpl = base + "/orlith-patch-staging-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return errors::Fail(io::MakeOsError("mkdtemp", tmpl, errno));
  return tmpl;
}

errors::Result<void> GamePatch::apply(const ctx::Context& c, const std::string& srcDir, const std::string& freshDir,
                                      const std::function<void(double)>& progress,
                                      const std::function<void(double)>& validationProgress) {
  logging::Info("applying patch", {{"from", From}, {"to", To}, {"patch", patchFile}, {"sig", sigFile}});
  const io::ProgressConsumer consumer = NewStateConsumer(progress);
  const io::ProgressConsumer validationConsumer = NewStateConsumer(validationProgress);
  std::string stage;
  atExit removeStage{[&] {
    if (stage.empty()) return;
    if (auto r = rm::Dir(stage); !r) {
      logging::Error("failed to remove staging directory", {{"dir", stage}, {"error", r.error()}});
    }
  }};
  if (freshDir.empty()) {
    auto dir = mkStagingDir();
    if (!dir) return errors::Fail(errors::Errorf("error creating staging directory: %w", dir.error()));
    stage = *dir;
    if (auto r = io::EmptyDir(stage); !r) {
      return errors::Fail(errors::Errorf("error preparing staging directory: %w", r.error()));
    }
    stagingDir = stage;
    logging::Debug("patching with staging directory", {{"stage_dir", stage}});
  }
  // A cancelled update starts every step again from the beginning: no checkpoint is kept.
  auto applied = quarn::Apply({.patchFile = patchFile,
                               .oldDir = srcDir,
                               .outDir = freshDir,
                               .stageDir = stage,
                               .cancel = c,
                               .progress = &consumer,
                               .onlyFiles = onlyFiles,
                               .signatureFile = sigFile,
                               .validationProgress = &validationConsumer});
  if (!applied) {
    if (errors::Is(applied.error(), quarn::ErrStop())) return errors::Fail(update::ErrUpdateCanceled());
    return errors::Fail(applied.error());
  }
  return {};
}

errors::Result<void> GamePatch::applyAndValidate(const ctx::Context& c, size_t index, size_t count,
                                                 const std::string& srcDir, const std::string& freshDir,
                                                 const update::Listen& listen) {
  const nlohmann::json params = {{"current", index + 1}, {"total", count}};
  const double total = static_cast<double>(count);
  const double base = static_cast<double>(index) / total;
  listen.Event(stepEvent("applying_patch", params, base, false));
  listen.Event(update::Event{.Message = {"preparing"}, .Progress = 0});

  // The validation runs beside the writing (a fresh step) or after it (in place). The bar
  // shows the writing on its first half; once every file is written, the validation on
  // the second, starting from wherever the checks have got to.
  struct Phase {
    std::mutex mu;
    bool validating = false;
    double checked = 0;
  };
  auto phase = std::make_shared<Phase>();
  auto validating = [&](double f) {
    listen.Event(stepEvent("validating_patch", params, base + 1 / (2 * total) + f / (2 * total), true));
  };
  auto applied = apply(
      c, srcDir, freshDir,
      [&](double f) {
        std::lock_guard lock(phase->mu);
        if (phase->validating) return;
        if (f < 1) {
          listen.Event(stepEvent("applying_patch", params, base + f / (2 * total), true));
          return;
        }
        logging::Info("validating patch signature", {{"patch", patchFile}, {"sig", sigFile}});
        phase->validating = true;
        validating(phase->checked);
      },
      [&](double f) {
        std::lock_guard lock(phase->mu);
        phase->checked = f;
        if (phase->validating) validating(f);
      });
  if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
  if (!applied && errors::As<quarn::InvalidTree>(applied.error())) {
    return errors::Fail(errors::Errorf("error validating patch %d: %w", index, applied.error()));
  }
  if (!applied) return errors::Fail(errors::Errorf("error applying patch %d: %w", index, applied.error()));
  std::lock_guard lock(phase->mu);
  if (!phase->validating) validating(1);
  return {};
}

// ---- the update

std::string GameUpdate::latestDir() const { return orlith::VersionDir("game", env->Channel(), "latest"); }
std::string GameUpdate::workDir() const { return orlith::VersionDir("game", env->Channel(), ".patch-work-dir"); }

std::string GameUpdate::relBinaryPath() {
  const std::string os = build::GetPlatform().OS;
  if (os == "windows") return "Client/OrlithClient.exe";
  if (os == "darwin") return "Client/Orlith.app/Contents/MacOS/OrlithClient";
  return "Client/OrlithClient";
}

bool GameUpdate::canFallback(const GamePatch& step) const { return !didFallback && step.From != 0; }

errors::Result<void> GameUpdate::handOver(const appstate::Dep& dep) {
  // The record as it will be once the new build is in place (the game, the build it replaces
  // as last known good, the new signature) is staged beside the state file, and a journal
  // naming the new tree follows it. From then on a kill or a crash at any point is settled by
  // the next load of the channel, which finds the new tree in "latest" or not and finishes or
  // undoes the rest (install/appstate/handover.h).
  const std::string& channel = env->Channel();
  appstate::State next = *env;
  auto old = next.GetDependency("game");
  // A recorded build whose directory is gone has nothing to keep.
  if (old && !exists(latestDir())) {
    env->SetDependency("game", nullptr);
    next.SetDependency("game", nullptr);
    old.reset();
  }
  std::optional<appstate::Dep> lkg;
  if (old) {
    lkg = *old;
    lkg->Directory = orlith::VersionDir("game", channel, helper::BuildDirName(old->Build));
  }
  // Setting a dependency adds a version: the old entries go first.
  next.SetDependency("game", nullptr);
  next.SetDependency("lkg", nullptr);
  if (lkg) next.SetDependency("lkg", &*lkg);
  next.SetDependency("game", &dep);
  auto fail = [](const errors::Error& err) {
    return errors::Fail(errors::Errorf("error moving patched files to destination: %w", err));
  };
  // A build of the same number left from earlier would stand in the way of the demotion.
  if (lkg) {
    if (auto r = rm::All(orlith::StorageDir(), lkg->Directory); !r) {
      logging::Error("failed to demote current game version", {{"error", r.error()}});
      return errors::Fail(errors::Errorf("error demoting old game version: %w", r.error()));
    }
  }
  // The new tree on disk before any rename publishes it: the page cache survives a killed
  // process, not a power cut. One syncfs writes back every file the bowls left dirty.
  if (auto r = io::SyncFS(workDir()); !r) return fail(r.error());
  // The signature on disk before the record that names it; without it the build still
  // installs, it only cannot be checked later. One saved for a hand-over that does not happen
  // goes again, unless an earlier one was there (a build of that number recorded before).
  const std::string sigDir = orlith::VersionDir("sig", channel, helper::BuildDirName(dep.Build));
  const bool hadSig = exists(sigDir);
  auto dropSig = [&] {
    if (!hadSig) (void)rm::All(orlith::StorageDir(), sigDir);
  };
  if (auto r = saveSig(next); !r) {
    report::Capture(r.error());
    logging::Error("failed to save game signature", {{"error", r.error()}});
  }
  const std::string stateFile = appstate::FilePath(channel);
  const std::string staged = appstate::StagedPath(channel);
  if (auto w = crypto::WriteFile(staged, keyring::StateKey(), next.Marshal(), 0644); !w) {
    dropSig();
    return fail(w.error());
  }
  auto journal = appstate::HandOver::Begin(
      channel, {.work = workDir(), .latest = latestDir(), .demoteTo = lkg ? lkg->Directory : ""});
  if (!journal) {
    ::unlink(staged.c_str());
    dropSig();
    return fail(journal.error());
  }
  // Back to where it started: the journal goes first, so that a staged record found alone is
  // dropped too.
  auto undo = [&] {
    if (journal->Finish()) ::unlink(staged.c_str());
  };

  logging::Debug("renaming game update work directory to destination",
                 {{"work_dir", workDir()}, {"dest_dir", latestDir()}});
  // With a build installed, "latest" and the work directory trade places in one step; the
  // old build then leaves the work directory for its numbered one.
  bool swapped = false;
  if (old) {
    auto exchanged = io::Exchange(workDir(), latestDir());
    const auto* failure = exchanged ? nullptr : errors::As<io::OsError>(exchanged.error());
    if (exchanged) {
      swapped = true;
    } else if (failure && (failure->code == EINVAL || failure->code == ENOSYS)) {
      // A file system without the exchange: the old build moves out first.
      if (auto r = renameBeneathStorage(latestDir(), lkg->Directory); !r) {
        logging::Error("failed to demote current game version", {{"error", r.error()}});
        undo();
        return errors::Fail(errors::Errorf("error demoting old game version: %w", r.error()));
      }
    } else {
      undo();
      return fail(exchanged.error());
    }
  } else if (auto r = rm::All(orlith::StorageDir(), latestDir()); !r) {
    undo();
    return errors::Fail(errors::Errorf("error removing any existing destination directory: %w", r.error()));
  }
  // Past this point a failure leaves the journal: the next load finishes the hand-over.
  if (!swapped) {
    if (auto r = renameBeneathStorage(workDir(), latestDir()); !r) return fail(r.error());
  }
  // The record's rename follows the swap at once: a file system that keeps the order of
  // renames never shows the record without the swap. Both are made durable right after, the
  // swap's directory first.
  if (auto published = io::Rename(staged, stateFile); !published) {
    if (swapped && io::Exchange(workDir(), latestDir())) undo();
    return fail(published.error());
  }
  for (const std::string& dir : {orlith::PackageDir("game", channel), orlith::ChannelDir(channel)}) {
    if (auto r = io::SyncDir(dir); !r) {
      // The new build is in place and named; only the durability of the renames is in doubt.
      report::Capture(r.error());
      logging::Error("failed to sync directory", {{"dir", dir}, {"error", r.error()}});
    }
  }
  if (swapped) {
    // The demotion proper: the old build, now in the work directory, to its numbered one.
    logging::Info("demoting current game version to numbered build directory",
                  {{"build_id", old->Build}, {"from", workDir()}, {"to", lkg->Directory}});
    if (auto r = renameBeneathStorage(workDir(), lkg->Directory); !r) {
      // The new build is in place and recorded; only the last known good one is lost.
      report::Capture(r.error());
      logging::Error("failed to demote current game version", {{"error", r.error()}});
      next.SetDependency("lkg", nullptr);
    } else if (auto synced = io::SyncDir(orlith::PackageDir("game", channel)); !synced) {
      logging::Error("failed to sync game directory", {{"error", synced.error()}});
    }
  }
  if (auto r = journal->Finish(); !r) {
    report::Capture(r.error());
    logging::Error("failed to finish game hand-over", {{"error", r.error()}});
  }
  env->SetDependency("game", nullptr);
  env->SetDependency("game", &dep);
  env->SetDependency("lkg", nullptr);
  if (auto kept = next.GetDependency("lkg")) env->SetDependency("lkg", &*kept);
  if (auto sig = next.FindDependency("sig", dep.Version)) env->AddDependency("sig", *sig);
  return {};
}

errors::Result<void> GameUpdate::saveSig(appstate::State& record) {
  // The last step's signature describes the build going into "latest".
  auto bytes = internal::readFile(patches.Steps.back().sigFile);
  if (!bytes) return errors::Fail(errors::Errorf("error reading patch signature file: %w", bytes.error()));
  appstate::Dep dep;
  dep.Version = newest.version;
  dep.Build = newest.build;
  return helper::SaveSig(record, *bytes, dep);
}

errors::Result<std::map<std::string, int64_t>> GameUpdate::collectFileSizes(const std::string& dir) const {
  const std::string path = dir + "/Assets.zip";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const auto err = io::MakeOsError("stat", path, errno);
    return errors::Fail(errors::Errorf("error stating %q: %w", "Assets.zip", err));
  }
  return std::map<std::string, int64_t>{{"assets", static_cast<int64_t>(st.st_size)}};
}

void GameUpdate::deletePatchFiles(eventgroup::Group& group, bool downloads) {
  for (size_t i = 0; downloads && i < patches.Steps.size(); i++) {
    group.Push([this, i]() -> errors::Result<void> {
      if (i >= patches.Steps.size()) return {};
      GamePatch& step = patches.Steps[i];
      // Also a part the step never finished: it would only be continued by this plan.
      logging::Debug("removing temporary patch file", {{"file", step.patchFile}});
      download::Discard(step.PatchURL);
      step.patchFile.clear();
      logging::Debug("removing temporary signature file", {{"file", step.sigFile}});
      download::Discard(step.SigURL);
      step.sigFile.clear();
      return {};
    });
  }
  for (size_t i = 0; i < patches.Steps.size(); i++) {
    if (patches.Steps[i].stagingDir.empty()) continue;
    group.Push([this, i]() -> errors::Result<void> {
      if (i >= patches.Steps.size()) return {};
      GamePatch& step = patches.Steps[i];
      logging::Debug("removing temporary staging directory", {{"dir", step.stagingDir}});
      (void)rm::Dir(step.stagingDir);
      step.stagingDir.clear();
      return {};
    });
  }
  group.Push([this]() -> errors::Result<void> {
    logging::Debug("removing temporary work directory", {{"dir", workDir()}});
    (void)rm::All(orlith::StorageDir(), workDir());
    return {};
  });
}

errors::Result<void> GameUpdate::fallback(const update::Listen& listen, const ctx::Context& c) {
  const std::string& channel = env->Channel();
  logging::Info("game update falling back to full install", {{"channel", channel}});
  didFallback = true;

  if (curr) {
    listen.Notify(update::Notification{.Message = {"update_status.fallback_to_full_install"},
                                       .Duration = std::chrono::seconds(30)});
    const buildscan::GameInstall install{
        .Channel = channel, .Package = "game", .Version = curr->version, .InstallDir = latestDir()};
    logging::Debug("uninstalling current game version for fallback", {{"install", nlohmann::json(install)}});
    keptRuntime runtime(*env);
    auto removed = install.Uninstall(listen, *env);
    auto restored = runtime.Restore();
    // Never record a runtime that is not on disk: the next check installs it again.
    if (auto jre = env->GetDependency("jre"); jre && !exists(jre->Directory)) {
      logging::Error("java runtime lost during fallback", {{"dir", jre->Directory}});
      env->SetDependency("jre", nullptr);
      // Without its directory the channel has no state file that could name the runtime.
      if (exists(orlith::ChannelDir(channel))) env->Save("update_game");
      if (!restored) restored = errors::Fail(errors::New("java runtime lost during fallback"));
    }
    if (!removed) {
      return errors::Fail(
          errors::Errorf("error uninstalling current game version during fallback: %w", removed.error()));
    }
    if (!restored) {
      return errors::Fail(errors::Errorf("error restoring java runtime during fallback: %w", restored.error()));
    }
    logging::Info("previous game version uninstalled for fallback", {{"install", nlohmann::json(install)}});
  }

  // The abandoned plan's downloads go now.
  for (auto& step : patches.Steps) {
    download::Discard(step.PatchURL);
    download::Discard(step.SigURL);
    step.patchFile.clear();
    step.sigFile.clear();
  }
  curr.reset();
  patches = GamePatchSet{};
  if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());

  listen.Event(update::Event{.Message = {"updating_game"}, .Progress = 0});
  auto plan = GetPatchSet(GamePatchReq{0, channel, client});
  if (!plan) {
    return errors::Fail(
        errors::Errorf("error getting full install patch set for channel %s: %w", channel, plan.error()));
  }
  if (plan->Steps.empty()) {
    return errors::Fail(
        errors::Errorf("no patches available for full install of channel %s from build %d", channel, 0));
  }
  logging::Debug("fetched fallback game update steps", {{"newest", newest.build}, {"steps", plan->Steps.size()}});
  patches = std::move(*plan);
  return Apply(listen, c);
}

std::string GameUpdate::what() const {
  if (!purpose.empty()) return purpose;
  return curr ? "this update" : "this installation";
}

errors::Result<void> GameUpdate::ensureRoom(const update::Listen& listen, const ctx::Context& c) {
  const size_t n = patches.Steps.size();
  for (size_t i = 0; i < n; i++) {
    // A failure here is the step's download failing: the caller handles it as such.
    TRY(patches.Steps[i].downloadSignature(c, i, n, listen));
    if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
  }
  // At the peak the downloads are all on disk (they go at the end), and the work directory
  // holds the tree of one step while the next is staged beside it: the first step writes its
  // tree afresh, each later one stages at most its whole tree before the commit replaces the
  // old files. The new build's signature is kept too. Unchanged files that are linked rather
  // than written, and staged files only of what changed, make this an upper bound.
  int64_t downloads = 0, peak = 0, previous = 0, lastSig = 0;
  for (auto& step : patches.Steps) {
    if (step.patchSize < 0) step.patchSize = RemoteSize(step.PatchURL);
    downloads += std::max<int64_t>(step.patchSize, 0);
    auto tree = quarn::SignedTree(step.sigFile);
    if (!tree) {
      // The apply says what is wrong with the signature; the need is then unknown.
      logging::Warn("cannot tell the new build's size", {{"sig", step.sigFile}, {"error", tree.error()}});
      return {};
    }
    peak = std::max(peak, previous + tree->size);
    previous = tree->size;
    struct stat st {};
    lastSig = ::stat(step.sigFile.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  diskNeed = downloads + peak + lastSig;
  TRY(CheckRoom(what(), diskNeed));
  if (auto space = StorageSpace(); space && 2 * (diskNeed + RoomMargin(diskNeed)) > space->available) {
    listen.Notify(update::Notification{.Message = {"update_status.disk_space_needed",
                                                   {{"need", FormatSize(diskNeed, true)},
                                                    {"free", FormatSize(space->available, false)},
                                                    {"mount", space->mountPoint}}},
                                       .Duration = std::chrono::seconds(15)});
  }
  return {};
}

errors::Result<void> GameUpdate::Apply(const update::Listen& listen, const ctx::Context& c) {
  auto applied = applyPlan(listen, c);
  if (applied) return applied;
  // Past applyPlan its work directory is gone, and so are its downloads unless they are kept:
  // what is free now is what the player can count on.
  return errors::Fail(WhenFull(what(), diskNeed, applied.error()));
}

errors::Result<void> GameUpdate::applyPlan(const update::Listen& listen, const ctx::Context& c) {
  // However this ends, the staging directories and work directory of the plan held at that
  // moment go, and so do its downloads unless a pause, a close or a lost link ended it: those
  // are continued by the next apply of the same plan.
  bool keepDownloads = false;
  atExit cleanup{[this, &keepDownloads] {
    eventgroup::Group group;
    deletePatchFiles(group, !keepDownloads);
    (void)group.ExecNoListen();
  }};

  listen.Event(update::Event{.Message = {"updating_game"}, .Progress = 0});
  const size_t n = patches.Steps.size();
  // A missing file of a step falls back to the full installation when that is possible.
  auto downloadFailed = [&](GamePatch& step, size_t i, const errors::Error& err) -> errors::Result<void> {
    if (errors::Is(err, download::ErrFileNotFound()) && canFallback(step)) {
      logging::Warn("patch not found, falling back to full install",
                    {{"from", step.From}, {"to", step.To}, {"url", step.PatchURL}});
      auto fellBack = fallback(listen, c);
      if (!fellBack) keepDownloads = KeepsDownloads(fellBack.error(), c);
      return fellBack;
    }
    keepDownloads = KeepsDownloads(err, c);
    return errors::Fail(errors::Errorf("error downloading patch %d: %w", i, err));
  };
  // Nothing of a patch is fetched before the build is known to fit.
  if (auto room = ensureRoom(listen, c); !room) {
    if (errors::As<NoRoom>(room.error())) return room;
    if (errors::Is(room.error(), update::ErrUpdateCanceled())) {
      keepDownloads = true;
      return room;
    }
    for (size_t i = 0; i < n; i++) {
      if (patches.Steps[i].sigFile.empty()) return downloadFailed(patches.Steps[i], i, room.error());
    }
    return room;
  }
  for (size_t i = 0; i < n; i++) {
    GamePatch& step = patches.Steps[i];
    if (auto got = step.download(c, i, n, listen); !got) return downloadFailed(step, i, got.error());
    if (c.Done()) {
      keepDownloads = true;
      return errors::Fail(update::ErrUpdateCanceled());
    }
  }

  listen.Event(update::Event{.Message = {"updating_game"}, .Progress = 0});
  if (auto r = rm::All(orlith::StorageDir(), workDir()); !r) {
    return errors::Fail(errors::Errorf("error creating work directory: %w", r.error()));
  }

  for (size_t j = 0; j < n; j++) {
    GamePatch& step = patches.Steps[j];
    // The first step reads the installed build and writes the work directory afresh, so
    // "latest" stays intact; later steps change the work directory in place.
    const std::string srcDir = j == 0 ? (curr ? latestDir() : std::string()) : workDir();
    const std::string freshDir = j == 0 ? workDir() : std::string();
    logging::Info("applying game update", {{"from", curr ? curr->build : 0},
                                           {"to", newest.build},
                                           {"step_from", step.From},
                                           {"step_to", step.To},
                                           {"src_dir", srcDir},
                                           {"dest_dir", freshDir}});
    if (auto applied = step.applyAndValidate(c, j, n, srcDir, freshDir, listen); !applied) {
      // Closed while applying: the downloads are whole and wait for the next start.
      keepDownloads = c.Done();
      return applied;
    }
  }

  listen.Event(update::Event{.Message = {"cleaning_files_game"}, .Progress = 0});
  if (auto r = helper::DeleteInstall(*env, "lkg"); !r) {
    logging::Error("failed to remove previous LKG game version", {{"error", r.error()}});
    return errors::Fail(errors::Errorf("error demoting old game version: %w", r.error()));
  }

  appstate::Dep dep;
  dep.Version = newest.version;
  dep.Build = newest.build;
  dep.Binary = relBinaryPath();
  dep.Directory = latestDir();
  // Examined in the work directory: the same file, recorded in the same step as the build.
  if (auto sizes = collectFileSizes(workDir()); sizes) {
    dep.FileSizes = std::move(*sizes);
  } else {
    report::Capture(sizes.error());
    logging::Error("failed to collect game file sizes", {{"error", sizes.error()}});
  }
  TRY(handOver(dep));
  env->Save("update_game");

  eventgroup::Group group;
  deletePatchFiles(group);
  group.Push([this]() { return helper::CleanLostGameBuilds(*env); });
  if (auto r = group.Exec(listen, update::EventInfo{.Message = {"cleaning_files_game"}}); !r) {
    report::Capture(r.error());
    logging::Error("error cleaning patch files", {{"error", r.error()}});
  }

  listen.Event(update::Event{.Message = {"updated_game"}, .Progress = 1});
  return {};
}

}  // namespace pkg
