// Repairing installed game builds against the local publisher services and their generated
// builds: what is written again and what is kept, the records, the events, a cancel, the
// last known good build, and a build the channel's full installation does not make.
#include "install/pkg/game_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "harness.h"
#include "install/helper/helper.h"
#include "install/pkg/pkg.h"
#include "install/repair/repair.h"
#include "install/update/update.h"
#include "install/updater/recording_listen.h"
#include "oauth_flow.h"
#include "services/auth/controller.h"
#include "services/endpoints/endpoints.h"
#include "services/oauth/oauth.h"
#include "signed_in.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;

// Removed at exit, however the tests ended.
const std::string kHome = testsupport::DataHome("pkg-game-repair");

const std::string kBuilds = testsupport::TestContentDir() + "/builds/release/";

std::string Version(int build) { return "1." + std::to_string(build) + ".0"; }

using Listen = testsupport::RecordingListen;

struct Entry {
  std::string content;
  ino_t inode = 0;
  bool operator==(const Entry&) const = default;
};

// Relative path → content and inode of every file; directories as "<path>/".
std::map<std::string, Entry> Tree(const std::string& root) {
  std::map<std::string, Entry> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = {};
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[rel] = {ss.str(), st.st_ino};
  }
  return out;
}

// The same paths and contents, inodes aside.
bool SameContent(const std::string& a, const std::string& b) {
  auto ta = Tree(a), tb = Tree(b);
  if (ta.empty() || ta.size() != tb.size()) return false;
  for (const auto& [path, entry] : ta) {
    auto it = tb.find(path);
    if (it == tb.end() || it->second.content != entry.content) return false;
  }
  return true;
}

bool EmptyOrMissing(const std::string& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

class GameRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = kHome + "/cache";
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    fs::remove_all(orlith::ChannelDir("release"));
    fs::remove_all(orlith::DownloadsDir());
    pkgtest::SignedIn in;
    ASSERT_NO_FATAL_FAILURE(pkgtest::StartSignedIn(testsupport::TestContentDir(), kHome + "/account.dat", in));
    svc_ = std::move(in.services);
    auth_ = std::move(in.auth);
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
  }
  void TearDown() override { endpoints::ResetForTest(); }

  void SetNewest(int build) {
    auto set = svc_->Admin("POST", "/patchline",
                           {{"channel", "release"}, {"newest", build}, {"buildVersion", Version(build)}});
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    pkg::InvalidateVersionManifests();
  }

  // Installs (or updates to) build `build` as an update does.
  void Install(int build) {
    ASSERT_NO_FATAL_FAILURE(SetNewest(build));
    std::optional<pkg::GameBuild> curr;
    if (auto dep = state_->GetDependency("game")) curr = pkg::GameBuild{dep->Build, dep->Version};
    auto plan = pkg::GetPatchSet(pkg::GamePatchReq{curr ? curr->build : 0, "release", auth_->GetClient()});
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    pkg::GameUpdate u(state_, curr, pkg::GameBuild{build, Version(build)}, *plan, auth_->GetClient());
    Listen listen;
    auto r = u.Apply(listen, ctx::Context::Background());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  errors::Result<void> Validate(const std::string& package, int build) {
    TRY(repair::ValidateDependencies(*state_));
    return repair::ValidateGameFiles(ctx::Context::Background(), package, Version(build), *state_, nullptr);
  }

  std::unique_ptr<pkg::GameRepair> Repair(const std::string& package, int build) {
    auto r = pkg::NewGameRepair(state_, package, Version(build), auth_->GetClient());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  std::string Latest() const { return orlith::VersionDir("game", "release", "latest"); }

  void ExpectNoLeftovers() const {
    EXPECT_FALSE(fs::exists(orlith::VersionDir("game", "release", ".patch-work-dir")));
    EXPECT_TRUE(EmptyOrMissing(cache_)) << "staging directory left in " << cache_;
    EXPECT_TRUE(EmptyOrMissing(orlith::DownloadsDir())) << "downloads left";
  }

  std::string cache_;
  std::unique_ptr<testsupport::DevServicesProcess> svc_;
  std::unique_ptr<auth::Controller> auth_;
  std::shared_ptr<appstate::State> state_;
};

// One full-installation step: only what is wrong is written; the intact files stay the
// very same files, and a file the build should not have goes.
TEST_F(GameRepair, WritesOnlyTheDamagedFilesAndDropsExtraOnes) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    std::string error;  // how the validation fails first
    std::set<std::string> rewritten;
  };
  const Case cases[] = {
      {"a damaged file",
       [](const std::string& dir) {
         std::fstream f(dir + "/Assets.zip", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100000);
         f.put('\x5a');
       },
       "validation error: ",
       {"Assets.zip"}},
      {"a missing file",
       [](const std::string& dir) { fs::remove(dir + "/Client/OrlithClient"); },
       "dependency binary missing: game@1.1.0",
       {"Client/OrlithClient"}},
      {"an extra file",
       [](const std::string& dir) { std::ofstream(dir + "/Client/Data/mod.txt") << "extra"; },
       "ghost file check failed: ",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(orlith::ChannelDir("release"));
    state_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
    ASSERT_NO_FATAL_FAILURE(Install(1));
    tc.damage(Latest());
    auto broken = Validate("game", 1);
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().Message().starts_with(tc.error)) << broken.error().Message();
    const auto game = state_->GetDependency("game");
    const auto sig = state_->FindDependency("sig", Version(1));
    const auto before = Tree(Latest());

    Listen listen;
    auto repair = Repair("game", 1);
    ASSERT_TRUE(repair);
    auto r = repair->Apply(listen, ctx::Context::Background());
    ASSERT_TRUE(r.has_value()) << r.error().Message();

    EXPECT_TRUE(SameContent(Latest(), kBuilds + "1"));
    auto valid = Validate("game", 1);
    EXPECT_TRUE(valid.has_value()) << valid.error().Message();
    ASSERT_TRUE(repair->rewritten().has_value());
    EXPECT_EQ(*repair->rewritten(), tc.rewritten);
    for (const auto& [path, entry] : Tree(Latest())) {
      if (path.ends_with("/")) continue;
      auto old = before.find(path);
      const bool kept = old != before.end() && old->second.inode == entry.inode;
      EXPECT_EQ(kept, !tc.rewritten.contains(path)) << path;
    }
    // The records are the build's own, in memory and in the file.
    EXPECT_EQ(state_->GetDependency("game"), game);
    EXPECT_EQ(state_->FindDependency("sig", Version(1)), sig);
    auto saved = appstate::Load("release");
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->GetDependency("game"), game);
    ExpectNoLeftovers();

    auto events = listen.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().Message.ID, "repairing_game");
    EXPECT_EQ(events.front().Message.Params, (nlohmann::json{{"version", Version(1)}}));
    EXPECT_EQ(events.back().Message.ID, "repaired_game");
    EXPECT_EQ(events.back().Progress, 1);
    for (const auto& e : events) {
      if (e.Message.ID == "validating_game_files" || e.Message.ID == "validating_patch") {
        ASSERT_TRUE(e.CancelInfo.has_value()) << e.Message.ID;
        EXPECT_EQ(e.CancelInfo->Message.ID, "update_status.cancelling_updates");
      }
    }
  }
}

// A cancel in any phase leaves the damaged build exactly as it was, and nothing else behind.
TEST_F(GameRepair, ACancelLeavesTheBuildAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Install(1));
  fs::remove(Latest() + "/Client/Data/notes.txt");
  const auto before = Tree(Latest());
  for (const char* phase : {"downloading_patch", "validating_game_files", "applying_patch", "validating_patch"}) {
    SCOPED_TRACE(phase);
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    Listen listen;
    bool cancelled = false;
    listen.onEvent = [&, phase](const update::Event& e) {
      if (e.Message.ID == phase && e.CancelInfo && !cancelled) {
        cancelled = true;
        cancel();
      }
    };
    auto repair = Repair("game", 1);
    ASSERT_TRUE(repair);
    auto r = repair->Apply(listen, c);
    ASSERT_TRUE(cancelled);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), update::ErrUpdateCanceled())) << r.error().Message();
    EXPECT_EQ(Tree(Latest()), before);
    ExpectNoLeftovers();
    for (const auto& e : listen.Events()) EXPECT_NE(e.Message.ID, "repaired_game");
  }
}

// The last known good build is repaired in its own directory, when the channel's full
// installation makes that build (here after a roll-back of the channel to it); the current
// build is not touched. A build the full installation does not make is refused.
TEST_F(GameRepair, TheLastKnownGoodBuild) {
  ASSERT_NO_FATAL_FAILURE(Install(1));
  ASSERT_NO_FATAL_FAILURE(Install(2));
  auto lkg = state_->GetDependency("lkg");
  ASSERT_TRUE(lkg.has_value());
  ASSERT_EQ(lkg->Build, 1);
  std::ofstream(lkg->Directory + "/Assets.zip", std::ios::app) << "x";
  fs::remove_all(lkg->Directory + "/Client/Data");
  ASSERT_FALSE(Validate("lkg", 1).has_value());
  const auto latest = Tree(Latest());

  // Build 2 is the newest: the plan from 0 makes build 2 only.
  auto refused = pkg::NewGameRepair(state_, "lkg", Version(1), auth_->GetClient());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "no full installation of build 1 available for channel release");

  ASSERT_NO_FATAL_FAILURE(SetNewest(1));
  Listen listen;
  auto repair = Repair("lkg", 1);
  ASSERT_TRUE(repair);
  auto r = repair->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(repair->buildDir(), orlith::VersionDir("game", "release", helper::BuildDirName(1)));
  EXPECT_TRUE(SameContent(lkg->Directory, kBuilds + "1"));
  EXPECT_EQ(*repair->rewritten(), (std::set<std::string>{"Assets.zip", "Client/Data/notes.txt"}));
  auto valid = Validate("lkg", 1);
  EXPECT_TRUE(valid.has_value()) << valid.error().Message();
  EXPECT_EQ(Tree(Latest()), latest);
  EXPECT_EQ(state_->GetDependency("lkg"), lkg);
  EXPECT_EQ(state_->GetDependency("game")->Build, 2);
  ExpectNoLeftovers();
}

// "latest" shares its unchanged files with the last known good build: a repair of one
// writes its damaged file anew and keeps the shared one shared, the other build untouched.
TEST_F(GameRepair, RepairingLatestLeavesTheBuildItSharesFilesWithAlone) {
  ASSERT_NO_FATAL_FAILURE(Install(1));
  ASSERT_NO_FATAL_FAILURE(Install(2));
  auto lkg = state_->GetDependency("lkg");
  ASSERT_TRUE(lkg.has_value());
  const std::string shared = "Client/OrlithClient";
  ASSERT_EQ(Tree(Latest())[shared].inode, Tree(lkg->Directory)[shared].inode);
  std::ofstream(Latest() + "/Assets.zip", std::ios::app) << "x";
  const auto before = Tree(lkg->Directory);

  Listen listen;
  auto repair = Repair("game", 2);
  ASSERT_TRUE(repair);
  auto r = repair->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*repair->rewritten(), (std::set<std::string>{"Assets.zip"}));
  EXPECT_TRUE(SameContent(Latest(), kBuilds + "2"));
  EXPECT_EQ(Tree(lkg->Directory), before);
  EXPECT_TRUE(SameContent(lkg->Directory, kBuilds + "1"));
  EXPECT_EQ(Tree(Latest())[shared].inode, before.at(shared).inode);
  ExpectNoLeftovers();
}

// A plan of several steps builds on itself: the build is written whole, and the lost
// signature is saved again.
TEST_F(GameRepair, APlanOfStepsWritesTheWholeBuild) {
  ASSERT_NO_FATAL_FAILURE(Install(2));
  fs::remove(state_->FindDependency("sig", Version(2))->File());
  std::ofstream(Latest() + "/Client/build.json") << "{}";
  pkg::GamePatchSet chain;
  auto url = [&](const std::string& file) { return svc_->Url("launcher", "/static/game/release/linux-amd64/" + file); };
  chain.Steps.push_back(pkg::GamePatch{.From = 0, .To = 1, .PatchURL = url("0-1.pwr"), .SigURL = url("1.sig")});
  chain.Steps.push_back(pkg::GamePatch{.From = 1, .To = 2, .PatchURL = url("1-2.pwr"), .SigURL = url("2.sig")});
  pkg::GameRepair repair(state_, "game", *state_->GetDependency("game"), chain, auth_->GetClient());
  Listen listen;
  auto r = repair.Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(repair.rewritten().has_value());
  EXPECT_TRUE(SameContent(Latest(), kBuilds + "2"));
  auto valid = Validate("game", 2);
  EXPECT_TRUE(valid.has_value()) << valid.error().Message();
  ExpectNoLeftovers();
}

}  // namespace
