// The updatable packages of a channel: the game build (patch plans from the patch service,
// patch downloads) and the Java runtime (version manifest, archive download, extraction, test
// run). Plans and manifests are cached for the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/files.h"
#include "base/io/progress.h"
#include "base/strfmt/strfmt.h"
#include "install/appstate/appstate.h"
#include "install/update/update.h"
#include "net/download/download.h"
#include "net/http/client.h"
#include "services/verget/verget.h"

namespace eventgroup {
class Group;
}

namespace pkg {

// ---- caches

// Forgets the cached launcher manifest, Java manifests and patch plans, in that order.
void InvalidateVersionManifests();
// The Java version manifest of `channel` (cached 10 minutes).
errors::Result<std::shared_ptr<const verget::Manifest>> JavaManifest(const std::string& channel);
// The launcher's version manifest of its own branch (cached 10 minutes).
errors::Result<std::shared_ptr<const verget::Manifest>> LauncherManifest();

// ---- room on disk

// An archive (the Java runtime, the launcher) unpacks to at most this many times its size, as
// far as the archives we publish go: the need counted before one is fetched, which cannot
// read the archive's own sizes.
inline constexpr int64_t kUnpackFactor = 4;

// Found with errors::As on an operation that ended for want of disk space, refused before it
// fetched anything or stopped by a full disk on the way; `text` is what the player reads.
struct NoRoom {
  std::string text;
};

// The free space kept beyond an operation's need: the log, the state file and the game's own
// writes go on while it runs.
int64_t RoomMargin(int64_t need);
// "1.3 GB": base 1024, one decimal, rounded up (a need) or down (what is free).
std::string FormatSize(int64_t bytes, bool roundUp);
// "Not enough disk space: <what> needs <need>, <free> is free on <mount point>." (or "…: only
// <free> is free on <mount point>." when the need is unknown), carrying NoRoom.
errors::Error NoRoomError(const std::string& what, int64_t need, const io::Space& space,
                          std::optional<errors::Error> cause);
// The free space of the file system holding the storage directory.
errors::Result<io::Space> StorageSpace();
// Refuses an operation (`what`: "this update") whose `need` in bytes, with the margin, does not
// fit the free space of the storage directory's file system. A need below 0 (unknown) or a
// file system that cannot be asked passes.
errors::Result<void> CheckRoom(const std::string& what, int64_t need);
// `err` as it is, unless it is a write refused for want of room (ENOSPC, EDQUOT): then the
// NoRoom error of `what` with the free space measured now, `err` as its cause. Call it once
// the operation's leftovers are gone.
errors::Error WhenFull(const std::string& what, int64_t need, const errors::Error& err);
// The length of `url`'s body from a HEAD request; -1 when the server does not tell.
int64_t RemoteSize(const std::string& url);

// ---- game

struct GameBuild {
  int64_t build = 0;
  std::string version;
};

// One step of a plan.
struct GamePatch {
  int64_t From = 0;  // 0: a full installation
  int64_t To = 0;
  std::string PatchURL;
  std::string SigURL;
  // Their lengths as the server announces them; -1 unknown.
  int64_t patchSize = -1;
  int64_t sigSize = -1;
  // Local files once downloaded; empty before and after clean-up.
  std::string patchFile = {};
  std::string sigFile = {};
  std::string stagingDir = {};
  // When set, only the new files at these paths are written; the others are skipped.
  std::optional<std::set<std::string>> onlyFiles = {};

  // Downloads the signature of step `index` of `count` unless it is here already: the
  // signatures go first, in the first tenth of the progress, since they tell what the new
  // trees will take on disk.
  errors::Result<void> downloadSignature(const ctx::Context& c, size_t index, size_t count,
                                         const update::Listen& listen);
  // Downloads the signature (unless here already) and the patch of step `index` of `count`,
  // with progress events.
  errors::Result<void> download(const ctx::Context& c, size_t index, size_t count, const update::Listen& listen);
  // Applies the patch to the build in `srcDir` (empty: none), writing the new build into
  // `freshDir`, or changing `srcDir` in place through a staging directory when it is empty,
  // and validates the result against the step's signature as it goes (see quarn::Apply).
  // A validation error carries quarn::InvalidTree.
  errors::Result<void> apply(const ctx::Context& c, const std::string& srcDir, const std::string& freshDir,
                             const std::function<void(double)>& progress,
                             const std::function<void(double)>& validationProgress);
  // Step `index` of `count`: applies and validates it (as apply does), with the step's
  // progress events; a cancel gives update::ErrUpdateCanceled.
  errors::Result<void> applyAndValidate(const ctx::Context& c, size_t index, size_t count, const std::string& srcDir,
                                        const std::string& freshDir, const update::Listen& listen);
  // A new directory under $XDG_CACHE_HOME (when set and not empty), else $TMPDIR, else /tmp.
  errors::Result<std::string> mkStagingDir() const;
  // Names the step in its kept downloads' records.
  std::string keptOwner() const { return strfmt::Sprintf("game %d->%d", From, To); }
};
void from_json(const nlohmann::json& j, GamePatch& p);

struct GamePatchSet {
  std::vector<GamePatch> Steps;
};
void from_json(const nlohmann::json& j, GamePatchSet& s);

// Cache key of a plan. The client is part of the identity: another sign-in, another plan.
struct GamePatchReq {
  int64_t from = 0;
  std::string ch;
  std::shared_ptr<const http::Client> client;
  bool operator<(const GamePatchReq& o) const;
};

// The plan from build `from` on `channel` (cached 10 minutes per request).
errors::Result<GamePatchSet> GetPatchSet(const GamePatchReq& req);

class Game final : public update::Package {
 public:
  errors::Result<std::shared_ptr<update::Interface>> CheckForUpdate(const std::shared_ptr<appstate::State>& state,
                                                                    auth::Controller* auth) override;
};

// The game package's pending update.
class GameUpdate final : public update::Interface {
 public:
  GameUpdate(std::shared_ptr<appstate::State> env, std::optional<GameBuild> curr, GameBuild newest,
             GamePatchSet patches, std::shared_ptr<const http::Client> client)
      : env(std::move(env)),
        curr(std::move(curr)),
        newest(std::move(newest)),
        patches(std::move(patches)),
        client(std::move(client)) {}

  errors::Result<void> Apply(const update::Listen& listen, const ctx::Context& c) override;
  void Populate(update::List& list) const override;
  std::vector<std::string> KeptURLs() const override;

  std::shared_ptr<appstate::State> env;
  std::optional<GameBuild> curr;
  GameBuild newest;
  GamePatchSet patches;
  std::shared_ptr<const http::Client> client;
  bool didFallback = false;
  // The extra disk the update needs at its peak, once the signatures are in; -1 before.
  int64_t diskNeed = -1;

  // What the texts call the operation when not empty ("this repair").
  std::string purpose;
  // The purpose, else "this update", or "this installation" without a build to update.
  std::string what() const;
  // Fetches every step's signature, then refuses the update when its peak need does not fit
  // (see CheckRoom); tells the player the need when it is close to what is free.
  errors::Result<void> ensureRoom(const update::Listen& listen, const ctx::Context& c);
  errors::Result<void> applyPlan(const update::Listen& listen, const ctx::Context& c);

  errors::Result<void> fallback(const update::Listen& listen, const ctx::Context& c);
  bool canFallback(const GamePatch& step) const;
  std::string latestDir() const;
  std::string workDir() const;
  static std::string relBinaryPath();
  // Saves the new build's signature and records it in `record`.
  errors::Result<void> saveSig(appstate::State& record);
  // "assets" → the size of Assets.zip at the top of `dir`.
  errors::Result<std::map<std::string, int64_t>> collectFileSizes(const std::string& dir) const;
  // Puts the work directory in place as "latest", the replaced build as last known good,
  // and commits both records and the new signature to the state file. Journaled: a kill at
  // any point is settled by the next load of the channel's state.
  errors::Result<void> handOver(const appstate::Dep& dep);
  // Appends the removal of the staging directories, the work directory and, with `downloads`,
  // the plan's kept downloads.
  void deletePatchFiles(eventgroup::Group& group, bool downloads = true);
};

// ---- Java runtime

class Java final : public update::Package {
 public:
  errors::Result<std::shared_ptr<update::Interface>> CheckForUpdate(const std::shared_ptr<appstate::State>& state,
                                                                    auth::Controller* auth) override;
};

class JavaUpdate final : public update::Interface {
 public:
  JavaUpdate(std::shared_ptr<appstate::State> env, std::optional<std::string> remove, std::string install,
             verget::Release rel)
      : env(std::move(env)), remove(std::move(remove)), install(std::move(install)), rel(std::move(rel)) {}

  errors::Result<void> Apply(const update::Listen& listen, const ctx::Context& c) override;
  void Populate(update::List& list) const override;
  std::vector<std::string> KeptURLs() const override { return {rel.URL}; }

  // Apply once the runtime is known to fit.
  errors::Result<void> installRuntime(const update::Listen& listen, const ctx::Context& c);
  // "the Java runtime update", or "…installation" without a runtime to replace.
  std::string what() const;
  // The archive and what it unpacks to.
  int64_t diskNeed() const;

  // Removes the runtime the update replaced, now at `dir` (a failure is reported and logged,
  // not returned).
  void uninstall(const std::string& dir) const;
  // Runs `path --version` in a process group of its own; a start, wait or exit-status failure
  // is an error. A cancelled `c` ends the whole group at once (ErrUpdateCanceled), as does the
  // time limit.
  errors::Result<void> validateBin(const std::string& path, const ctx::Context& c = ctx::Context::Background()) const;
  std::string latestDir() const;
  // Where the new runtime is unpacked and test-run before it takes the place of latestDir().
  std::string freshDir() const;

  // The archive's length as the server announces it; -1 unknown.
  int64_t downloadSize = -1;
  // How long the test run may take before the runtime counts as broken.
  std::chrono::milliseconds testRunLimit = std::chrono::seconds(60);
  const std::string pkg = "jre";
  std::shared_ptr<appstate::State> env;
  std::optional<std::string> remove;
  std::string install;
  verget::Release rel;
};

// ---- launcher

// The launcher itself, updated from the version manifest of its own branch. Only "release"
// and "stage" builds update themselves.
class Launcher final : public update::Package {
 public:
  // Both arguments are ignored and may be null.
  errors::Result<std::shared_ptr<update::Interface>> CheckForUpdate(const std::shared_ptr<appstate::State>& state,
                                                                    auth::Controller* auth) override;
  // The check after the branch's: the manifest of the launcher's branch against our version.
  errors::Result<std::shared_ptr<update::Interface>> checkManifest();
  std::string currentVersion() const;
  // Logs and reports a check problem that is not the check's error.
  void logError(const errors::Error& err) const;
};

// The launcher's pending update: download, unpack into its version directory, test-run the
// new executable, start it as the update helper and end this process.
class LauncherUpdate final : public update::Interface {
 public:
  LauncherUpdate(std::string install, verget::Release rel) : install(std::move(install)), rel(std::move(rel)) {}

  // Returns only on failure: success ends the process with status 0 (the helper takes over).
  errors::Result<void> Apply(const update::Listen& listen, const ctx::Context& c) override;
  void Populate(update::List&) const override {}

  // Apply up to the hand-over, once the archive is known to fit.
  errors::Result<void> downloadAndHandOver(const update::Listen& listen, const ctx::Context& c);
  // The archive and what it unpacks to.
  int64_t diskNeed() const;
  // The archive's length as the server announces it; -1 unknown.
  int64_t downloadSize = -1;

  // Runs `path -test`; anything but a start and exit status 0 is "not functional".
  errors::Result<void> validateBin(const std::string& path) const;
  // Starts `path` as the update helper and ends this process; returns only a failure.
  errors::Result<void> selfUpdate(const std::string& path) const;
  std::string versionDir() const;

  const std::string pkg = "launcher";
  std::string install;
  verget::Release rel;
};

// ---- downloads and progress

// Downloads `url` into the downloads directory (checked against `sha256` unless empty) with the
// progress events of `info`; a cancelled `c` gives update::ErrUpdateCanceled.
errors::Result<std::string> Download(const ctx::Context& c, const std::string& url, const std::string& sha256,
                                     const update::Listen& listen, update::EventInfo info);
// The same as a kept download of `owner` (see download::Kept): a pause, a close or a lost link
// leaves the part for the next apply, which continues it. download::Discard removes it.
errors::Result<std::string> KeptDownload(const ctx::Context& c, const std::string& url, const std::string& sha256,
                                         const std::string& owner, const update::Listen& listen,
                                         update::EventInfo info);
// Whether an update that ended with `err` keeps its downloads: a pause or a close (the
// update's context ended) or a lost link; a Cancel removes them afterwards.
bool KeepsDownloads(const errors::Error& err, const ctx::Context& c);
// The progress callback of a download phase: events with the download counters and the
// "cancelling updates" cancel button, sent when the progress gate passes (at most one per
// `spacing`: the gate passes every piece of a phase's first hundredth, which on a fast link
// would flood the page) or the speed changed. `listen` outlives it.
download::Progress DownloadReporter(const update::Listen& listen, update::EventInfo info,
                                    std::chrono::steady_clock::duration spacing = std::chrono::milliseconds(20));

// A patch-engine progress consumer whose fractions reach `progress` thinned by the progress
// gate; engine messages go to the debug log.
io::ProgressConsumer NewStateConsumer(std::function<void(double)> progress);

}  // namespace pkg
