// The channel's update coordinator against the local publisher services and their generated
// content: a real sign-in, the Java manifest and runtime archive, the game's patch plan.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
