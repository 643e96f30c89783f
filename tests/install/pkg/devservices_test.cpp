// The channel's update coordinator against the local publisher services and their generated
// content: a real sign-in, the Java manifest and runtime archive, the game's patch plan; and a
// runtime update that fails, after which the old runtime still runs the game.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "harness.h"
#include "install/launch/launch.h"
#include "install/pkg/pkg.h"
#include "install/updater/recording_listen.h"
#include "install/updater/updater.h"
#include "oauth_flow.h"
#include "services/auth/controller.h"
#include "services/endpoints/endpoints.h"
#include "services/oauth/oauth.h"
#include "signed_in.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;

// Removed at exit, however the test ended.
const std::string kHome = testsupport::DataHome("pkg-devservices");

// The publisher services with the test content, "tester" signed in.
class PkgDevServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pkgtest::StartSignedIn(testsupport::TestContentDir(), kHome + "/account.dat", on_));
    svc_ = on_.services.get();
  }
  void TearDown() override { endpoints::ResetForTest(); }

  pkgtest::SignedIn on_;
  testsupport::DevServicesProcess* svc_ = nullptr;
};

// What `cmd` prints (standard error too) and whether it exited with status 0.
std::pair<std::string, bool> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"", false};
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  return {out, ::pclose(p) == 0};
}

TEST_F(PkgDevServices, ChecksAndInstallsTheJavaRuntime) {
  auth::Controller& auth = *on_.auth;

  testsupport::RecordingListen listen;
  updater::Updater u(
      listen, {{"jre", std::make_shared<pkg::Java>(), nullptr}, {"game", std::make_shared<pkg::Game>(), nullptr}});
  auto state = std::make_shared<appstate::State>("release");
  auto n = u.CheckForUpdates(state, &auth);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto list = update::Summarize(u.PendingUpdates());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->PrimaryAction, update::kActionInstall);
  ASSERT_TRUE(list->GameVersion.has_value());

  auto jre = std::dynamic_pointer_cast<pkg::JavaUpdate>(u.PendingUpdates()[0]);
  ASSERT_TRUE(jre);
  auto applied = jre->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  auto dep = state->GetDependency("jre");
  ASSERT_TRUE(dep.has_value());
  EXPECT_EQ(dep->Binary, "bin/java");
  auto [out, ran] = RunCommand(dep->File() + " --version");
  EXPECT_TRUE(ran);
  EXPECT_NE(out.find("openjdk"), std::string::npos) << out;

  // Checked again: the runtime is current, the game is still pending.
  pkg::InvalidateVersionManifests();
  n = u.CheckForUpdates(state, &auth);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 1);
}

// A full installation whose patch transfer is cut at 30 % and at 90 %: the download resumes
// each time, about the file's own size goes over the wire in all, and the build applies.
TEST_F(PkgDevServices, AGameInstallSurvivesCutTransfers) {
  auth::Controller& auth = *on_.auth;

  testsupport::RecordingListen listen;
  updater::Updater u(listen, {{"game", std::make_shared<pkg::Game>(), nullptr}});
  auto state = std::make_shared<appstate::State>("release");
  auto n = u.CheckForUpdates(state, &auth);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_EQ(*n, 1);

  // Every full installation of the channel, cut twice; only the planned one is asked for.
  const std::string dir = "/static/game/release/linux-amd64/";
  std::map<std::string, uint64_t> sizes;
  for (const auto& e : fs::directory_iterator(testsupport::TestContentDir() + dir)) {
    std::string name = e.path().filename();
    if (!name.starts_with("0-") || !name.ends_with(".pwr")) continue;
    sizes[dir + name] = fs::file_size(e.path());
    ASSERT_TRUE(svc_->AddFault({{"path", dir + name}, {"truncate", sizes[dir + name] * 3 / 10}, {"times", 1}}));
    ASSERT_TRUE(svc_->AddFault({{"path", dir + name}, {"truncate", sizes[dir + name] * 9 / 10}, {"times", 1}}));
  }
  ASSERT_FALSE(sizes.empty());

  auto applied = u.ApplyUpdates(ctx::Context::Background());
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  auto game = state->GetDependency("game");
  ASSERT_TRUE(game.has_value());
  EXPECT_GT(game->Build, 0);

  auto log = svc_->Admin("GET", "/requests");
  ASSERT_TRUE(log.has_value());
  std::map<std::string, std::pair<int, uint64_t>> seen;  // path → requests, bytes sent
  for (const auto& r : (*log)["requests"]) {
    auto it = sizes.find(r["path"].get<std::string>());
    // The check asked for the length with HEAD; the transfers are the GETs.
    if (it == sizes.end() || r.value("method", "") != "GET") continue;
    seen[it->first].first++;
    seen[it->first].second += r["bytes_sent"].get<uint64_t>();
  }
  ASSERT_EQ(seen.size(), 1u);
  const auto& [path, got] = *seen.begin();
  std::cout << path << ": " << sizes[path] << " bytes, " << got.first << " requests, " << got.second << " bytes sent\n";
  EXPECT_EQ(got.first, 3);
  EXPECT_GE(got.second, sizes[path]);
  EXPECT_LE(got.second, sizes[path] + sizes[path] / 100);

  // The status line said so twice, with the attempt that followed.
  int retrying = 0;
  for (const auto& e : listen.Events()) {
    if (e.Message.ID != "connection_lost_retrying") continue;
    retrying++;
    EXPECT_EQ(e.Message.Params["attempt"], 2);
    EXPECT_EQ(e.Message.Params["total"], 5);
  }
  EXPECT_EQ(retrying, 2);
}

// A runtime update that fails half-way (a damaged archive, a cancel while it downloads) leaves
// the runtime that was installed where it was, recorded, and able to run the game offline.
TEST_F(PkgDevServices, AFailedRuntimeUpdateKeepsTheOldRuntime) {
  fs::remove_all(orlith::ChannelDir("release"));
  fs::remove_all(orlith::DownloadsDir());

  auth::Controller& auth = *on_.auth;

  // Runtime and game as a first installation puts them.
  testsupport::RecordingListen listen;
  updater::Updater u(
      listen, {{"jre", std::make_shared<pkg::Java>(), nullptr}, {"game", std::make_shared<pkg::Game>(), nullptr}});
  auto state = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
  ASSERT_TRUE(u.CheckForUpdates(state, &auth).has_value());
  auto all = u.ApplyUpdates(ctx::Context::Background());
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // The channel's manifest now names another runtime than the one installed.
  auto installed = state->GetDependency("jre");
  ASSERT_TRUE(installed.has_value());
  state->SetDependency("jre", nullptr);
  installed->Version = "17.0.0-previous";
  state->SetDependency("jre", &*installed);
  state->Save("test");
  const std::string archive = "/static/jre/release/linux-amd64/*";

  struct Case {
    const char* name;
    nlohmann::json fault;
    bool cancel;  // on the first bytes of the archive
  };
  const Case cases[] = {
      {"checksum mismatch", {{"corrupt", true}}, false},
      {"cancel during the download", {{"rate_bps", 200000}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(svc_->ClearFaults().has_value());
    nlohmann::json fault = tc.fault;
    fault["host"] = "launcher";
    fault["path"] = archive;
    ASSERT_TRUE(svc_->AddFault(fault).has_value());
    pkg::InvalidateVersionManifests();
    auto pending = pkg::Java().CheckForUpdate(state, nullptr);
    ASSERT_TRUE(pending.has_value() && *pending) << (pending ? "no update" : pending.error().Message());

    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    struct CancelOnBytes final : update::Listen {
      ctx::CancelFunc cancel;
      void Event(const update::Event& e) const override {
        if (cancel && e.Message.ID == "downloading_java" && e.DownloadProgress > 0) cancel();
      }
      void Notify(const update::Notification&) const override {}
    } quiet;
    if (tc.cancel) quiet.cancel = cancel;
    auto r = (*pending)->Apply(quiet, c);
    ASSERT_FALSE(r.has_value());
    if (tc.cancel) {
      EXPECT_TRUE(errors::Is(r.error(), update::ErrUpdateCanceled())) << r.error().Message();
    }

    // Recorded as it was, in memory and in the file, and still there.
    EXPECT_EQ(state->GetDependency("jre"), installed);
    auto saved = appstate::Load("release");
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->GetDependency("jre"), installed);
    auto [version, ran] = RunCommand(installed->File() + " -version");
    EXPECT_TRUE(ran) << version;
    EXPECT_NE(version.find("openjdk"), std::string::npos) << version;
    // Nothing of the abandoned runtime is left beside it.
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(orlith::PackageDir("jre", "release")))
      dirs.push_back(e.path().filename());
    EXPECT_EQ(dirs, std::vector<std::string>{"latest"});

    // Play, offline: the game starts with that runtime and finds it runs.
    testsupport::ScopedEnv display("DISPLAY", std::nullopt);
    testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::ScopedEnv exitAfter("ORLITH_CLIENT_EXIT_AFTER", "1");
    const std::string report = orlith::UserDataDir() + "/orlith-client-launch.txt";
    fs::remove(report);
    auto acct = auth.GetAccount();
    ASSERT_TRUE(acct.has_value() && !acct->Profiles.empty());
    acct->SelectedProfile = acct->Profiles[0].UUID;
    bool exited = false;
    auto played = launch::Do(
        "game", launch::Request{
                    .Account = acct, .Env = state, .Offline = true, .Client = nullptr, .Exit = [&] { exited = true; }});
    ASSERT_TRUE(played.has_value()) << played.error().Message();
    std::ifstream in(report);
    std::stringstream seen;
    seen << in.rdbuf();
    EXPECT_NE(seen.str().find("Java: runs"), std::string::npos) << seen.str();
  }
  ASSERT_TRUE(svc_->ClearFaults().has_value());
}

}  // namespace
