/*
 * Checks where the launcher keeps its data and which platform it takes itself for, both driven by
 * environment variables. The storage directory is computed on first use and then kept for the
 * process, while the data home and the platform are worked out again on each call. That is why the
 * storage test sets its variable and sink before the first call, and the other tests can change
 * theirs freely.
 */
#include "system/orlith/orlith.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/logging/log.h"
#include "system/build/build.h"

namespace {

TEST(Storage, PathsFollowXdgDataHomeAndAreLoggedOnce) {
  setenv("XDG_DATA_HOME", "/tmp/x", 1);
  std::vector<std::string> lines;
  // The selection is logged during the first StorageDir call, so the sink must be in place before
  // it.
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(orlith::StorageDir(), "/tmp/x/Orlith");
  setenv("XDG_DATA_HOME", "/tmp/other", 1);
  EXPECT_EQ(orlith::StorageDir(), "/tmp/x/Orlith") << "computed once per process";
  EXPECT_EQ(orlith::VersionDir("game", "release", "latest"), "/tmp/x/Orlith/install/release/package/game/latest");
  EXPECT_EQ(orlith::DownloadsDir(), "/tmp/x/Orlith/downloads");
  EXPECT_EQ(orlith::UserDataDir(), "/tmp/x/Orlith/UserData");
  // InStorageDir gives back a callable; the second pair of parentheses produces the path.
  EXPECT_EQ(orlith::InStorageDir("eula.txt")(), "/tmp/x/Orlith/eula.txt");
  logging::SetSink(nullptr);
  int selected = 0;
  for (const auto& l : lines)
    selected += l.find("msg=\"selected orlith storage directory\" path=/tmp/x/Orlith") != std::string::npos;
  EXPECT_EQ(selected, 1);
}

TEST(Storage, EmptyXdgDataHomeCountsAsUnset) {
  setenv("HOME", "/home/player", 1);
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(orlith::DataHome().value(), "/home/player/.local/share");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(orlith::DataHome().value(), "/home/player/.local/share");
}

TEST(Build, PlatformOverridesOnlyInDevBuilds) {
  setenv("ORLITH_LAUNCHER_OS", "windows", 1);
  build::OverrideForTest("2026.01.21-11273a4", "release");
  EXPECT_EQ(build::GetPlatform().String(), "linux-amd64");
  build::OverrideForTest("2026.01.21-11273a4", "dev");
  // Only the system is overridden; the architecture stays amd64.
  EXPECT_EQ(build::GetPlatform().String(), "windows-amd64");
  setenv("ORLITH_LAUNCHER_OS", "", 1);
  EXPECT_EQ(build::GetPlatform().String(), "linux-amd64") << "an empty override is ignored";
  unsetenv("ORLITH_LAUNCHER_OS");

  nlohmann::json j = build::Platform{"linux", "amd64"};
  // The JSON library sorts object keys, so "arch" comes before "os" whatever the order of the
  // members.
  EXPECT_EQ(j.dump(), R"({"arch":"amd64","os":"linux"})");
  EXPECT_TRUE(j.get<build::Platform>().Equals(build::Platform{"linux", "amd64"}));
}

}  // namespace
