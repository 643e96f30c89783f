// Build housekeeping on real directories: demotion, saved signatures, lost builds, deleting
// an install, and refusing anything that would reach outside the channel's directory.
#include "install/helper/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/io/files.h"
#include "engine/quarn/support/tree.h"
#include "install/appstate/appstate.h"
#include "install/helper/internal.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using patchtest::ReadFileOrEmpty;
using patchtest::TempDir;
using patchtest::Tree;

// Storage paths are fixed on first use, so the data home is chosen before any test runs.
const std::string kHome = testsupport::DataHome("helper-test");

// The name need not be a build: tests also pass a file's or a link's name to place it beside the
// builds.
std::string GameDir(const std::string& name) { return orlith::VersionDir("game", "release", name); }

appstate::Dep Dep(std::string version, int64_t build, std::string dir) {
  appstate::Dep d;
  d.Version = std::move(version);
  d.Build = build;
  d.Directory = std::move(dir);
  return d;
}

// gtest makes a new fixture object for each test, so the state starts without records, while the
// directories on disk outlive a test and have to be cleared.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(orlith::InstallRoot());
    fs::create_directories(orlith::ChannelDir("release"));
  }
  appstate::State state{"release"};
  TempDir outside;
};

// Build 0 gets a name like any other, which ActiveGameVersions relies on for its last check.
TEST_F(HelperTest, BuildDirName) {
  EXPECT_EQ(helper::BuildDirName(120), "build-120");
  EXPECT_EQ(helper::BuildDirName(0), "build-0");
}

// A POSIX rename onto a directory that is not empty fails, so the old build-120 has to be out of
// the way before latest can take its name. Comparing the whole tree proves that stale.bin was not
// merged into the result.
TEST_F(HelperTest, DemoteReplacesAnExistingNumberedDirectory) {
  patchtest::WriteTree(GameDir("latest"), Tree{.files = {{"game.jar", "v120"}}});
  patchtest::WriteTree(GameDir("build-120"), Tree{.files = {{"stale.bin", "old"}}});
  state.AddDependency("game", Dep("v120", 120, GameDir("latest")));
  state.AddDependency("lkg", Dep("v119", 119, GameDir("build-119")));

  ASSERT_TRUE(helper::DemoteLatestGame(state));
  EXPECT_FALSE(fs::exists(GameDir("latest")));
  EXPECT_EQ(patchtest::ReadTree(GameDir("build-120")), (Tree{.files = {{"game.jar", "v120"}}}));
  EXPECT_FALSE(state.GetDependency("game"));
  // The record moves with the files: it leaves "game" and turns up under "lkg" with the same
  // version and build but the new directory.
  auto lkg = state.FindDependency("lkg", "v120");
  ASSERT_TRUE(lkg);
  EXPECT_EQ(lkg->Directory, GameDir("build-120"));
  EXPECT_EQ(lkg->Build, 120);
}

// With no "game" record there is nothing to rename. Only the "lkg" record goes; its files stay on
// disk, where they no longer count as active.
TEST_F(HelperTest, DemoteWithoutACurrentBuildDropsTheLastKnownGood) {
  patchtest::WriteTree(GameDir("build-119"), Tree{.files = {{"game.jar", "v119"}}});
  state.AddDependency("lkg", Dep("v119", 119, GameDir("build-119")));
  ASSERT_TRUE(helper::DemoteLatestGame(state));
  EXPECT_FALSE(state.GetDependency("lkg"));
  EXPECT_EQ(ReadFileOrEmpty(GameDir("build-119") + "/game.jar"), "v119");
}

// The record points at a real directory with a real file, so the refusal comes from where it lies
// and not from its being absent. Both the files and the record must survive the failure.
TEST_F(HelperTest, DemoteRefusesABuildOutsideTheChannel) {
  patchtest::WriteTree(outside.path(), Tree{.files = {{"game.jar", "mine"}}});
  state.AddDependency("game", Dep("v120", 120, outside.path()));
  auto r = helper::DemoteLatestGame(state);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(r.error().Message().rfind("failed to rename directory: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(outside / "game.jar"), "mine");
  EXPECT_TRUE(state.GetDependency("game"));
}

TEST_F(HelperTest, ActiveGameVersions) {
  state.AddDependency("lkg", Dep("v119", 119, GameDir("build-119")));
  struct Case {
    const char* name;
    bool active;
  };
  // A numbered directory is active only when the whole name matches the recorded build: build-1190
  // begins with build-119 and must still be refused.
  for (const auto& c : {Case{"latest", true}, Case{"build-119", true}, Case{"build-118", false},
                        Case{".patch-work-dir", false}, Case{"build-1190", false}}) {
    EXPECT_EQ(helper::internal::IsActiveGameVersion(state, c.name), c.active) << c.name;
  }
  // Without any record latest still counts as active, but build-0 must not: a missing "lkg" may
  // not be taken for one whose build number is 0.
  appstate::State none("release");
  EXPECT_TRUE(helper::internal::IsActiveGameVersion(none, "latest"));
  EXPECT_FALSE(helper::internal::IsActiveGameVersion(none, "build-0"));
}

TEST_F(HelperTest, CleanLostGameBuildsKeepsActiveDirectoriesFilesAndLinks) {
  patchtest::WriteTree(outside.path(), Tree{.files = {{"keep.txt", "precious"}}});
  for (const char* d : {"latest", "build-119", "build-118", ".patch-work-dir"}) {
    patchtest::WriteTree(GameDir(d), Tree{.files = {{"f", d}}});
  }
  patchtest::WriteFile(GameDir("notes.txt"), "n");
  // A link directly among the builds is left alone, while the next one sits inside build-118,
  // which is removed. Removing that build must delete the link itself and not follow it into the
  // outside directory.
  fs::create_directory_symlink(outside.path(), GameDir("linked"));
  fs::create_directory_symlink(outside.path(), GameDir("build-118") + "/link");
  state.AddDependency("lkg", Dep("v119", 119, GameDir("build-119")));

  ASSERT_TRUE(helper::CleanLostGameBuilds(state));
  // A set, because directory iteration has no fixed order.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(orlith::PackageDir("game", "release"))) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"latest", "build-119", "notes.txt", "linked"}));
  EXPECT_EQ(ReadFileOrEmpty(outside / "keep.txt"), "precious");

  // Nothing here has created a directory for this channel, and having nothing to clean counts as
  // success.
  appstate::State fresh("pre-release");
  EXPECT_TRUE(helper::CleanLostGameBuilds(fresh));
}

// The directory is passed empty because SaveSig fills in Directory and Binary itself, deriving
// build-120 from build number 120. Two signatures can be recorded under "sig" at once, told apart
// by version.
TEST_F(HelperTest, SignaturesOfSeveralBuildsStayUntilRemoved) {
  ASSERT_TRUE(helper::SaveSig(state, "sig-120", Dep("v120", 120, "")));
  ASSERT_TRUE(helper::SaveSig(state, "sig-121", Dep("v121", 121, "")));
  const std::string dir120 = orlith::VersionDir("sig", "release", "build-120");
  auto s120 = state.FindDependency("sig", "v120");
  ASSERT_TRUE(s120);
  EXPECT_EQ(s120->Binary, "signature.pwr.sig");
  EXPECT_EQ(s120->Directory, dir120);
  EXPECT_EQ(ReadFileOrEmpty(s120->File()), "sig-120");
  // That is mode 0644.
  EXPECT_EQ(fs::status(s120->File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(state.FindDependency("sig", "v121"));

  ASSERT_TRUE(helper::RemoveSig(state, "v120"));
  EXPECT_FALSE(fs::exists(dir120));
  EXPECT_FALSE(state.FindDependency("sig", "v120"));
  EXPECT_EQ(ReadFileOrEmpty(state.FindDependency("sig", "v121")->File()), "sig-121");
  EXPECT_TRUE(helper::RemoveSig(state, "v120"));  // nothing recorded any more

  ASSERT_TRUE(helper::RemoveSig(state, "v121"));
  EXPECT_FALSE(state.GetDependency("sig"));
}

// A repair saves a build's signature again while the record names it: the new one comes in
// by a rename after it is on disk, so the old file stays whole until then (a reader holding
// it still sees it) and a kill mid-write cannot leave a cut signature under the record.
TEST_F(HelperTest, ASignatureIsReplacedByARenameOnceOnDisk) {
  ASSERT_TRUE(helper::SaveSig(state, "sig-120 first", Dep("v120", 120, "")));
  const std::string file = state.FindDependency("sig", "v120")->File();
  // An open descriptor keeps referring to the old file after a rename replaces the name. Had the
  // file been rewritten in place, this reader would see the new or a cut text.
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  std::vector<io::SyncStep> steps;
  io::SetSyncObserver([&](const io::SyncStep& s) { steps.push_back(s); });
  auto saved = helper::SaveSig(state, "sig-120 again", Dep("v120", 120, ""));
  // Taken out before the assertion below, which may leave the test: the observer refers to the
  // local steps.
  io::SetSyncObserver(nullptr);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();

  char buf[64] = {};
  const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ::close(reader);
  // A failed read gives -1, which becomes an empty string here instead of a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "sig-120 first");
  EXPECT_EQ(ReadFileOrEmpty(file), "sig-120 again");
  std::vector<std::string> order;
  // A step with a target is listed by that target, so the comparison does not depend on the source
  // name of the rename.
  for (const auto& s : steps) order.push_back(s.op + " " + (s.to.empty() ? s.path : s.to));
  // The data is synced before the rename, so the name never points at unwritten content; the
  // directory is synced after it, so the rename itself lasts.
  EXPECT_EQ(order, (std::vector<std::string>{"sync " + file, "rename " + file,
                                             "syncdir " + fs::path(file).parent_path().string()}));
}

TEST_F(HelperTest, DeleteInstallRemovesDirectoryRecordAndSignature) {
  patchtest::WriteTree(GameDir("build-119"), Tree{.files = {{"game.jar", "v119"}}});
  state.AddDependency("lkg", Dep("v119", 119, GameDir("build-119")));
  state.AddDependency("game", Dep("v120", 120, GameDir("latest")));
  ASSERT_TRUE(helper::SaveSig(state, "sig-119", Dep("v119", 119, "")));
  ASSERT_TRUE(helper::SaveSig(state, "sig-120", Dep("v120", 120, "")));

  // The version in the deleted record picks the signature: v119 goes with "lkg", while v120
  // belongs to "game" and stays.
  ASSERT_TRUE(helper::DeleteInstall(state, "lkg"));
  EXPECT_FALSE(fs::exists(GameDir("build-119")));
  EXPECT_FALSE(state.GetDependency("lkg"));
  EXPECT_FALSE(state.FindDependency("sig", "v119"));
  EXPECT_TRUE(state.FindDependency("sig", "v120"));
  EXPECT_TRUE(state.GetDependency("game"));
  EXPECT_TRUE(helper::DeleteInstall(state, "lkg"));  // none recorded
}

TEST_F(HelperTest, DeleteInstallRefusesDirectoriesOutsideTheChannel) {
  patchtest::WriteTree(outside.path(), Tree{.files = {{"keep.txt", "precious"}}});
  // The second path begins with the channel's own directory and climbs out later, so comparing
  // prefixes as text would let it through. The third is the channel itself, whose removal would
  // take every build with it.
  for (const std::string& dir : {outside.path(), orlith::ChannelDir("release") + "/../other/package/game/latest",
                                 orlith::ChannelDir("release")}) {
    SCOPED_TRACE(dir);
    // A refusal keeps the record, so the one from the previous round is dropped before the next is
    // added.
    state.SetDependency("lkg", nullptr);
    state.AddDependency("lkg", Dep("v1", 1, dir));
    EXPECT_FALSE(helper::DeleteInstall(state, "lkg"));
    EXPECT_TRUE(state.GetDependency("lkg"));
  }
  EXPECT_EQ(ReadFileOrEmpty(outside / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(orlith::ChannelDir("release")));

  // Here the channel name climbs, and the recorded directory climbs the same way, so the name
  // itself has to be refused.
  appstate::State bad("../escape");
  bad.AddDependency("game", Dep("v1", 1, orlith::InstallRoot() + "/../escape/package/game/latest"));
  EXPECT_FALSE(helper::DemoteLatestGame(bad));
  EXPECT_FALSE(helper::SaveSig(bad, "s", Dep("v1", 1, "")));
  EXPECT_FALSE(helper::CleanLostGameBuilds(bad));
  EXPECT_FALSE(fs::exists(orlith::StorageDir() + "/escape"));
}

}  // namespace
