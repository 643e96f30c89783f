/*
 * Writes the installation settings to their real file and reads them back, checking the stored
 * values, the file mode and the fallback to defaults. Both tests work in the same storage
 * directory and clear it first, so neither depends on what the other left behind.
 */
#include "system/instsettings/instsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;

// Set during static initialisation, before a test can ask for the storage directory, which is
// computed once per process.
const std::string kDataHome = testsupport::DataHome("instsettings-test");

TEST(InstallationSettings, SavedValueIsLoadedBackPrivately) {
  fs::remove_all(orlith::StorageDir());
  // False is not the default, so reading it back proves that the value came from the file.
  ASSERT_TRUE(instsettings::Save({.sendErrorReports = false}));
  EXPECT_FALSE(instsettings::Load().sendErrorReports);
  struct stat st {};
  ASSERT_EQ(::stat(instsettings::Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(instsettings::Save({.sendErrorReports = true, .downloadLimit = 5000000}));
  EXPECT_TRUE(instsettings::Load().sendErrorReports);
  EXPECT_EQ(instsettings::Load().downloadLimit, 5000000);
  // A change of one setting keeps the other.
  ASSERT_TRUE(instsettings::Update([](instsettings::Settings& s) { s.sendErrorReports = false; }));
  EXPECT_FALSE(instsettings::Load().sendErrorReports);
  EXPECT_EQ(instsettings::Load().downloadLimit, 5000000);
}

// Whatever the file holds, a key that cannot be read keeps its default: reports stay on, no limit.
TEST(InstallationSettings, MissingOrUnreadableFileGivesTheDefaults) {
  fs::remove_all(orlith::StorageDir());
  EXPECT_TRUE(instsettings::Load().sendErrorReports) << "no file";
  fs::create_directories(orlith::StorageDir());
  // The cases go from no JSON at all, through JSON that is not an object, to single keys with a
  // wrong type or a negative number.
  for (const char* text : {"", "not json", "[false]", R"({"send_error_reports": "no", "download_limit": -1})",
                           R"({"download_limit": "fast"})", "{}"}) {
    std::ofstream(instsettings::Path(), std::ios::trunc) << text;
    EXPECT_TRUE(instsettings::Load().sendErrorReports) << text;
    EXPECT_EQ(instsettings::Load().downloadLimit, 0) << text;
  }
}

}  // namespace
