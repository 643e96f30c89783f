// Applying game updates against the local publisher services and their generated builds:
// the trees on disk, the records in the state, the events, and what is left after a
// cancel, a missing patch or a damaged download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/io/files.h"
#include "harness.h"
#include "install/appstate/handover.h"
#include "install/buildscan/buildscan.h"
#include "install/helper/helper.h"
#include "install/pkg/pkg.h"
#include "install/update/update.h"
#include "install/updater/recording_listen.h"
#include "net/download/download.h"
#include "oauth_flow.h"
#include "services/auth/controller.h"
#include "services/endpoints/endpoints.h"
#include "services/oauth/oauth.h"
#include "signed_in.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A child applying an update for the kill test runs in its parent's storage directory.
constexpr const char* kChildVar = "ORLITH_GAME_APPLY_CHILD";
// When set, the child kills itself right after that step (0 the first) of the hand-over's
// durable steps, counted from the sync of the new tree.
constexpr const char* kKillAtVar = "ORLITH_GAME_APPLY_KILL_AT";

// Removed at exit, however the tests ended; the kill test's child shares its parent's.
const std::string kHome = testsupport::DataHome("pkg-game-apply");

const std::string kBuilds = testsupport::TestContentDir() + "/builds/release/";

std::string Version(int build) { return "1." + std::to_string(build) + ".0"; }

using Listen = testsupport::RecordingListen;

// Relative path → content of every file; directories as "<path>/".
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

bool SameTree(const std::string& a, const std::string& b) {
  auto ta = Tree(a), tb = Tree(b);
  return !ta.empty() && ta == tb;
}

bool EmptyOrMissing(const std::string& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// Relative path → inode of every regular file.
std::map<std::string, ino_t> Inodes(const std::string& root) {
  std::map<std::string, ino_t> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[fs::relative(e.path(), root)] = st.st_ino;
  }
  return out;
}

// The files that two trees hold as the very same inode.
std::set<std::string> SharedFiles(const std::string& a, const std::string& b) {
  std::set<std::string> out;
  auto ib = Inodes(b);
  for (const auto& [path, ino] : Inodes(a)) {
    if (auto it = ib.find(path); it != ib.end() && it->second == ino) out.insert(path);
  }
  return out;
}

// The one file the generated builds never change.
const std::set<std::string> kUnchanged = {"Client/OrlithClient"};

// Runs the publisher's tool quietly; its exit status.
int Quarn(std::vector<std::string> args) {
  args.insert(args.begin(), ORLITH_QUARN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GameApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // The staging directories of in-place steps land here, where the test can look.
    cache_ = kHome + "/cache";
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    fs::remove_all(orlith::ChannelDir("release"));
    fs::remove_all(orlith::DownloadsDir());
    ASSERT_NO_FATAL_FAILURE(Serve(testsupport::TestContentDir()));
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
  }
  void TearDown() override { endpoints::ResetForTest(); }

  // (Re)starts the services over `content` and signs in to them.
  void Serve(const std::string& content) {
    svc_.reset();
    pkgtest::SignedIn in;
    ASSERT_NO_FATAL_FAILURE(pkgtest::StartSignedIn(content, kHome + "/account.dat", in));
    svc_ = std::move(in.services);
    auth_ = std::move(in.auth);
    tokens_ = in.tokens;
  }

  // The services' URL of a file of the release channel's game content.
  std::string GameUrl(const std::string& file) const {
    return svc_->Url("launcher", "/static/game/release/linux-amd64/" + file);
  }

  // The pending update to build `newest`, as the game package's check makes it.
  std::shared_ptr<pkg::GameUpdate> Pending(int newest) {
    auto set = svc_->Admin("POST", "/patchline",
                           {{"channel", "release"}, {"newest", newest}, {"buildVersion", Version(newest)}});
    EXPECT_TRUE(set.has_value()) << set.error().Message();
    pkg::InvalidateVersionManifests();
    std::optional<pkg::GameBuild> curr;
    if (auto dep = state_->GetDependency("game")) curr = pkg::GameBuild{dep->Build, dep->Version};
    auto client = auth_->GetClient();
    auto plan = pkg::GetPatchSet(pkg::GamePatchReq{curr ? curr->build : 0, "release", client});
    EXPECT_TRUE(plan.has_value()) << plan.error().Message();
    if (!plan) return nullptr;
    return std::make_shared<pkg::GameUpdate>(state_, curr, pkg::GameBuild{newest, Version(newest)}, *plan, client);
  }

  // The channel's Java runtime, as its package installs it.
  void InstallRuntime() {
    auto java = pkg::Java().CheckForUpdate(state_, nullptr);
    ASSERT_TRUE(java.has_value() && *java) << (java ? "" : java.error().Message());
    Listen listen;
    auto r = (*java)->Apply(listen, ctx::Context::Background());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  void Install(int build) {
    Listen listen;
    auto u = Pending(build);
    ASSERT_TRUE(u);
    auto r = u->Apply(listen, ctx::Context::Background());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  void AddFault(const std::string& file, nlohmann::json fault) {
    fault["host"] = "launcher";
    fault["path"] = "/static/game/release/linux-amd64/" + file;
    auto id = svc_->AddFault(fault);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
  }

  std::string Latest() const { return orlith::VersionDir("game", "release", "latest"); }
  std::string WorkDir() const { return orlith::VersionDir("game", "release", ".patch-work-dir"); }

  // Nothing of a finished or abandoned update is left behind.
  void ExpectNoLeftovers() const {
    EXPECT_FALSE(fs::exists(WorkDir()));
    EXPECT_TRUE(EmptyOrMissing(cache_)) << "staging directory left in " << cache_;
    EXPECT_TRUE(EmptyOrMissing(orlith::DownloadsDir())) << "downloads left";
  }

  // The build `build` is installed in "latest" and recorded, here and in the state file.
  void ExpectInstalled(int build) const {
    EXPECT_TRUE(SameTree(Latest(), kBuilds + std::to_string(build)));
    auto game = state_->GetDependency("game");
    ASSERT_TRUE(game.has_value());
    EXPECT_EQ(game->Version, Version(build));
    EXPECT_EQ(game->Build, build);
    EXPECT_EQ(game->Directory, Latest());
    EXPECT_EQ(game->Binary, "Client/OrlithClient");
    const auto assets = fs::file_size(kBuilds + std::to_string(build) + "/Assets.zip");
    EXPECT_EQ(game->FileSize("assets"), static_cast<int64_t>(assets));
    auto sig = state_->FindDependency("sig", Version(build));
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(fs::exists(sig->File()));
    auto saved = appstate::Load("release");
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->GetDependency("game"), game);
  }

  std::string cache_;
  nlohmann::json tokens_;
  std::unique_ptr<testsupport::DevServicesProcess> svc_;
  std::unique_ptr<auth::Controller> auth_;
  std::shared_ptr<appstate::State> state_;
};

TEST_F(GameApply, FirstInstallThenAnUpdateThroughTwoSteps) {
  Listen first;
  auto install = Pending(1);
  ASSERT_TRUE(install);
  update::List list;
  install->Populate(list);
  EXPECT_EQ(list.PrimaryAction, update::kActionInstall);
  auto r = install->Apply(first, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ExpectInstalled(1);
  EXPECT_FALSE(state_->GetDependency("lkg").has_value());
  ExpectNoLeftovers();

  Listen listen;
  auto u = Pending(3);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->patches.Steps.size(), 2u);
  r = u->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ExpectInstalled(3);
  auto lkg = state_->GetDependency("lkg");
  ASSERT_TRUE(lkg.has_value());
  EXPECT_EQ(lkg->Version, Version(1));
  EXPECT_EQ(lkg->Directory, orlith::VersionDir("game", "release", helper::BuildDirName(1)));
  EXPECT_TRUE(SameTree(lkg->Directory, kBuilds + "1"));
  EXPECT_TRUE(state_->FindDependency("sig", Version(1)).has_value());  // both builds can be validated
  // The channel holds exactly the new build and the one it replaced.
  std::set<std::string> dirs;
  for (const auto& e : fs::directory_iterator(orlith::PackageDir("game", "release"))) dirs.insert(e.path().filename());
  EXPECT_EQ(dirs, (std::set<std::string>{"latest", "build-1"}));
  ExpectNoLeftovers();

  // Progress: step k of 2 applies within [(k-1)/2, (k-1)/2 + 1/4] and validates within
  // [(k-1)/2 + 1/4, k/2]; the first "applying_patch" of a step has no cancel button.
  auto events = listen.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Message.ID, "updating_game");
  EXPECT_EQ(events.back().Message.ID, "updated_game");
  EXPECT_EQ(events.back().Progress, 1);
  std::map<std::string, int> seen;
  for (const auto& e : events) {
    const std::string& id = e.Message.ID;
    if (id != "applying_patch" && id != "validating_patch") continue;
    const int k = e.Message.Params["current"];
    EXPECT_EQ(e.Message.Params["total"], 2);
    const double lo = (k - 1) / 2.0 + (id == "validating_patch" ? 0.25 : 0);
    EXPECT_GE(e.Progress, lo - 1e-9) << id << " " << k;
    EXPECT_LE(e.Progress, lo + 0.25 + 1e-9) << id << " " << k;
    const std::string key = id + std::to_string(k);
    if (seen[key]++ == 0 && id == "applying_patch") {
      EXPECT_EQ(e.Progress, lo);
      EXPECT_FALSE(e.CancelInfo.has_value());
    } else {
      ASSERT_TRUE(e.CancelInfo.has_value());
      EXPECT_EQ(e.CancelInfo->Message.ID, "update_status.cancelling_updates");
    }
  }
  for (const char* key : {"applying_patch1", "applying_patch2", "validating_patch1", "validating_patch2"}) {
    EXPECT_GT(seen[key], 0) << key;
  }
}

TEST_F(GameApply, ACancelInAnyPhaseOfTheSecondStepLeavesLatestAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Install(1));
  for (const char* phase : {"downloading_patch", "applying_patch", "validating_patch"}) {
    SCOPED_TRACE(phase);
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    Listen listen;
    bool cancelled = false;
    listen.onEvent = [&, phase](const update::Event& e) {
      if (e.Message.ID == phase && e.Message.Params.value("current", 0) == 2 && e.CancelInfo) {
        cancelled = true;
        cancel();
      }
    };
    auto u = Pending(3);
    ASSERT_TRUE(u);
    auto r = u->Apply(listen, c);
    ASSERT_TRUE(cancelled);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), update::ErrUpdateCanceled())) << r.error().Message();
    ExpectInstalled(1);
    EXPECT_FALSE(state_->GetDependency("lkg").has_value());
    EXPECT_FALSE(fs::exists(WorkDir()));
    EXPECT_TRUE(EmptyOrMissing(cache_)) << "staging directory left in " << cache_;
    // The end of the context is a pause or a close: the plan's downloads stay for its next
    // apply (the launcher's Cancel removes them), and nothing else does.
    const auto urls = u->KeptURLs();
    const auto kept = download::KeptParts();
    EXPECT_FALSE(kept.empty());
    for (const auto& part : kept) EXPECT_NE(std::find(urls.begin(), urls.end(), part.url), urls.end()) << part.url;
    download::Clean([](const download::KeptPart&) { return false; });
    EXPECT_TRUE(EmptyOrMissing(orlith::DownloadsDir()));
    for (const auto& e : listen.Events()) EXPECT_NE(e.Message.ID, "updated_game");
  }
}

// Paused in the second step's download: the next apply of the same plan asks for nothing of the
// first step again and only the rest of the second.
TEST_F(GameApply, APausedUpdateContinuesItsDownloadsOnTheNextApply) {
  ASSERT_NO_FATAL_FAILURE(Install(1));
  ASSERT_TRUE(svc_->Admin("DELETE", "/requests").has_value());
  ASSERT_NO_FATAL_FAILURE(AddFault("2-3.pwr", {{"rate_bps", 2000000}}));
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  Listen listen;
  listen.onEvent = [&, cancel = cancel](const update::Event& e) {
    if (e.Message.ID == "downloading_patch" && e.Message.Params.value("current", 0) == 2 && e.DownloadProgress > 0)
      cancel();
  };
  auto paused = Pending(3);
  ASSERT_TRUE(paused);
  auto r = paused->Apply(listen, c);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(errors::Is(r.error(), update::ErrUpdateCanceled())) << r.error().Message();
  ASSERT_TRUE(svc_->ClearFaults().has_value());

  Listen again;
  auto resumed = Pending(3);
  ASSERT_TRUE(resumed);
  auto done = resumed->Apply(again, ctx::Context::Background());
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  ExpectInstalled(3);
  ExpectNoLeftovers();
  auto log = svc_->Admin("GET", "/requests");
  ASSERT_TRUE(log.has_value());
  std::map<std::string, std::vector<std::string>> ranges;
  for (const auto& q : (*log)["requests"])
    // HEADs only ask the size before the check for room.
    if (q["path"].get<std::string>().ends_with(".pwr") && q.value("method", "") == "GET")
      ranges[q["path"]].push_back(q["range"]);
  const std::string dir = "/static/game/release/linux-amd64/";
  EXPECT_EQ(ranges[dir + "1-2.pwr"], std::vector<std::string>{""});
  ASSERT_EQ(ranges[dir + "2-3.pwr"].size(), 2u);
  EXPECT_TRUE(ranges[dir + "2-3.pwr"][1].starts_with("bytes=")) << ranges[dir + "2-3.pwr"][1];
}

TEST_F(GameApply, AMissingStepPatchFallsBackToAFullInstallAndKeepsTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(InstallRuntime());
  ASSERT_NO_FATAL_FAILURE(Install(1));
  ASSERT_NO_FATAL_FAILURE(AddFault("1-2.pwr", {{"status", 404}}));

  Listen listen;
  auto u = Pending(3);
  ASSERT_TRUE(u);
  auto r = u->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(u->didFallback);
  ExpectInstalled(3);
  // The uninstalled build was the only one: nothing is last known good now.
  EXPECT_FALSE(state_->GetDependency("lkg").has_value());
  EXPECT_FALSE(state_->FindDependency("sig", Version(1)).has_value());
  ExpectNoLeftovers();

  auto notes = listen.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Message.ID, "update_status.fallback_to_full_install");
  EXPECT_FALSE(notes[0].Type.has_value());
  EXPECT_EQ(notes[0].Duration, std::chrono::milliseconds(30000));
  bool uninstalling = false;
  for (const auto& e : listen.Events()) uninstalling |= e.Message.ID == "uninstalling_game_version";
  EXPECT_TRUE(uninstalling);

  // The uninstall took the channel directory; the runtime the state records is there again.
  auto jre = state_->GetDependency("jre");
  ASSERT_TRUE(jre.has_value());
  EXPECT_TRUE(fs::exists(jre->File())) << jre->File();
  auto saved = appstate::Load("release");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->GetDependency("jre"), jre);
}

// A plan for a new player may chain from a base build; a missing later step then falls back
// with nothing installed to uninstall.
TEST_F(GameApply, AMissingStepPatchWithNoBuildInstalledFallsBackToAFullInstall) {
  ASSERT_NO_FATAL_FAILURE(InstallRuntime());
  const auto jre = state_->GetDependency("jre");
  ASSERT_TRUE(jre.has_value());
  ASSERT_NO_FATAL_FAILURE(AddFault("1-2.pwr", {{"status", 404}}));
  auto set = svc_->Admin("POST", "/patchline", {{"channel", "release"}, {"newest", 3}, {"buildVersion", Version(3)}});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  pkg::InvalidateVersionManifests();
  pkg::GamePatchSet chain;
  for (int b = 1; b <= 3; b++) {
    const std::string pwr = (b == 1 ? "0" : std::to_string(b - 1)) + "-" + std::to_string(b) + ".pwr";
    chain.Steps.push_back(pkg::GamePatch{
        .From = b - 1, .To = b, .PatchURL = GameUrl(pwr), .SigURL = GameUrl(std::to_string(b) + ".sig")});
  }
  pkg::GameUpdate u(state_, std::nullopt, pkg::GameBuild{3, Version(3)}, chain, auth_->GetClient());

  Listen listen;
  auto r = u.Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(u.didFallback);
  ASSERT_EQ(u.patches.Steps.size(), 1u);
  EXPECT_EQ(u.patches.Steps[0].From, 0);  // the services' full installation
  ExpectInstalled(3);
  EXPECT_FALSE(state_->GetDependency("lkg").has_value());
  ExpectNoLeftovers();
  // Nothing was installed: no word to the player, nothing uninstalled.
  EXPECT_TRUE(listen.Notes().empty());
  for (const auto& e : listen.Events()) EXPECT_NE(e.Message.ID, "uninstalling_game_version");

  // The runtime is where it was, recorded in memory and in the file.
  EXPECT_EQ(state_->GetDependency("jre"), jre);
  EXPECT_TRUE(fs::exists(jre->File())) << jre->File();
  auto saved = appstate::Load("release");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->GetDependency("jre"), jre);
}

// The size of Assets.zip is what Play checks before it starts the game. A build without one
// installs and records no size, so Play has nothing to compare; above all it must not keep
// the size of the build it replaced, or every start would fail with "invalid file sizes".
TEST_F(GameApply, ABuildWithoutAssetsInstallsWithNoFileSizes) {
  // The first generated build and the same without Assets.zip, patches and signatures made
  // as the services' generator makes them.
  const std::string content = kHome + "/no-assets", tree = kHome + "/no-assets-build";
  const std::string gen = testsupport::TestContentDir() + "/static/game/release/linux-amd64/";
  const std::string dir = content + "/static/game/release/linux-amd64/";
  fs::remove_all(content);
  fs::remove_all(tree);
  fs::create_directories(dir);
  fs::copy(kBuilds + "1", tree, fs::copy_options::recursive);
  ASSERT_TRUE(fs::remove(tree + "/Assets.zip"));
  fs::copy_file(gen + "0-1.pwr", dir + "0-1.pwr");
  fs::copy_file(gen + "1.sig", dir + "1.sig");
  ASSERT_EQ(Quarn({"diff", kBuilds + "1", tree, dir + "1-2.pwr", "--sig", dir + "2.sig"}), 0);
  const std::string rel = "game/release/linux-amd64/";
  const nlohmann::json release = {
      {"builds", {{{"build", 1}, {"version", Version(1)}}, {{"build", 2}, {"version", Version(2)}}}},
      {"patches",
       {{{"from", 0}, {"to", 1}, {"pwr", rel + "0-1.pwr"}, {"sig", rel + "1.sig"}},
        {{"from", 1}, {"to", 2}, {"pwr", rel + "1-2.pwr"}, {"sig", rel + "2.sig"}}}}};
  std::ofstream(content + "/index.json") << nlohmann::json{{"platforms", {{"linux-amd64", {{"release", release}}}}}};
  ASSERT_NO_FATAL_FAILURE(Serve(content));

  ASSERT_NO_FATAL_FAILURE(Install(1));
  const auto first = state_->GetDependency("game");
  ASSERT_TRUE(first.has_value() && first->FileSize("assets").has_value());

  testsupport::LogCapture log;
  Listen listen;
  auto u = Pending(2);
  ASSERT_TRUE(u);
  auto r = u->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(SameTree(Latest(), tree));
  auto game = state_->GetDependency("game");
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->Build, 2);
  EXPECT_EQ(game->Directory, Latest());
  EXPECT_TRUE(game->FileSizes.empty());
  auto saved = appstate::Load("release");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->GetDependency("game"), game);
  // The build it replaced keeps its own size.
  auto lkg = state_->GetDependency("lkg");
  ASSERT_TRUE(lkg.has_value());
  EXPECT_EQ(lkg->FileSizes, first->FileSizes);
  EXPECT_FALSE(log.Matching({"failed to collect game file sizes", "error stating", "Assets.zip"}).empty());
  ExpectNoLeftovers();
}

// An update writes only what changed: the new build and the one it replaces share the
// unchanged files, and each keeps its bytes as the older one is demoted, then removed.
TEST_F(GameApply, UnchangedFilesAreSharedWithTheBuildReplacedAndOutliveIt) {
  ASSERT_NO_FATAL_FAILURE(Install(1));
  ASSERT_NO_FATAL_FAILURE(Install(2));
  const std::string build1 = orlith::VersionDir("game", "release", helper::BuildDirName(1));
  const std::string build2 = orlith::VersionDir("game", "release", helper::BuildDirName(2));
  EXPECT_EQ(SharedFiles(Latest(), build1), kUnchanged);
  EXPECT_TRUE(SameTree(build1, kBuilds + "1"));
  const auto inodes = Inodes(Latest());

  // Build 2 is demoted and build 1, which shared a file with both, goes.
  ASSERT_NO_FATAL_FAILURE(Install(3));
  ExpectInstalled(3);
  EXPECT_FALSE(fs::exists(build1));
  EXPECT_TRUE(SameTree(build2, kBuilds + "2"));
  EXPECT_EQ(Inodes(build2), inodes);
  EXPECT_EQ(SharedFiles(Latest(), build2), kUnchanged);
}

TEST_F(GameApply, UninstallingOneOfTwoBuildsSharingFilesLeavesTheOtherIntact) {
  struct Case {
    std::string package, stays;
    int other;  // the build that stays
  };
  const std::string build1 = orlith::VersionDir("game", "release", helper::BuildDirName(1));
  const Case cases[] = {{"game", build1, 1}, {"lkg", Latest(), 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.package);
    fs::remove_all(orlith::ChannelDir("release"));
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
    ASSERT_NO_FATAL_FAILURE(Install(1));
    ASSERT_NO_FATAL_FAILURE(Install(2));
    ASSERT_EQ(SharedFiles(Latest(), build1), kUnchanged);
    const auto inodes = Inodes(tc.stays);
    auto dep = state_->GetDependency(tc.package);
    ASSERT_TRUE(dep.has_value());
    const buildscan::GameInstall install{
        .Channel = "release", .Package = tc.package, .Version = dep->Version, .InstallDir = dep->Directory};
    Listen listen;
    auto r = install.Uninstall(listen, *state_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE(fs::exists(dep->Directory));
    EXPECT_TRUE(SameTree(tc.stays, kBuilds + std::to_string(tc.other)));
    EXPECT_EQ(Inodes(tc.stays), inodes);
  }
}

// The second step of an update changes the work directory in place, where the first left
// links to the installed build: the file it patches becomes the new build's own.
TEST_F(GameApply, AnInPlaceStepOverASharedFileLeavesTheOldBuildAlone) {
  // Builds 1 and 2 as generated, and a build 3 that changes the file they share.
  const std::string content = kHome + "/in-place", tree = kHome + "/in-place-build";
  const std::string gen = testsupport::TestContentDir() + "/static/game/release/linux-amd64/";
  const std::string dir = content + "/static/game/release/linux-amd64/";
  fs::remove_all(content);
  fs::remove_all(tree);
  fs::create_directories(dir);
  fs::copy(kBuilds + "2", tree, fs::copy_options::recursive);
  std::ofstream(tree + "/Client/OrlithClient", std::ios::app) << "patched";
  for (const char* f : {"0-1.pwr", "1.sig", "1-2.pwr", "2.sig"}) fs::copy_file(gen + f, dir + f);
  ASSERT_EQ(Quarn({"diff", kBuilds + "2", tree, dir + "2-3.pwr", "--sig", dir + "3.sig"}), 0);
  const std::string rel = "game/release/linux-amd64/";
  nlohmann::json builds = nlohmann::json::array(), patches = nlohmann::json::array();
  for (int b = 1; b <= 3; b++) {
    builds.push_back({{"build", b}, {"version", Version(b)}});
    const std::string pwr = b == 1 ? "0-1.pwr" : std::to_string(b - 1) + "-" + std::to_string(b) + ".pwr";
    patches.push_back({{"from", b - 1}, {"to", b}, {"pwr", rel + pwr}, {"sig", rel + std::to_string(b) + ".sig"}});
  }
  std::ofstream(content + "/index.json") << nlohmann::json{
      {"platforms", {{"linux-amd64", {{"release", {{"builds", builds}, {"patches", patches}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(Serve(content));

  ASSERT_NO_FATAL_FAILURE(Install(1));
  const auto inodes = Inodes(Latest());
  Listen listen;
  auto u = Pending(3);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->patches.Steps.size(), 2u);
  auto r = u->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(SameTree(Latest(), tree));
  auto lkg = state_->GetDependency("lkg");
  ASSERT_TRUE(lkg.has_value());
  EXPECT_TRUE(SameTree(lkg->Directory, kBuilds + "1"));
  EXPECT_EQ(Inodes(lkg->Directory), inodes);
  EXPECT_TRUE(SharedFiles(Latest(), lkg->Directory).empty());
  ExpectNoLeftovers();
}

TEST_F(GameApply, AMissingPatchOfAFullInstallIsADownloadError) {
  ASSERT_NO_FATAL_FAILURE(AddFault("0-1.pwr", {{"status", 404}}));
  Listen listen;
  auto u = Pending(1);
  ASSERT_TRUE(u);
  auto r = u->Apply(listen, ctx::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("error downloading patch 0: ")) << r.error().Message();
  EXPECT_TRUE(errors::Is(r.error(), download::ErrFileNotFound()));
  EXPECT_FALSE(u->didFallback);
  EXPECT_TRUE(listen.Notes().empty());
  EXPECT_FALSE(fs::exists(Latest()));
  EXPECT_FALSE(state_->GetDependency("game").has_value());
  ExpectNoLeftovers();
}

TEST_F(GameApply, ADamagedDownloadFailsItsStepAndDemotesNothing) {
  struct Case {
    std::string file;
    std::string error;  // the failure names the step the damaged file belongs to
  };
  const Case cases[] = {
      {"1-2.pwr", "patch 0: "},
      {"3.sig", "error validating patch 1: "},
  };
  ASSERT_NO_FATAL_FAILURE(Install(1));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    ASSERT_TRUE(svc_->ClearFaults().has_value());
    ASSERT_NO_FATAL_FAILURE(AddFault(tc.file, {{"corrupt", true}}));
    Listen listen;
    auto u = Pending(3);
    ASSERT_TRUE(u);
    auto r = u->Apply(listen, ctx::Context::Background());
    ASSERT_FALSE(r.has_value());
    const std::string msg = r.error().Message();
    EXPECT_NE(msg.find(tc.error), std::string::npos) << msg;
    EXPECT_TRUE(msg.starts_with("error applying patch") || msg.starts_with("error validating patch")) << msg;
    ExpectInstalled(1);
    EXPECT_FALSE(state_->GetDependency("lkg").has_value());
    ExpectNoLeftovers();
  }
}

// The child of the kill test: applies the update from build 1 to build 3 announced by its
// parent, in the parent's storage directory, and is killed somewhere along the way.
TEST(GameApplyKill, Child) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "run by the kill test only";
  endpoints::ResetForTest(std::getenv("ORLITH_TEST_DOMAIN"));
  auth::Controller auth(kHome + "/child-account.dat", oauth::DefaultConfig());
  oauth::Token t;
  t.AccessToken = std::getenv("ORLITH_TEST_ACCESS");
  ASSERT_TRUE(auth.Login(t).has_value());
  auto state = appstate::Load("release");
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  auto env = std::make_shared<appstate::State>(*state);
  auto game = env->GetDependency("game");
  ASSERT_TRUE(game.has_value());
  auto plan = pkg::GetPatchSet(pkg::GamePatchReq{game->Build, "release", auth.GetClient()});
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  pkg::GameUpdate u(env, pkg::GameBuild{game->Build, game->Version}, pkg::GameBuild{3, Version(3)}, *plan,
                    auth.GetClient());
  if (const char* at = std::getenv(kKillAtVar)) {
    // The observer is copied for each call: the count lives outside it.
    auto seen = std::make_shared<int>(-1);
    io::SetSyncObserver([at = std::atoi(at), seen](const io::SyncStep& s) {
      if (*seen < 0 && s.op != "syncfs") return;
      if (++*seen == at) ::raise(SIGKILL);
    });
  }
  Listen listen;
  auto r = u.Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

// A power cut keeps only what reached the disk, so the order of the steps is what counts:
// the new tree written back before the swap, the swap and the directory holding it synced
// before the state that records it is published, and that directory synced after.
TEST_F(GameApply, TheNewTreeIsOnDiskBeforeTheSwapAndTheSwapBeforeItsRecord) {
  std::vector<io::SyncStep> steps;
  io::SetSyncObserver([&](const io::SyncStep& s) { steps.push_back(s); });
  struct Unset {
    ~Unset() { io::SetSyncObserver(nullptr); }
  } unset;
  const std::string stateFile = appstate::FilePath("release");
  const std::string packageDir = orlith::PackageDir("game", "release");
  const std::string channelDir = orlith::ChannelDir("release");
  auto index = [&](auto match, size_t from = 0) -> size_t {
    for (size_t i = from; i < steps.size(); i++)
      if (match(steps[i])) return i;
    return std::string::npos;
  };
  auto is = [](std::string op, std::string path, std::string to = "") {
    return [=](const io::SyncStep& s) { return s.op == op && s.path == path && (to.empty() || s.to == to); };
  };
  auto dump = [&] {
    std::string out;
    for (const auto& s : steps) out += "\n  " + s.op + " " + s.path + (s.to.empty() ? "" : " -> " + s.to);
    return out;
  };

  for (int build : {1, 3}) {  // a first installation, then an update swapping the builds
    SCOPED_TRACE("build " + std::to_string(build));
    steps.clear();
    ASSERT_NO_FATAL_FAILURE(Install(build));
    const size_t tree = index(is("syncfs", WorkDir()));
    const size_t swap = index(is("exchange", WorkDir(), Latest()));
    const size_t stagedData = index(is("sync", stateFile + ".next"));
    const size_t record = index(is("rename", stateFile + ".next", stateFile));
    // The swap and the record's rename are back to back (a kill between them must be rare);
    // both are made durable right after.
    const size_t dir = index(is("syncdir", packageDir), record);
    const size_t recordDir = index(is("syncdir", channelDir), record);
    ASSERT_NE(tree, std::string::npos) << dump();
    ASSERT_NE(record, std::string::npos) << dump();
    EXPECT_LT(tree, record) << dump();
    EXPECT_LT(stagedData, record) << dump();
    EXPECT_NE(dir, std::string::npos) << dump();
    EXPECT_NE(recordDir, std::string::npos) << dump();
    if (build == 1) {
      EXPECT_EQ(swap, std::string::npos) << "nothing to swap with" << dump();
    } else {
      EXPECT_LT(tree, swap) << dump();
      EXPECT_EQ(swap + 1, record) << "nothing between the swap and the record" << dump();
      // The old build leaves for its numbered directory; that too is on disk before the
      // state saved at the end names it.
      const size_t demoted = index(is("syncdir", packageDir), recordDir);
      const size_t saved =
          index([&](const io::SyncStep& s) { return s.op == "rename" && s.to == stateFile; }, recordDir);
      ASSERT_NE(saved, std::string::npos) << dump();
      EXPECT_LT(demoted, saved) << dump();
    }
  }
  ExpectInstalled(3);
}

// SIGKILL at random points of an update, over many runs: what is on disk afterwards is
// either the old build in "latest" with its record or the new one with its record.
TEST_F(GameApply, AKillAtAnyPointLeavesTheOldOrTheNewBuildWithItsRecord) {
  // The child kills itself right after its step `killAt` of the hand-over, when given.
  auto spawn = [&](std::optional<int> killAt = std::nullopt) -> pid_t {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; e++) vars.emplace_back(*e);
    vars.push_back(std::string(kChildVar) + "=1");
    if (killAt) vars.push_back(std::string(kKillAtVar) + "=" + std::to_string(*killAt));
    vars.push_back("ORLITH_TEST_DOMAIN=" + svc_->Domain());
    vars.push_back("ORLITH_TEST_ACCESS=" + tokens_["access_token"].get<std::string>());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=GameApplyKill.Child";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  };
  auto reset = [&] {
    fs::remove_all(orlith::ChannelDir("release"));
    fs::remove_all(orlith::DownloadsDir());
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
    Install(1);
    auto set = svc_->Admin("POST", "/patchline", {{"channel", "release"}, {"newest", 3}, {"buildVersion", Version(3)}});
    ASSERT_TRUE(set.has_value());
  };
  // The signatures of an uninterrupted run, by version: what each recorded one must hold.
  std::map<std::string, std::string> sigBytes;
  // Loads the record as the next start does (settling what the kill left) and checks all of
  // it against the disk: the game entry, the last known good build, the signatures.
  auto check = [&](const std::string& when) -> int {
    auto saved = appstate::Load("release");
    EXPECT_TRUE(saved.has_value()) << when << ": " << saved.error().Message();
    if (!saved) return 0;
    EXPECT_FALSE(fs::exists(appstate::StagedPath("release"))) << when;
    EXPECT_FALSE(fs::exists(appstate::JournalPath("release"))) << when;
    auto game = saved->GetDependency("game");
    EXPECT_TRUE(game.has_value()) << when;
    if (!game) return 0;
    EXPECT_TRUE(game->Build == 1 || game->Build == 3) << when;
    EXPECT_EQ(game->Version, Version(game->Build)) << when;
    EXPECT_EQ(game->Directory, Latest()) << when;
    EXPECT_TRUE(SameTree(Latest(), kBuilds + std::to_string(game->Build)))
        << when << ": latest is not build " << game->Build;
    auto lkg = saved->GetDependency("lkg");
    if (game->Build == 3) {
      EXPECT_TRUE(lkg.has_value()) << when;
      if (lkg) {
        EXPECT_EQ(lkg->Build, 1) << when;
        EXPECT_EQ(lkg->Version, Version(1)) << when;
        EXPECT_EQ(lkg->Directory, orlith::VersionDir("game", "release", "build-1")) << when;
        EXPECT_TRUE(SameTree(lkg->Directory, kBuilds + "1")) << when << ": the last known good build is not build 1";
      }
    } else {
      EXPECT_FALSE(lkg.has_value()) << when;
    }
    std::set<std::string> sigs;
    const auto deps = saved->AllDependencies();
    for (const auto& [version, sig] : deps.contains("sig") ? deps.at("sig") : std::map<std::string, appstate::Dep>{}) {
      sigs.insert(version);
      std::ifstream in(sig.File(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (sigBytes.contains(version)) {
        EXPECT_EQ(bytes.str(), sigBytes[version]) << when << ": signature of " << version << " differs";
      }
    }
    const std::set<std::string> want =
        game->Build == 3 ? std::set<std::string>{Version(1), Version(3)} : std::set<std::string>{Version(1)};
    EXPECT_EQ(sigs, want) << when;
    return static_cast<int>(game->Build);
  };

  // One run to its end gives the span to kill in.
  ASSERT_NO_FATAL_FAILURE(reset());
  const auto start = std::chrono::steady_clock::now();
  const pid_t first = spawn();
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's update failed";
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(check("uninterrupted"), 3);
  const auto recorded = appstate::Load("release")->AllDependencies();
  for (const auto& [version, sig] : recorded.at("sig")) {
    std::ifstream in(sig.File(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    sigBytes[version] = bytes.str();
  }
  ASSERT_EQ(sigBytes.size(), 2u);

  std::mt19937 rng(std::random_device{}());
  // Half the kills fall in the last part, where the builds trade places.
  std::uniform_int_distribution<int64_t> anywhere(0, span.count()), late(span.count() / 2, span.count());
  std::map<int, int> outcomes;
  for (int run = 0; run < 30; run++) {
    ASSERT_NO_FATAL_FAILURE(reset());
    const auto delay = std::chrono::microseconds(run % 2 ? late(rng) : anywhere(rng));
    const pid_t pid = spawn();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    outcomes[check("killed after " + std::to_string(delay.count()) + " us")]++;
    if (HasFailure()) break;
  }
  // Both outcomes occur over the runs, or the kills did not cover the update.
  EXPECT_GT(outcomes[1], 0);
  if (HasFailure()) return;

  // The hand-over is a few milliseconds of the whole: a kill right after each of its durable
  // steps in turn (the swap, the record's rename, the demotion, the saves), until a child
  // gets through all of them.
  outcomes.clear();
  for (int at = 0;; at++) {
    ASSERT_LT(at, 100) << "the child never finished";
    ASSERT_NO_FATAL_FAILURE(reset());
    const pid_t pid = spawn(at);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's update failed";
      EXPECT_EQ(check("after every step"), 3);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    outcomes[check("killed after step " + std::to_string(at) + " of the hand-over")]++;
    if (HasFailure()) break;
  }
  EXPECT_GT(outcomes[1], 0);
  EXPECT_GT(outcomes[3], 0);
}

TEST(StagingDir, FollowsTheCacheAndTemporaryDirectoryVariables) {
  const std::string root = kHome + "/staging";
  fs::create_directories(root + "/cache");
  fs::create_directories(root + "/tmp");
  struct Case {
    const char* name;
    const char* cache;  // null: unset
    const char* tmp;
    std::string want;
  };
  const Case cases[] = {
      {"cache set", "cache", "tmp", root + "/cache"},
      {"cache unset", nullptr, "tmp", root + "/tmp"},
      {"cache empty", "", "tmp", root + "/tmp"},
      {"neither", nullptr, "", "/tmp"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto abs = [&](const char* v) -> std::optional<std::string> {
      if (v == nullptr) return std::nullopt;
      return *v ? root + "/" + v : std::string();
    };
    testsupport::ScopedEnv cache("XDG_CACHE_HOME", abs(tc.cache));
    testsupport::ScopedEnv tmp("TMPDIR", abs(tc.tmp));
    auto dir = pkg::GamePatch{}.mkStagingDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    EXPECT_EQ(fs::path(*dir).parent_path().string(), tc.want);
    EXPECT_TRUE(fs::path(*dir).filename().string().starts_with("orlith-patch-staging-"));
    EXPECT_TRUE(fs::is_directory(*dir));
    fs::remove(*dir);
  }
}

}  // namespace
