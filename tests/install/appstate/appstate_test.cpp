// The per-channel state file: exact JSON, load and save through the encrypted layer, the
// platform check, the dependency operations and damaged files.
#include "install/appstate/appstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/io/files.h"
#include "install/appstate/handover.h"
#include "support/env.h"
#include "system/build/build.h"
#include "system/crypto/crypto.h"
#include "system/keyring/keyring.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;

// A private data home, chosen before the storage paths are first computed and removed at exit.
const struct DataHome {
  std::string dir;
  DataHome() {
    std::string tmpl = (fs::temp_directory_path() / "appstate-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataHome() { fs::remove_all(dir); }
} kHome;

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build::OverrideForTest(build::Version(), "release");
    fs::remove_all(orlith::InstallRoot());
    fs::create_directories(orlith::ChannelDir("release"));
  }
  void TearDown() override { build::OverrideForTest(build::Version(), "dev"); }
  static void Spit(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }
};

appstate::Dep Dep(std::string version, std::string dir) {
  appstate::Dep d;
  d.Version = std::move(version);
  d.Directory = std::move(dir);
  return d;
}

appstate::Dep GameDep() {
  appstate::Dep d;
  d.Version = "2026.01.20-abc";
  d.Build = 118;
  d.Binary = "Client/Orlith";
  d.Directory = "/data/install/release/package/game/2026.01.20-abc";
  d.FileSizes = {{"b.jar", 20}, {"a.bin", 10}};
  return d;
}

TEST_F(AppStateTest, ExactJson) {
  auto s = appstate::State::Fresh("release");
  EXPECT_EQ(s.Marshal(), R"({"version":1,"platform":{"os":"linux","arch":"amd64"}})");
  s.AddDependency("jre", Dep("17.0.9", "/j"));
  s.AddDependency("game", GameDep());
  s.SetOfflineReady(true);
  EXPECT_EQ(
      s.Marshal(),
      R"({"version":1,"platform":{"os":"linux","arch":"amd64"},"dependency_versions":{"game":{"2026.01.20-abc":)"
      R"({"version":"2026.01.20-abc","build":118,"binary":"Client/Orlith","directory":"/data/install/release/package/game/2026.01.20-abc",)"
      R"("file_sizes":{"a.bin":10,"b.jar":20}}},"jre":{"17.0.9":{"version":"17.0.9","directory":"/j"}}},"offline_ready":true})");
}

TEST_F(AppStateTest, SavesEncryptedAndLoadsBack) {
  EXPECT_TRUE(io::IsNotExist(appstate::Load("release").error()));
  auto s = appstate::State::Fresh("release");
  s.AddDependency("game", GameDep());
  s.Save("update_game");
  std::string path = orlith::ChannelDir("release") + "/env.dat";
  ASSERT_TRUE(fs::exists(path));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(in.get(), 0x45);

  auto loaded = appstate::Load("release");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Channel(), "release");
  EXPECT_EQ(loaded->Marshal(), s.Marshal());
  EXPECT_EQ(loaded->GetDependency("game")->File(), GameDep().Directory + "/Client/Orlith");
  EXPECT_EQ(loaded->GetDependency("game")->FileSize("a.bin"), 10);
  EXPECT_EQ(loaded->GetDependency("game")->FileSize("c"), std::nullopt);

  // An env.json beside it wins, and plain JSON in it is read as it is.
  Spit(orlith::ChannelDir("release") + "/env.json", R"({"version":1,"offline_ready":true})");
  EXPECT_TRUE(appstate::Load("release")->OfflineReady());
}

// Saved durably: the content on disk before the rename that replaces the old file, the
// directory entry on disk after it. A killed process cannot show this; the order can.
TEST_F(AppStateTest, SaveSyncsTheDataBeforeTheRenameAndTheDirectoryAfter) {
  std::vector<io::SyncStep> steps;
  io::SetSyncObserver([&](const io::SyncStep& s) { steps.push_back(s); });
  auto s = appstate::State::Fresh("release");
  s.Save("update_game");
  io::SetSyncObserver(nullptr);
  const std::string path = appstate::FilePath("release");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].op, "sync");
  EXPECT_EQ(steps[0].path, path);
  EXPECT_EQ(steps[1].op, "rename");
  EXPECT_EQ(steps[1].to, path);
  EXPECT_EQ(fs::path(steps[1].path).parent_path(), fs::path(path).parent_path()) << "renamed within its directory";
  EXPECT_EQ(steps[2].op, "syncdir");
  EXPECT_EQ(steps[2].path, orlith::ChannelDir("release"));
}

TEST_F(AppStateTest, PlatformCheck) {
  std::string path = orlith::ChannelDir("release") + "/env.json";
  Spit(path, R"({"version":1,"platform":{"os":"windows","arch":"amd64"}})");
  EXPECT_EQ(appstate::Load("release").error().Message(),
            "platform mismatch: saved platform windows-amd64 does not match current platform linux-amd64");
  Spit(path, R"({"version":1})");
  EXPECT_TRUE(appstate::Load("release"));
}

TEST_F(AppStateTest, DamagedFilesAreErrors) {
  std::string path = orlith::ChannelDir("release") + "/env.dat";
  std::string good = crypto::Encrypt(R"({"version":1})", std::string(32, 'x')).value();  // another key
  struct Case {
    std::string name, content;
  } cases[] = {
      {"empty", ""},
      {"truncated json", R"({"version":1,"platf)"},
      {"garbage", "\x01\x02\x03 not json"},
      {"other key", good},
      {"truncated envelope", good.substr(0, 8)},
      {"array", "[]"},
      {"version as text", R"({"version":"1"})"},
      {"dependencies as list", R"({"dependency_versions":[]})"},
      {"dep build as float", R"({"dependency_versions":{"game":{"1":{"version":"1","build":1.5}}}})"},
      {"file size as text", R"({"dependency_versions":{"game":{"1":{"file_sizes":{"a":"10"}}}}})"},
      {"offline_ready as number", R"({"offline_ready":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(path, c.content);
    auto r = appstate::Load("release");
    ASSERT_FALSE(r);
    EXPECT_FALSE(io::IsNotExist(r.error()));
  }
}

TEST_F(AppStateTest, DependencyOperations) {
  auto s = appstate::State::Fresh("release");
  auto a = GameDep(), b = GameDep();
  b.Version = "2026.01.21-def";
  s.SetDependency("game", &a);
  s.SetDependency("game", &b);
  s.AddDependency("jre", Dep("17", "/j"));
  EXPECT_EQ(s.AllDependencies()["game"].size(), 2u);  // other versions stay
  EXPECT_EQ(s.FindDependency("game", "2026.01.21-def")->Version, "2026.01.21-def");
  EXPECT_FALSE(s.FindDependency("game", "nope"));
  s.SetDependency("game", nullptr);
  EXPECT_FALSE(s.GetDependency("game"));
  s.RemoveDependency("jre", "17");
  EXPECT_EQ(s.Marshal(), R"({"version":1,"platform":{"os":"linux","arch":"amd64"}})");
  EXPECT_EQ(appstate::Dep{}.File(), "");
}

TEST_F(AppStateTest, ChannelNamesThatWouldLeaveTheStorageDirectory) {
  for (std::string bad :
       std::vector<std::string>{"", ".", "..", "../release", "a/b", std::string("re\0l", 4), "tab\there", "del\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(appstate::ValidChannelName(bad));
    EXPECT_FALSE(appstate::Load(bad));
  }
  for (std::string good : {"release", "pre-release", "beta_2", "a..b"})
    EXPECT_TRUE(appstate::ValidChannelName(good)) << good;

  testsupport::LogCapture logs;
  appstate::State("../../escape").Save("update_game");
  EXPECT_EQ(logs.Matching({"error saving launcher state", "invalid channel name"}).size(), 1u);
  EXPECT_FALSE(fs::exists(orlith::InstallRoot() + "/../../escape"));
}

// A crash during a game build's hand-over leaves some prefix of its renames on disk, or, on a
// file system that does not keep their order, any mix of them. Whatever survived, the next
// load settles it from the journal: the new build in "latest" under the new record with the
// old one demoted, or (nothing published, nothing moved) the old build under the old record.
TEST_F(AppStateTest, AnInterruptedHandOverIsSettledByTheNextLoad) {
  const std::string game = orlith::PackageDir("game", "release");
  const std::string latest = game + "/latest", work = game + "/.patch-work-dir", numbered = game + "/build-1";
  auto record = [&](int build) {
    appstate::State s = appstate::State::Fresh("release");
    appstate::Dep g = Dep("1." + std::to_string(build) + ".0", latest);
    g.Build = build;
    s.SetDependency("game", &g);
    if (build == 3) {
      appstate::Dep lkg = Dep("1.1.0", numbered);
      lkg.Build = 1;
      s.SetDependency("lkg", &lkg);
    }
    return s;
  };
  auto content = [](const std::string& dir) {
    std::ifstream in(dir + "/build.txt");
    std::string text;
    in >> text;
    return text;
  };
  struct Case {
    const char* name;
    bool swapped;    // the exchange of the work directory and "latest" reached the disk
    bool published;  // the rename of the staged record over the state file did
    bool demoted;    // the old build's move to its numbered directory did
    int want;        // the build recorded and in "latest" afterwards
  };
  const Case cases[] = {
      {"nothing moved", false, false, false, 1},
      {"the swap only", true, false, false, 3},
      {"the record only (renames reordered)", false, true, false, 3},
      {"all but the demotion", true, true, false, 3},
      {"all but the journal's removal", true, true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(orlith::ChannelDir("release"));
    fs::create_directories(latest);
    fs::create_directories(work);
    Spit(latest + "/build.txt", "1");
    Spit(work + "/build.txt", "3");
    record(1).Save("test");
    ASSERT_TRUE(crypto::WriteFile(appstate::StagedPath("release"), keyring::StateKey(), record(3).Marshal(), 0644));
    {
      auto h = appstate::HandOver::Begin("release", {.work = work, .latest = latest, .demoteTo = numbered});
      ASSERT_TRUE(h.has_value()) << h.error().Message();
    }
    if (c.swapped) {
      ASSERT_TRUE(io::Exchange(work, latest));
    }
    if (c.published) {
      ASSERT_TRUE(io::Rename(appstate::StagedPath("release"), appstate::FilePath("release")));
    }
    if (c.demoted) {
      ASSERT_TRUE(io::Rename(work, numbered));
    }

    auto loaded = appstate::Load("release");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(loaded->GetDependency("game")->Build, c.want);
    EXPECT_EQ(content(latest), std::to_string(c.want));
    if (c.want == 3) {
      EXPECT_EQ(loaded->GetDependency("lkg")->Directory, numbered);
      EXPECT_EQ(content(numbered), "1");
      EXPECT_FALSE(fs::exists(work));
    } else {
      EXPECT_FALSE(loaded->GetDependency("lkg").has_value());
      EXPECT_FALSE(fs::exists(numbered));
    }
    EXPECT_FALSE(fs::exists(appstate::StagedPath("release")));
    EXPECT_FALSE(fs::exists(appstate::JournalPath("release")));
  }
}

}  // namespace
