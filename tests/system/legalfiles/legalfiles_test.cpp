/*
 * Checks how legal texts are written to disk and what the built-in texts contain. The Extract
 * tests run in a directory made anew for each of them and look at when a file is rewritten, its
 * mode and the error for a path that cannot be created. The Texts tests need no directory: they
 * compare the embedded agreement with its source and search the licence notices for their expected
 * sections.
 */
#include "system/legalfiles/legalfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs apart; the removal that follows clears what an
    // aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("legalfiles-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Extract, WritesWhenMissingOrOfAnotherSizeOnly) {
  const std::string path = (dir_ / "eula.txt").string();
  const std::string data = "terms of use\n";
  // Fixes the umask so that the expected mode 0644 does not depend on the caller's; with 077, for
  // example, group and others could not get read access.
  mode_t old = ::umask(022);
  ASSERT_TRUE(legalfiles::Extract(path, data));
  ::umask(old);
  EXPECT_EQ(Read(path), data);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));

  // Five bytes against the thirteen of data, so the size differs.
  std::ofstream(path, std::ios::trunc) << "terms";  // truncated: rewritten
  ASSERT_TRUE(legalfiles::Extract(path, data));
  EXPECT_EQ(Read(path), data);

  // Also thirteen bytes: only the size is compared, so changed content of equal length goes
  // unnoticed.
  std::ofstream(path, std::ios::trunc) << "TERMS OF USE\n";  // same size: left alone
  ASSERT_TRUE(legalfiles::Extract(path, data));
  EXPECT_EQ(Read(path), "TERMS OF USE\n");
}

TEST_F(Extract, UnwritablePath) {
  const std::string path = (dir_ / "missing" / "eula.txt").string();
  auto res = legalfiles::Extract(path, "x");
  ASSERT_FALSE(res);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(res.error().Message().rfind("could not create legal file \"" + path + "\": ", 0), 0u)
      << res.error().Message();
}

TEST(Texts, EulaIsTheRepositoryTextAndNoticesHaveTheirShape) {
  EXPECT_EQ(legalfiles::EULA(), Read(ORLITH_EULA_SOURCE));

  std::string_view n = legalfiles::ThirdPartyLicenses();
  ASSERT_TRUE(
      n.starts_with("\xEF\xBB\xBF"
                    "Orlith Launcher: third-party licences\n"))
      << "byte order mark, then the banner";
  // One section per component: name, licence, address, then the licence text.
  for (const char* component : {"\nlibcurl4 ", "\nlibssl3 ", "\nlibwebkit2gtk-4.1-0 ", "\nnlohmann-json3-dev ",
                                "\nvue ", "\npinia ", "\nvue-router ", "\nvue-i18n "}) {
    // The newline and the space around each name pin it to the start of a heading, so "vue" does
    // not match "vue-router".
    auto at = n.find(component);
    ASSERT_NE(at, std::string_view::npos) << component;
    // Skips the newline that was matched. The 400 bytes keep the search near this heading, and
    // substr shortens the piece at the end of the text.
    auto section = n.substr(at + 1, 400);
    EXPECT_NE(section.find("\nLicence: "), std::string_view::npos) << section;
    EXPECT_NE(section.find("\nAddress: https://"), std::string_view::npos) << section;
  }
  EXPECT_NE(n.find("Licence: Apache-2.0\nAddress: https://sources.debian.org/src/openssl/"), std::string_view::npos);
  EXPECT_NE(n.find("Permission is hereby granted, free of charge"), std::string_view::npos) << "licence texts follow";
  EXPECT_EQ(n.find("\nvite "), std::string_view::npos) << "development tools are not part of the launcher";
}

TEST(Texts, EulaLastUpdated) {
  // That is 20467 days of 86400 seconds since the epoch, so exactly midnight.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(legalfiles::EULALastUpdated()), 1768348800);  // 2026-01-14 UTC
}

}  // namespace
