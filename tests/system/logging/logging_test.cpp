#include "system/logging/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/env.h"
#include "system/build/build.h"
#include "system/orlith/orlith.h"

namespace fs = std::filesystem;

namespace {

// The storage directory is fixed on first use, so the whole binary shares one temporary home.
const std::string kDataHome = testsupport::DataHome("orlith-logging");

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(LogFormat, KeyValueTextWithQuotingRules) {
  std::vector<logging::Field> fields = {
      {"channel", "release"},       {"current", nullptr}, {"path", "/a b/c"}, {"n", 42},
      {"ok", true},                 {"empty", ""},        {"eq", "a=b"},      {"err", errors::New("bad \"x\"")},
  };
  auto line = logging::FormatRecord("2026-12-15T02:46:22.123Z", logging::Level::Warn, "setting channel", fields);
  EXPECT_EQ(line,
            "time=2026-12-15T02:46:22.123Z level=WARN msg=\"setting channel\" channel=release current=<nil> "
            "path=\"/a b/c\" n=42 ok=true empty=\"\" eq=\"a=b\" err=\"bad \\\"x\\\"\"");
}

TEST(Logging, WritesToFileAndStandardErrorWithTimestamp) {
  ASSERT_TRUE(logging::Init().has_value());
  testing::internal::CaptureStderr();
  logging::Info("setting channel", {{"channel", "release"}, {"current", nullptr}});
  auto err = testing::internal::GetCapturedStderr();
  logging::Close();
  auto file = ReadAll(logging::LogFilePath());
  std::regex line(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="setting channel" channel=release current=<nil>\n)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_TRUE(std::regex_search(file, line)) << file;
  EXPECT_EQ(fs::status(logging::LogFilePath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  logging::SetSink(nullptr);
}

TEST(Logging, OversizedFileIsReplacedOnlyAboveTheLimit) {
  const auto& path = logging::LogFilePath();
  for (int64_t extra : {0, 1}) {
    fs::create_directories(fs::path(path).parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(logging::kMaxLogSize + extra, 'x'); }
    ASSERT_TRUE(logging::Init().has_value());
    logging::Close();
    logging::SetSink(nullptr);
    auto size = static_cast<int64_t>(fs::file_size(path));
    if (extra == 0) EXPECT_EQ(size, logging::kMaxLogSize) << "a file of exactly the limit stays";
    else EXPECT_EQ(size, 0) << "a larger file is begun anew";
  }
}

TEST(Logging, DebugRecordsFollowBranchAndEnvironment) {
  struct Case {
    const char* branch;
    bool env;
    bool debug;
  };
  for (auto c : {Case{"release", false, false}, Case{"release", true, true}, Case{"dev", false, true}}) {
    build::OverrideForTest("1.0", c.branch);
    if (c.env) setenv("ORLITH_LAUNCHER_DEBUG_LOGGING", "", 1);
    else unsetenv("ORLITH_LAUNCHER_DEBUG_LOGGING");
    ASSERT_TRUE(logging::Init().has_value());
    EXPECT_EQ(logging::Enabled(logging::Level::Debug), c.debug) << c.branch << " env=" << c.env;
    logging::Close();
    logging::SetSink(nullptr);
  }
  unsetenv("ORLITH_LAUNCHER_DEBUG_LOGGING");
}

TEST(Logging, StorageDirectoryModeFollowsTheUmaskAndAnExistingOneIsLeftAlone) {
  const std::string& dir = orlith::StorageDir();
  struct Case {
    bool exists;
    mode_t umask;
    fs::perms want;
  };
  for (auto c : {Case{false, 077, fs::perms(0700)}, Case{false, 0, fs::perms(0755)}, Case{true, 022, fs::perms(0700)}}) {
    fs::remove_all(dir);
    if (c.exists) fs::create_directories(dir), fs::permissions(dir, fs::perms(0700));
    mode_t old = ::umask(c.umask);
    auto r = logging::Init();
    ::umask(old);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    logging::Close();
    logging::SetSink(nullptr);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, c.want) << "exists=" << c.exists << " umask=" << c.umask;
  }
}

TEST(Logging, OpenFailureIsReportedWithThePath) {
  const auto& path = logging::LogFilePath();
  fs::remove_all(path);
  fs::create_directories(path);  // a directory where the file should be
  auto r = logging::Init();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to open log file " + path + ": Is a directory");
  fs::remove_all(path);
  logging::SetSink(nullptr);
}

}  // namespace
