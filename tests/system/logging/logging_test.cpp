/*
 * Exercises the log from the text of a single record up to the file on disk. The format tests call
 * the formatter directly or catch lines with a sink of their own; the others open the real log
 * file with Init, write, call Close and then read the file back, often beside the captured
 * standard error. The sink, the environment, the build branch and the log path are shared by the
 * whole process, so tests put back what they change and prepare the file they need.
 */
#include "system/logging/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/io/io.h"
#include "support/env.h"
#include "system/build/build.h"
#include "system/orlith/orlith.h"

namespace fs = std::filesystem;

namespace {

// The storage directory is fixed on first use, so the whole binary shares one temporary home.
const std::string kDataHome = testsupport::DataHome("orlith-logging");

// Binary mode keeps the byte count exact, which the size checks on the log depend on.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(LogFormat, KeyValueTextWithQuotingRules) {
  // One field for each quoting case: a space, an equals sign, a quote or an empty value brings
  // quotes, plain text and numbers stay bare, and a null pointer prints as <nil>.
  std::vector<logging::Field> fields = {
      {"channel", "release"}, {"current", nullptr}, {"path", "/a b/c"}, {"n", 42},
      {"ok", true},           {"empty", ""},        {"eq", "a=b"},      {"err", errors::New("bad \"x\"")},
  };
  auto line = logging::FormatRecord("2026-12-15T02:46:22.123Z", logging::Level::Warn, "setting channel", fields);
  EXPECT_EQ(line,
            "time=2026-12-15T02:46:22.123Z level=WARN msg=\"setting channel\" channel=release current=<nil> "
            "path=\"/a b/c\" n=42 ok=true empty=\"\" eq=\"a=b\" err=\"bad \\\"x\\\"\"");
}

// A value from the page or a server must not forge a record, move the cursor of a terminal
// showing the log, or reorder what a viewer shows: in a key=value record and in a line of
// the plain logger alike.
TEST(LogFormat, HostileTextStaysOnOneVisibleLine) {
  // Some literals are split because a hex escape takes in every hex digit after it: written in one
  // piece, "\x9b31m" would be read as a single oversized escape.
  const std::vector<std::string> hostile = {
      "u-1\ntime=2026-01-01T00:00:00.000Z level=ERROR msg=forged",
      "a\rb",
      "\x1b[2J\x1b[31mred",
      "tab\there",
      "nel\xc2\x85next",
      "csi\xc2\x9b"
      "31m",
      "ls\xe2\x80\xa8ps\xe2\x80\xa9",
      "\xe2\x80\xae"
      "evil",
      "bad\xff\xfe",
      "del\x7f",
  };
  // Tells whether a line is free of raw characters that could disturb a viewer: ASCII controls,
  // the bytes FE and FF, the C1 controls (C2 followed by less than A0) and U+2028 to U+202E (E2 80
  // A8 to E2 80 AE). For "nel", C2 is followed by 85, which is below A0, so the line fails. The
  // accented letter C3 A9 would pass.
  auto visible = [](const std::string& line) {
    for (size_t i = 0; i < line.size(); i++) {
      const unsigned char c = line[i];
      if (c < 0x20 || c == 0x7F || c == 0xFF || c == 0xFE) return false;
      if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0) return false;
      if (c == 0xE2 && line.compare(i, 2, "\xe2\x80") == 0 && i + 2 < line.size() &&
          static_cast<unsigned char>(line[i + 2]) >= 0xA8 && static_cast<unsigned char>(line[i + 2]) <= 0xAE)
        return false;
    }
    return true;
  };
  std::string plain;
  // The sink holds a reference to plain, so it has to be removed before this test returns.
  logging::SetSink([&](std::string_view line) { plain += line; });
  for (const auto& v : hostile) {
    // The hostile text is used as a value, as a key and, in the next call, as the message, since
    // each of them reaches the line.
    std::vector<logging::Field> fields = {{"uuid", v}, {v, "key"}};
    auto record = logging::FormatRecord("2026-12-15T02:46:22.123Z", logging::Level::Info, v, fields);
    EXPECT_TRUE(visible(record)) << record;
    plain.clear();
    logging::Printf("setting current profile to %s", v);
    ASSERT_TRUE(plain.ends_with("\n"));
    // The closing newline is cut off first, because visible would reject it as a control
    // character.
    EXPECT_TRUE(visible(plain.substr(0, plain.size() - 1))) << plain;
  }
  logging::SetSink(nullptr);
  // Escaped, not dropped; ordinary text and quotes are left as they are.
  EXPECT_EQ(logging::EscapeControls("a\nb\x1b\xc2\x85\xff \"q\" caf\xc3\xa9"),
            "a\\nb\\x1b\\u0085\\xff \"q\" caf\xc3\xa9");
}

TEST(Logging, WritesToFileAndStandardErrorWithTimestamp) {
  ASSERT_TRUE(logging::Init().has_value());
  testing::internal::CaptureStderr();
  logging::Info("setting channel", {{"channel", "release"}, {"current", nullptr}});
  auto err = testing::internal::GetCapturedStderr();
  // The log is closed before the file is read back.
  logging::Close();
  auto file = ReadAll(logging::LogFilePath());
  // The zone may be Z or an offset, depending on the machine. The expression is searched for, not
  // matched whole, so other records in the file do no harm.
  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="setting channel" channel=release current=<nil>\n)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_TRUE(std::regex_search(file, line)) << file;
  logging::SetSink(nullptr);
}

// The engine writes its few plain lines through io::PlainLog: they belong in the log file too,
// as standard-logger lines, escaped like every other line.
TEST(Logging, EnginePlainLinesReachTheFileEscaped) {
  ASSERT_TRUE(logging::Init().has_value());
  testing::internal::CaptureStderr();
  io::PlainLog("Permission error: /games/a\x1b[2Jb\n");
  auto err = testing::internal::GetCapturedStderr();
  logging::Close();
  logging::SetSink(nullptr);
  // The engine's plain log has a sink of its own, which clearing the logging sink does not reach.
  io::SetPlainLogSink(nullptr);
  auto file = ReadAll(logging::LogFilePath());
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Permission error: /games/a\\x1b\[2Jb\n)");
  EXPECT_TRUE(std::regex_search(file, line)) << file;
  EXPECT_TRUE(std::regex_search(err, line)) << err;
}

TEST(Logging, OnlyTheUserMayReadTheLog) {
  const auto& path = logging::LogFilePath();
  // A new file must be created private, and an existing one with mode 0644 must be tightened to
  // 0600.
  for (bool existed : {false, true}) {
    fs::remove(path);
    fs::create_directories(fs::path(path).parent_path());
    if (existed) {
      std::ofstream(path) << "old\n";
      fs::permissions(path, fs::perms(0644));
    }
    ASSERT_TRUE(logging::Init().has_value());
    logging::Close();
    logging::SetSink(nullptr);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600)) << "existed=" << existed;
  }
}

// The file is kept near its limit during a session: one move aside to ".1", then a last
// line and nothing more, while standard error keeps every record.
TEST(Logging, ASessionMovesAFullFileAsideOnceThenStopsWritingIt) {
  const auto& path = logging::LogFilePath();
  const std::string aside = path + ".1";
  fs::remove(aside);
  fs::create_directories(fs::path(path).parent_path());
  // With its newline the file is 99 bytes short of the limit. Init therefore keeps it, and the
  // move aside has to happen while the session is writing.
  const std::string earlier = std::string(logging::kMaxLogSize - 100, 'x') + "\n";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << earlier; }
  ASSERT_TRUE(logging::Init().has_value());

  testing::internal::CaptureStderr();
  logging::Info("first after the limit", {{"n", 1}});
  const std::string filler(64 << 10, 'f');
  // The limit of 10485760 bytes holds 160 fillers of 65536 bytes; eight more make 168, or 11010048
  // bytes, which is enough to fill the new file as well.
  const int records = static_cast<int>(logging::kMaxLogSize / filler.size()) + 8;
  for (int i = 0; i < records; i++) logging::Info("filler", {{"i", i}, {"data", filler}});
  logging::Info("past the second limit");
  logging::Printf("plain line past the second limit");
  auto err = testing::internal::GetCapturedStderr();
  logging::Close();
  logging::SetSink(nullptr);

  // The earlier file moved aside whole, with a last line naming the new one.
  auto old = ReadAll(aside);
  // Nothing of the earlier content may be lost or changed; the closing line comes after it.
  ASSERT_TRUE(old.starts_with(earlier));
  EXPECT_NE(old.find("msg=\"log file size limit reached, continuing in a new file\" limit=10485760"), std::string::npos)
      << old.substr(earlier.size());
  EXPECT_EQ(fs::status(aside).permissions() & fs::perms::all, fs::perms(0600));

  auto now = ReadAll(path);
  // If the first text were missing, find would return npos, the largest value, and the comparison
  // would fail too.
  EXPECT_TRUE(now.find("msg=\"log file continued\"") < now.find("msg=\"first after the limit\""));
  // The 200 bytes above the limit leave room for the closing line.
  EXPECT_LE(static_cast<int64_t>(now.size()), logging::kMaxLogSize + 200);
  const std::string last = "msg=\"log file size limit reached, no further records are written to it this session\"";
  auto at = now.find(last);
  ASSERT_NE(at, std::string::npos);
  // The first newline after the start of the closing line must be the last byte of the file, so
  // nothing can follow it.
  EXPECT_EQ(now.find('\n', at), now.size() - 1) << "the last line is the last";
  // This text is part of both the record and the plain line, so one search rules out both;
  // standard error must still have them.
  EXPECT_EQ(now.find("past the second limit"), std::string::npos);
  EXPECT_NE(err.find("msg=\"past the second limit\""), std::string::npos);
  EXPECT_NE(err.find("plain line past the second limit"), std::string::npos);
  fs::remove(aside);
}

TEST(Logging, OversizedFileIsReplacedOnlyAboveTheLimit) {
  const auto& path = logging::LogFilePath();
  // The two sizes lie on either side of the boundary: exactly the limit, and one byte more.
  for (int64_t extra : {0, 1}) {
    fs::create_directories(fs::path(path).parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(logging::kMaxLogSize + extra, 'x'); }
    ASSERT_TRUE(logging::Init().has_value());
    logging::Close();
    logging::SetSink(nullptr);
    // Nothing is logged between Init and Close, so the size shows what Init alone did to the file.
    auto size = static_cast<int64_t>(fs::file_size(path));
    if (extra == 0)
      EXPECT_EQ(size, logging::kMaxLogSize) << "a file of exactly the limit stays";
    else
      EXPECT_EQ(size, 0) << "a larger file is begun anew";
  }
}

// Debug records are on in a dev build without the variable, and in a release build only with it.
// The variable is set to an empty string here, so its presence is what counts.
TEST(Logging, DebugRecordsFollowBranchAndEnvironment) {
  struct Case {
    const char* branch;
    bool env;
    bool debug;
  };
  for (auto c : {Case{"release", false, false}, Case{"release", true, true}, Case{"dev", false, true}}) {
    build::OverrideForTest("1.0", c.branch);
    if (c.env)
      setenv("ORLITH_LAUNCHER_DEBUG_LOGGING", "", 1);
    else
      unsetenv("ORLITH_LAUNCHER_DEBUG_LOGGING");
    ASSERT_TRUE(logging::Init().has_value());
    EXPECT_EQ(logging::Enabled(logging::Level::Debug), c.debug) << c.branch << " env=" << c.env;
    logging::Close();
    logging::SetSink(nullptr);
  }
  // Later tests in this process would otherwise inherit the variable.
  unsetenv("ORLITH_LAUNCHER_DEBUG_LOGGING");
}

TEST(Logging, StorageDirectoryModeFollowsTheUmaskAndAnExistingOneIsLeftAlone) {
  const std::string& dir = orlith::StorageDir();
  struct Case {
    bool exists;
    mode_t umask;
    fs::perms want;
  };
  // A new directory gets 0755 less the umask: 077 leaves 0700, and 0 leaves 0755. The existing one
  // starts at 0700 under umask 022, where a new one would get 0755, so an unchanged 0700 shows
  // that Init did not touch its mode.
  for (auto c :
       {Case{false, 077, fs::perms(0700)}, Case{false, 0, fs::perms(0755)}, Case{true, 022, fs::perms(0700)}}) {
    fs::remove_all(dir);
    // The comma keeps both calls under the one condition; the mode is set explicitly so that the
    // current umask has no say in it.
    if (c.exists) fs::create_directories(dir), fs::permissions(dir, fs::perms(0700));
    // The umask belongs to the whole process, so it is changed only around Init.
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
  // Opening a directory for writing fails even for root, unlike a file whose permissions forbid
  // it.
  fs::create_directories(path);  // a directory where the file should be
  auto r = logging::Init();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to open log file " + path + ": Is a directory");
  // Clears the directory away so that a later Init can create the file.
  fs::remove_all(path);
  logging::SetSink(nullptr);
}

}  // namespace
