// The installed-build commands of App: listing with sizes, validating (with a cancel from
// another task) and uninstalling, each on the state of the build's own channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/app/app.h"
#include "base/io/io.h"
#include "engine/quarn/support/tree.h"
#include "engine/quarn/validate/signature_writer.h"
#include "install/appstate/appstate.h"
#include "install/helper/helper.h"
#include "net/net/mode.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using patchtest::Tree;

// Set up with the file's globals, so the data home is in place before a fixture builds its App.
const std::string kDataHome = testsupport::DataHome("app-installed-test");

// Sets these four fields and leaves the others at their defaults.
appstate::Dep Dep(std::string version, int64_t build, std::string dir, std::string binary) {
  appstate::Dep d;
  d.Version = std::move(version);
  d.Build = build;
  d.Directory = std::move(dir);
  d.Binary = std::move(binary);
  return d;
}

// A signed current build in `channel`; `bigBytes` of extra data keep a validation busy.
void InstallBuild(const std::string& channel, size_t bigBytes = 0) {
  // Works on a state object of its own, apart from the App's. The order matters: the files are
  // written first, then signed as they stand, and the state is saved last, so that the App can
  // find the build. A failed ASSERT leaves only this function, not the test that called it.
  auto state = appstate::State::Fresh(channel);
  const auto dir = orlith::VersionDir("game", channel, "latest");
  Tree t{
      .files = {{"Client/Orlith", patchtest::RandomBytes(3000, 1)}, {"data/a.bin", patchtest::RandomBytes(70000, 2)}}};
  if (bigBytes) t.files["data/big.bin"] = patchtest::RandomBytes(bigBytes, 3);
  patchtest::WriteTree(dir, t);
  io::StringWriter sig;
  ASSERT_TRUE(validate::SignDirectory(ctx::Context::Background(), dir, sig, {}));
  ASSERT_TRUE(helper::SaveSig(state, sig.str(), Dep("v7", 7, "", "")));
  state.AddDependency("game", Dep("v7", 7, dir, "Client/Orlith"));
  state.Save("update_game");
}

class InstalledCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests share one data home, and a build left by an earlier test would turn up in the
    // listing.
    fs::remove_all(orlith::InstallRoot());
    app_.Startup(shell::Context([this](const std::string& name, const json& args) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, args);
    }));
    // Set after Startup, so that the test runs offline whatever mode start-up left.
    net::SetMode(net::kOffline);
  }
  // The mode belongs to the process and would otherwise reach the next test.
  void TearDown() override { net::SetMode(net::kUnknown); }

  // Copies the first argument of each status event under the lock, so a test can poll while a
  // command runs on another thread.
  std::vector<json> Statuses() {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& [name, args] : events_)
      if (name == "update:status") out.push_back(args[0]);
    return out;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  // Declared last and so destroyed first, while the mutex and the list used by its callback still
  // exist.
  app::App app_;
};

TEST_F(InstalledCommands, ListsEntitledChannelsWithSizes) {
  InstallBuild("release");
  InstallBuild("beta");
  testsupport::LogCapture logs;
  auto installs = app_.GetInstalledGames();
  // Both builds are on disk, but only the release channel is listed; the log names the one passed
  // over.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].Channel, "release");
  EXPECT_TRUE(installs[0].CanValidateFiles);
  EXPECT_EQ(logs.Matching({"skipping unrecognized channel directory", "channel=beta"}).size(), 1u);

  // As the page sends them: JSON records through the bound command.
  auto sizes = app_.Commands()["GetInstalledGameDirSizes"](json::array({json::array({json(installs[0])})}));
  ASSERT_TRUE(sizes);
  // The two small files make 3000 + 70000 = 73000 bytes, keyed by the install directory.
  EXPECT_EQ(**sizes, (json{{installs[0].InstallDir, 73000}}));
}

TEST_F(InstalledCommands, ValidateReportsDamageAndTreatsCancelAsNoFailure) {
  // 96 << 20 is 100,663,296 bytes, enough work for the cancel below to arrive in the middle.
  InstallBuild("release", 96 << 20);
  auto install = app_.GetInstalledGames().at(0);
  // A file that the signature does not know counts as damage.
  patchtest::WriteFile(install.InstallDir + "/data/extra.txt", "x");
  auto damaged = app_.ValidateGameFiles(install);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message().rfind("ghost file check failed: ", 0), 0u) << damaged.error().Message();
  // Puts the tree back to its signed form, which the validations below depend on.
  fs::remove(install.InstallDir + "/data/extra.txt");
  {
    std::lock_guard lk(mu_);
    // Drops the statuses of the first run, which would satisfy progressed() before the second had
    // begun.
    events_.clear();
  }

  // Validation blocks its caller, so it gets a thread of its own and the cancel comes from this
  // one.
  auto running = std::async(std::launch::async, [&] { return app_.ValidateGameFiles(install); });
  auto progressed = [&] {
    for (const auto& s : Statuses())
      if (s["message"]["id"] == "validating_game_files" && s["progress"].get<double>() > 0) return true;
    return false;
  };
  // Polls for up to 1000 times 2ms, about two seconds, so that the cancel hits a validation that
  // has begun.
  for (int i = 0; i < 1000 && !progressed(); i++) std::this_thread::sleep_for(2ms);
  app_.CancelUpdates();
  auto r = running.get();
  // Three outcomes are kept apart: an error for damage, false for a cancelled run and true for an
  // intact build.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(app_.IsUpdating());
  for (const auto& s : Statuses()) {
    EXPECT_EQ(s["message"]["id"], "validating_game_files");
    EXPECT_EQ(s["cancel_info"]["message"]["id"], "update_status.cancelling_validation") << s.dump();
  }

  // An earlier cancel must not stick to the next validation.
  auto intact = app_.ValidateGameFiles(install);
  ASSERT_TRUE(intact) << intact.error().Message();
  EXPECT_TRUE(*intact);

  install.Channel = "pre-release";  // nothing installed there
  EXPECT_FALSE(app_.ValidateGameFiles(install));
}

TEST_F(InstalledCommands, UninstallReloadsTheSelectedChannel) {
  InstallBuild("release");
  InstallBuild("pre-release");
  // Selects release, so the first uninstall below concerns a channel that is not selected and the
  // second the selected one.
  app_.SetChannel("release");
  ASSERT_TRUE(app_.Env()->GetDependency("game"));

  auto installs = app_.GetInstalledGames();
  ASSERT_EQ(installs.size(), 2u);
  // pre-release is listed first although it was installed second; the indexes below rely on that.
  ASSERT_EQ(installs[0].Channel, "pre-release");
  ASSERT_TRUE(app_.UninstallGame(installs[0]));
  EXPECT_FALSE(fs::exists(orlith::ChannelDir("pre-release")));
  EXPECT_EQ(app_.GetChannel(), "release");
  // Removing the other channel leaves the selected channel's state with its game.
  EXPECT_TRUE(app_.Env()->GetDependency("game"));

  ASSERT_TRUE(app_.UninstallGame(installs[1]));
  EXPECT_FALSE(fs::exists(orlith::ChannelDir("release")));
  EXPECT_EQ(app_.GetChannel(), "release");
  // The selection stays on release, but its state has been loaded again and no longer holds a
  // game.
  EXPECT_FALSE(app_.Env()->GetDependency("game"));
  EXPECT_FALSE(app_.IsUpdating());
  auto statuses = Statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["message"]["id"], "uninstalling_game_version");
  // The last status reports full progress, so the page is not left with a half-finished bar.
  EXPECT_EQ(statuses.back()["progress"], 1);

  // The channel's state is gone now.
  EXPECT_FALSE(app_.UninstallGame(installs[1]));
}

}  // namespace
