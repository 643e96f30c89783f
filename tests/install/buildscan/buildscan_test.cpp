// Listing installed builds from the channels' state files, and uninstalling them from disk.
#include "install/buildscan/buildscan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/quarn/support/tree.h"
#include "install/appstate/appstate.h"
#include "install/helper/helper.h"
#include "install/updater/recording_listen.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using buildscan::GameInstall;
using patchtest::ReadFileOrEmpty;
using patchtest::TempDir;
using patchtest::Tree;

// Initialised at namespace scope, so the data home is in place before a test body or SetUp first
// asks orlith for a storage path.
const std::string kHome = testsupport::DataHome("buildscan-test");

appstate::Dep Dep(std::string version, int64_t build, std::string dir, std::string binary = "") {
  appstate::Dep d;
  d.Version = std::move(version);
  d.Build = build;
  d.Directory = std::move(dir);
  d.Binary = std::move(binary);
  return d;
}

// Each test builds its channels on disk with Install, then scans or uninstalls them through the
// real state files. SetUp wipes the whole install root because an unfiltered scan lists every
// channel, so one left by an earlier test would show up in the next one's results.
class BuildscanTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(orlith::InstallRoot()); }

  // A channel with a current build (signed) and, optionally, a last known good build.
  static appstate::State Install(const std::string& channel, bool withLkg) {
    auto s = appstate::State::Fresh(channel);
    const auto latest = orlith::VersionDir("game", channel, "latest");
    Tree t;
    for (int i = 0; i < 30; ++i) t.files["Client/data/f" + std::to_string(i)] = "content";
    patchtest::WriteTree(latest, t);
    // The binary names f0, one of the thirty files written just above, so the record points at a
    // file that exists.
    s.AddDependency("game", Dep("v120", 120, latest, "Client/data/f0"));
    // The signature is recorded for the same version and build as the game, which is what makes
    // the scan report this install as one whose files can be validated. It lands in the channel's
    // "sig" package under build-120, where the uninstall test looks for it.
    EXPECT_TRUE(helper::SaveSig(s, "sig", Dep("v120", 120, "")));
    if (withLkg) {
      // Build 119 gets no signature, so its scan entry is expected with the validation flag false.
      const auto lkg = orlith::VersionDir("game", channel, "build-119");
      patchtest::WriteTree(lkg, Tree{.files = {{"game.jar", "v119"}}});
      s.AddDependency("lkg", Dep("v119", 119, lkg));
    }
    patchtest::WriteTree(orlith::VersionDir("jre", channel, "17"), Tree{.files = {{"bin/java", "j"}}});
    s.AddDependency("jre", Dep("17", 0, orlith::VersionDir("jre", channel, "17"), "bin/java"));
    // Saved only after every record is added, because the scan reads the file on disk. The
    // returned object is the in-memory copy that tests hand to Uninstall.
    s.Save("update_game");
    return s;
  }
};

TEST_F(BuildscanTest, ScanListsGameThenLkgPerAcceptedChannel) {
  Install("release", true);
  Install("pre-release", false);
  // Three things a scan has to step over: a channel directory without a state file, a plain file
  // among the channels, and a state file that does not parse.
  fs::create_directories(orlith::ChannelDir("no-state"));
  patchtest::WriteFile(orlith::InstallRoot() + "/stray-file", "x");
  patchtest::WriteFile(orlith::ChannelDir("broken") + "/env.json", "{not json");

  testsupport::LogCapture logs;
  // The filter accepts one channel, and its two builds come back game first, then lkg. A rejected
  // channel is logged and left out.
  auto only = buildscan::ScanInstalledGames([](const std::string& ch) { return ch == "release"; });
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[0], (GameInstall{"release", "game", "v120", orlith::VersionDir("game", "release", "latest"), true}));
  EXPECT_EQ(only[1],
            (GameInstall{"release", "lkg", "v119", orlith::VersionDir("game", "release", "build-119"), false}));
  EXPECT_EQ(logs.Matching({"skipping unrecognized channel directory", "channel=pre-release"}).size(), 1u);

  auto all = buildscan::ScanInstalledGames();
  // Without a filter both good channels are listed, "pre-release" ahead of "release", and
  // "no-state" and "broken" add nothing.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& g : all) got.emplace_back(g.Channel, g.Package);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"pre-release", "game"}, {"release", "game"}, {"release", "lkg"}}));
  // The capture spans both scans, yet one error is expected: the first scan's filter turns
  // "broken" away, and a merely absent state file is not reported as a load error.
  EXPECT_EQ(logs.Matching({"error loading app state for game install"}).size(), 1u);

  // A missing install root is an empty result, not a failure.
  fs::remove_all(orlith::InstallRoot());
  EXPECT_TRUE(buildscan::ScanInstalledGames().empty());
}

TEST_F(BuildscanTest, JsonKeys) {
  GameInstall g{"pre-release", "lkg", "v1", "/d", true};
  nlohmann::json j = g;
  // nlohmann::json keeps object keys sorted, so the text is alphabetical whatever order the struct
  // declares its fields in.
  EXPECT_EQ(j.dump(),
            R"({"canValidateFiles":true,"channel":"pre-release","installDir":"/d","package":"lkg","version":"v1"})");
  EXPECT_EQ(j.get<GameInstall>(), g);
}

TEST_F(BuildscanTest, UninstallCurrentBuildKeepsChannelWithLastKnownGood) {
  auto state = Install("release", true);
  auto install = buildscan::ScanInstalledGames()[0];
  ASSERT_EQ(install.Package, "game");
  testsupport::RecordingListen listen;

  // Uninstalling "game" must take its signature along, on disk and in the records, while lkg and
  // jre stay. The state is loaded afresh below to show that the change was saved and not just made
  // in memory.
  ASSERT_TRUE(install.Uninstall(listen, state));
  EXPECT_FALSE(fs::exists(install.InstallDir));
  EXPECT_FALSE(fs::exists(orlith::VersionDir("sig", "release", "build-120")));
  EXPECT_TRUE(fs::exists(orlith::VersionDir("game", "release", "build-119")));
  auto saved = appstate::Load("release");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->GetDependency("game"));
  EXPECT_FALSE(saved->GetDependency("sig"));
  EXPECT_TRUE(saved->GetDependency("lkg"));
  EXPECT_TRUE(saved->GetDependency("jre"));

  auto events = listen.Events();
  // At least a start and an end event are required; the number in between is left open, but each
  // must carry the same message and version and no cancel information.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Progress, 0);
  EXPECT_EQ(events.back().Progress, 1);
  for (const auto& e : events) {
    EXPECT_EQ(e.Message.ID, "uninstalling_game_version");
    EXPECT_EQ(e.Message.Params["version"], "v120");
    EXPECT_FALSE(e.CancelInfo);
  }
}

TEST_F(BuildscanTest, UninstallLastBuildRemovesTheChannelDirectory) {
  auto state = Install("release", true);
  Install("pre-release", false);
  testsupport::RecordingListen listen;
  auto installs = buildscan::ScanInstalledGames([](const std::string& ch) { return ch == "release"; });
  ASSERT_EQ(installs.size(), 2u);
  // The lkg build goes first, and the channel directory survives because "game" is still recorded.
  // Removing that last build then deletes the whole directory, including the jre and the state
  // file, which is why Load fails afterwards.
  ASSERT_TRUE(installs[1].Uninstall(listen, state));
  EXPECT_TRUE(fs::exists(orlith::ChannelDir("release")));
  ASSERT_TRUE(installs[0].Uninstall(listen, state));
  EXPECT_FALSE(fs::exists(orlith::ChannelDir("release")));
  EXPECT_TRUE(fs::exists(orlith::VersionDir("game", "pre-release", "latest")));
  EXPECT_FALSE(appstate::Load("release"));
}

TEST_F(BuildscanTest, UninstallOfAnAlreadyDeletedDirectoryStillDropsTheRecords) {
  auto state = Install("release", true);
  auto install = buildscan::ScanInstalledGames()[0];
  // The build's files vanish behind the state's back. Uninstall must still succeed and drop both
  // the game and signature records, or the entry could never be cleared.
  fs::remove_all(install.InstallDir);
  testsupport::RecordingListen listen;
  ASSERT_TRUE(install.Uninstall(listen, state));
  auto saved = appstate::Load("release");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->GetDependency("game"));
  EXPECT_FALSE(saved->FindDependency("sig", "v120"));
  EXPECT_TRUE(saved->GetDependency("lkg"));
}

TEST_F(BuildscanTest, UninstallRefusesRecordsPointingElsewhere) {
  auto state = Install("release", false);
  Install("pre-release", false);
  TempDir outside;
  patchtest::WriteTree(outside.path(), Tree{.files = {{"keep.txt", "precious"}}});
  // Neither channel has an lkg here, so index 0 is the pre-release game and index 1 the release
  // game.
  const auto good = buildscan::ScanInstalledGames()[1];
  ASSERT_EQ(good.Channel, "release");

  // Each copy differs from the good install in a single field, so a refusal can only come from
  // that field.
  std::vector<GameInstall> bad(5, good);
  bad[0].InstallDir = outside.path();
  // This path starts with the release channel's directory as text but resolves to another
  // channel's build, so a plain prefix comparison would let it through.
  bad[1].InstallDir = orlith::ChannelDir("release") + "/../pre-release/package/game/latest";
  // The channel directory itself, which holds the builds but is not one.
  bad[2].InstallDir = orlith::ChannelDir("release");
  // The state does hold a jre record, so the refusal cannot rest on the package being unknown.
  bad[3].Package = "jre";
  bad[4].Channel = "pre-release";
  testsupport::RecordingListen listen;
  for (const auto& g : bad) {
    SCOPED_TRACE(nlohmann::json(g).dump());
    EXPECT_FALSE(g.Uninstall(listen, state));
  }
  EXPECT_EQ(ReadFileOrEmpty(outside / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(orlith::VersionDir("game", "pre-release", "latest")));
  EXPECT_TRUE(fs::exists(good.InstallDir));
  // A refusal leaves the records alone as well as the files.
  EXPECT_TRUE(state.GetDependency("game"));
  EXPECT_TRUE(state.GetDependency("jre"));
}

}  // namespace
