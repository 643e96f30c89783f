// The update commands of App over a stand-in manifest and download service: a check that
// fails on the game after finding the Java runtime, a cancel during the runtime's download,
// a second apply while one runs, and a successful apply marking the channel offline-ready.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app/app.h"
#include "install/extract/fixtures.h"
#include "install/pkg/pkg.h"
#include "install/pkg/services.h"
#include "net/net/mode.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg::InvalidateVersionManifests();
    fs::remove_all(orlith::InstallRoot());
    app_.Startup(shell::Context([this](const std::string& name, const json& args) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, args);
    }));
    net::SetMode(net::kOnline);
  }
  void TearDown() override { net::SetMode(net::kUnknown); }

  void Manifest(const std::string& file, const std::string& sha) {
    svc_.SetManifest("release",
                     {{"version", "17.0.9"},
                      {"download_url", {{"linux", {{"amd64", {{"url", svc_.StaticUrl(file)}, {"sha256", sha}}}}}}}});
  }
  bool SawDownloadProgress() {
    std::lock_guard lk(mu_);
    for (const auto& [name, args] : events_)
      if (name == "update:status" && args[0]["message"]["id"] == "downloading_java" &&
          args[0].contains("download_progress"))
        return true;
    return false;
  }
  json LastStatus() {
    std::lock_guard lk(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == "update:status") return it->second[0];
    return nullptr;
  }

  pkgtest::Services svc_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  app::App app_;
};

TEST_F(UpdateCommands, CancelDuringADownloadKeepsThePendingUpdates) {
  EXPECT_EQ(app_.CheckForUpdates(false).value_or(-1), 0);  // no channel yet: nothing to check
  Manifest("slow/jre.tar.gz", "");
  app_.SetChannel("release");
  EXPECT_FALSE(app_.PendingUpdates().has_value());

  // Nobody is signed in: the game's check fails after the runtime's found an update.
  auto n = app_.CheckForUpdates(false);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "error checking for \"game\" update: no authenticated account available");
  auto pending = app_.PendingUpdates();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(json(*pending), (json{{"PrimaryAction", "update_action.install"}, {"GameVersion", nullptr}}));

  app_.Env()->SetOfflineReady(true);
  auto apply = std::async(std::launch::async, [&] { return app_.ApplyUpdates(); });
  for (int i = 0; i < 500 && !SawDownloadProgress(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(SawDownloadProgress());
  EXPECT_TRUE(app_.ApplyUpdates().has_value());  // returns at once: one is running
  app_.CancelUpdates();
  // CancelUpdates returned: the apply has done all its work (it is only returning now).
  EXPECT_FALSE(app_.IsUpdating());
  EXPECT_EQ(LastStatus(), (json{{"message", {{"id", ""}}}, {"progress", 0.0}}));
  EXPECT_FALSE(app_.Env()->OfflineReady());
  ASSERT_EQ(apply.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(apply.get().has_value());
  EXPECT_TRUE(app_.PendingUpdates().has_value());
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(orlith::DownloadsDir()) || fs::is_empty(orlith::DownloadsDir(), ec));
  app_.CancelUpdates();  // nothing running: returns at once
}

TEST_F(UpdateCommands, ASuccessfulApplyMarksTheChannelOfflineReady) {
  std::string archive = pkgtest::Home() + "/rt.tar.gz";
  fixtures::WriteTarGz(archive,
                       {{"jdk/", "", 0755, fixtures::Entry::Dir}, {"jdk/bin/java", "#!/bin/sh\nexit 0\n", 0755}});
  std::ifstream in(archive, std::ios::binary);
  svc_.SetFile("rt.tar.gz", std::string((std::istreambuf_iterator<char>(in)), {}));
  Manifest("rt.tar.gz", "");
  app_.SetChannel("release");
  ASSERT_FALSE(app_.CheckForUpdates(false).has_value());
  ASSERT_TRUE(app_.ApplyUpdates().has_value());
  EXPECT_TRUE(app_.Env()->OfflineReady());
  EXPECT_FALSE(app_.PendingUpdates().has_value());
  // Saved: a reload of the channel sees the runtime and the flag.
  app_.SetChannel("release");
  EXPECT_TRUE(app_.Env()->OfflineReady());
  EXPECT_EQ(app_.Env()->GetDependency("jre")->Version, "17.0.9");

  net::SetMode(net::kOffline);
  EXPECT_FALSE(app_.PendingUpdates().has_value());
}

}  // namespace
