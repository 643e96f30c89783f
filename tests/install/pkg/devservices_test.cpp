// The channel's update coordinator against the local publisher services and their generated
// content: a real sign-in, the Java manifest and runtime archive, the game's patch plan.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "harness.h"
#include "install/pkg/pkg.h"
#include "install/updater/recording_listen.h"
#include "install/updater/updater.h"
#include "oauth_flow.h"
#include "services/auth/controller.h"
#include "services/endpoints/endpoints.h"
#include "services/oauth/oauth.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;

// Removed at exit, however the test ended.
const std::string kHome = testsupport::DataHome("pkg-devservices");

TEST(PkgDevServices, ChecksAndInstallsTheJavaRuntime) {
  testsupport::DevServicesOptions opts;
  opts.contentDir = testsupport::TestContentDir();
  auto svc = testsupport::DevServicesProcess::Start(opts);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  auto& s = **svc;
  ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", s.CaFile().c_str(), 1);
  endpoints::ResetForTest(s.Domain());
  pkg::InvalidateVersionManifests();

  auto tokens = devtest::SignInTokens(s, "tester");
  oauth::Config cfg = oauth::DefaultConfig();
  auth::Controller auth(kHome + "/account.dat", cfg);
  oauth::Token t;
  t.AccessToken = tokens["access_token"];
  t.RefreshToken = tokens.value("refresh_token", "");
  auto login = auth.Login(t);
  ASSERT_TRUE(login.has_value()) << login.error().Message();

  testsupport::RecordingListen listen;
  updater::Updater u(listen, {{"jre", std::make_shared<pkg::Java>(), nullptr},
                              {"game", std::make_shared<pkg::Game>(), nullptr}});
  auto state = std::make_shared<appstate::State>("release");
  auto n = u.CheckForUpdates(state, &auth);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto list = update::Summarize(u.PendingUpdates());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->PrimaryAction, update::kActionInstall);
  ASSERT_TRUE(list->GameVersion.has_value());

  auto jre = std::dynamic_pointer_cast<pkg::javaUpdate>(u.PendingUpdates()[0]);
  ASSERT_TRUE(jre);
  auto applied = jre->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  auto dep = state->GetDependency("jre");
  ASSERT_TRUE(dep.has_value());
  EXPECT_EQ(dep->Binary, "bin/java");
  std::string out;
  FILE* p = ::popen((dep->File() + " --version 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(out.find("openjdk"), std::string::npos) << out;

  // Checked again: the runtime is current, the game is still pending.
  pkg::InvalidateVersionManifests();
  n = u.CheckForUpdates(state, &auth);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  endpoints::ResetForTest();
}

// A full installation whose patch transfer is cut at 30 % and at 90 %: the download resumes
// each time, about the file's own size goes over the wire in all, and the build applies.
TEST(PkgDevServices, AGameInstallSurvivesCutTransfers) {
  testsupport::DevServicesOptions opts;
  opts.contentDir = testsupport::TestContentDir();
  auto svc = testsupport::DevServicesProcess::Start(opts);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  auto& s = **svc;
  ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", s.CaFile().c_str(), 1);
  endpoints::ResetForTest(s.Domain());
  pkg::InvalidateVersionManifests();

  auto tokens = devtest::SignInTokens(s, "tester");
  auth::Controller auth(kHome + "/account-cut.dat", oauth::DefaultConfig());
  oauth::Token t;
  t.AccessToken = tokens["access_token"];
  t.RefreshToken = tokens.value("refresh_token", "");
  ASSERT_TRUE(auth.Login(t).has_value());

  testsupport::RecordingListen listen;
  updater::Updater u(listen, {{"game", std::make_shared<pkg::Game>(), nullptr}});
  auto state = std::make_shared<appstate::State>("release");
  auto n = u.CheckForUpdates(state, &auth);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_EQ(*n, 1);

  // Every full installation of the channel, cut twice; only the planned one is asked for.
  const std::string dir = "/static/game/release/linux-amd64/";
  std::map<std::string, uint64_t> sizes;
  for (const auto& e : fs::directory_iterator(opts.contentDir + dir)) {
    std::string name = e.path().filename();
    if (!name.starts_with("0-") || !name.ends_with(".pwr")) continue;
    sizes[dir + name] = fs::file_size(e.path());
    ASSERT_TRUE(s.AddFault({{"path", dir + name}, {"truncate", sizes[dir + name] * 3 / 10}, {"times", 1}}));
    ASSERT_TRUE(s.AddFault({{"path", dir + name}, {"truncate", sizes[dir + name] * 9 / 10}, {"times", 1}}));
  }
  ASSERT_FALSE(sizes.empty());

  auto applied = u.ApplyUpdates(ctx::Context::Background());
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  auto game = state->GetDependency("game");
  ASSERT_TRUE(game.has_value());
  EXPECT_GT(game->Build, 0);

  auto log = s.Admin("GET", "/requests");
  ASSERT_TRUE(log.has_value());
  std::map<std::string, std::pair<int, uint64_t>> seen;  // path → requests, bytes sent
  for (const auto& r : (*log)["requests"]) {
    auto it = sizes.find(r["path"].get<std::string>());
    if (it == sizes.end()) continue;
    seen[it->first].first++;
    seen[it->first].second += r["bytes_sent"].get<uint64_t>();
  }
  ASSERT_EQ(seen.size(), 1u);
  const auto& [path, got] = *seen.begin();
  std::cout << path << ": " << sizes[path] << " bytes, " << got.first << " requests, " << got.second
            << " bytes sent\n";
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
  endpoints::ResetForTest();
}

}  // namespace
