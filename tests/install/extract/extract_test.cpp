// Archive extraction over real zip and tar.gz files: layout and modes, the root-directory
// rewrite, progress counts, refused names, links, corrupt input and the expansion cap.
#include "install/extract/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "install/extract/fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Entry;

// Every test works in its own fresh temporary directory, which TearDown deletes with all archives
// and output in it.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "extract-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Picks the fixture format from the lower-cased name: ".zip" gives a zip, anything else a
  // gzipped tar. Returns the archive's full path.
  std::string Write(const std::string& name, const std::vector<Entry>& entries) {
    std::string p = Path(name);
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with(".zip"))
      fixtures::WriteZip(p, entries);
    else
      fixtures::WriteTarGz(p, entries);
    return p;
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses lstat so a link would be reported as itself, and keeps the setuid, setgid and sticky bits
  // so a test can see whether they survived extraction.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// README sits outside the root directory, and bin/java carries setuid, setgid and sticky on top of
// 0755, so one archive exercises both the path rewrite and the mode masking.
const std::vector<Entry> kRuntime = {
    {"jdk/", "", 0755, Entry::Dir},           {"README", "top-level file", 0644},
    {"jdk/bin/", "", 0755, Entry::Dir},       {"jdk/bin/java", "#!/bin/sh\n", 04755 | 02000 | 01000},
    {"jdk/lib/modules", "module data", 0640},
};

TEST_F(ExtractTest, StripsTheRootDirectoryAndMasksSpecialBits) {
  // The upper-case name checks that the format is recognised whatever the case of the suffix.
  for (const std::string name : {"rt.zip", "rt.tar.gz", "rt.TGZ"}) {
    SCOPED_TRACE(name);
    std::string archive = Write(name, kRuntime);
    std::string dest = Path("out-" + name);
    ASSERT_TRUE(extract::Archive(archive, dest, {}, extract::StripRootDir).has_value());
    EXPECT_EQ(Slurp(dest + "/bin/java"), "#!/bin/sh\n");
    EXPECT_EQ(Slurp(dest + "/lib/modules"), "module data");
    // StripRootDir turns "README" into an empty name, and such an entry is skipped rather than
    // written.
    EXPECT_FALSE(fs::exists(dest + "/README"));
    EXPECT_FALSE(fs::exists(dest + "/jdk"));
    // The process umask can only be read by setting it, so it is set to 0 and put back at once.
    // With a umask of 022, java is expected as 0755 and modules as 0640.
    mode_t umask_ = ::umask(0);
    ::umask(umask_);
    EXPECT_EQ(Mode(dest + "/bin/java"), 0755 & ~umask_);
    EXPECT_EQ(Mode(dest + "/lib/modules"), 0640 & ~umask_);
  }
}

TEST_F(ExtractTest, ReportsEntriesDone) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    // The expected calls in order, as pairs of entries done and total.
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  // Zip counts every entry (directories too); tar counts regular files only.
  std::vector<Case> cases = {
      {"four.zip",
       {{"a/", "", 0755, Entry::Dir}, {"a/1", "1"}, {"a/2", "2"}, {"b", "3"}},
       {{1, 4}, {2, 4}, {3, 4}, {4, 4}}},
      {"five.tar.gz",
       {{"a/", "", 0755, Entry::Dir}, {"a/1", "1"}, {"b/", "", 0755, Entry::Dir}, {"b/2", "2"}, {"c", "3"}},
       {{1, 3}, {2, 3}, {3, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int64_t, int64_t>> got;
    // The total must be right from the first call. The tar holds five entries but three files, so
    // its first report is {1, 3}.
    ASSERT_TRUE(extract::Archive(Write(c.name, c.entries), Path("out"), [&](int64_t d, int64_t t) {
                  got.emplace_back(d, t);
                }).has_value());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ExtractTest, RefusesNamesOutsideTheTarget) {
  for (const std::string kind : {".zip", ".tar.gz"}) {
    SCOPED_TRACE(kind);
    // The target sits one level down, so "a/../../evil" would resolve to nest/evil, still inside
    // the test's own directory, where its absence can be checked.
    std::string dest = Path("nest/out");
    auto res = extract::Archive(Write("climb" + kind, {{"ok", "fine"}, {"a/../../evil", "x"}}), dest);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), "illegal file path in archive: a/../../evil");
    EXPECT_FALSE(fs::exists(Path("nest/evil")));

    // An absolute name lands under the target; a name that cleans to the target is accepted.
    res = extract::Archive(Write("abs" + kind, {{"/etc/passwd-x", "inside"}, {"sub/..", "", 0755, Entry::Dir}}), dest);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(Slurp(dest + "/etc/passwd-x"), "inside");
  }
}

TEST_F(ExtractTest, NeverCreatesOrFollowsLinks) {
  // A tar link is skipped, so the later file goes into a real directory of that name.
  std::string dest = Path("out");
  // The link points at the test directory and comes first in the archive. If it were created and
  // followed, "escape/planted" would end up as dir_/planted.
  ASSERT_TRUE(
      extract::Archive(Write("links.tar.gz", {{"escape", dir_, 0777, Entry::Symlink}, {"escape/planted", "x"}}), dest)
          .has_value());
  EXPECT_FALSE(fs::is_symlink(dest + "/escape"));
  EXPECT_TRUE(fs::is_regular_file(dest + "/escape/planted"));
  EXPECT_FALSE(fs::exists(dir_ + "/planted"));

  // A zip link entry becomes a plain file holding the target text.
  ASSERT_TRUE(extract::Archive(Write("links.zip", {{"escape", "/etc", 0777, Entry::Symlink}}), dest).has_value());
  // This reuses the same target, where "escape" was a directory a moment ago; extraction replaces
  // the old output, so a file can take that name.
  EXPECT_FALSE(fs::is_symlink(dest + "/escape"));
  EXPECT_EQ(Slurp(dest + "/escape"), "/etc");
}

TEST_F(ExtractTest, RefusesBadInput) {
  std::string good = Write("good.tar.gz", {{"a", std::string(100000, 'q')}});
  std::string data = Slurp(good);
  auto spit = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  };
  // A plain tar under a gzip name.
  std::string plainTar = Path("plain.tar");
  // The fixtures write only compressed tars, so the system's tar command makes the uncompressed
  // one.
  ASSERT_EQ(std::system(("tar -cf " + plainTar + " -C " + dir_ + " good.tar.gz").c_str()), 0);

  struct Case {
    std::string archive;
    // An empty string is found in every message, so those cases only require that extraction
    // fails.
    std::string want;  // part of the error text
  };
  // The first two cases hold valid gzip data under a wrong or missing suffix, so the refusal comes
  // from the name alone. The others have an accepted name and fail on their content.
  std::vector<Case> cases = {
      {spit("rt.tar.xz", data), "unsupported archive format: .xz"},
      {spit("noext", data), "unsupported archive format: "},
      {spit("cut.tar.gz", data.substr(0, data.size() / 2)), ""},
      {spit("junk.zip", "PK\x03\x04 not really a zip"), ""},
      {spit("junk.tgz", "not gzip at all"), ""},
      {spit("plain.tar.gz", Slurp(plainTar)), "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto res = extract::Archive(c.archive, Path("out"));
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
  }
}

TEST_F(ExtractTest, CapsTheExpandedSize) {
  // Zeros compress about a thousandfold: a few hundred KiB on disk expanding past the cap.
  const int64_t big = int64_t{80} << 20;
  std::string archive = Write("bomb.tar.gz", {{"zeros", std::string(static_cast<size_t>(big), '\0')}});
  // Guards the test itself: if the limit for an archive of this size were not below 80 MiB
  // (83,886,080 bytes), the extraction below would have no cap to hit.
  ASSERT_LT(extract::ExpansionLimit(static_cast<int64_t>(fs::file_size(archive))), big);
  auto res = extract::Archive(archive, Path("out"));
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find("archive expands beyond"), std::string::npos) << res.error().Message();
}

TEST_F(ExtractTest, ReplacesWhatWasThere) {
  std::string dest = Path("out");
  // A leftover from an earlier extraction. The target is replaced as a whole and not merged into,
  // so files missing from the new archive do not linger.
  fs::create_directories(dest + "/old");
  std::ofstream(dest + "/old/file") << "stale";
  ASSERT_TRUE(extract::Archive(Write("new.zip", {{"new", "fresh"}}), dest).has_value());
  EXPECT_FALSE(fs::exists(dest + "/old"));
  EXPECT_EQ(Slurp(dest + "/new"), "fresh");
}

// Everything up to and including the first slash goes. A bare root directory or a top-level file
// leaves an empty string, which Archive takes as an entry to leave out.
TEST(StripRootDir, DropsTheFirstElement) {
  EXPECT_EQ(extract::StripRootDir("jdk/bin/java"), "bin/java");
  EXPECT_EQ(extract::StripRootDir("jdk/"), "");
  EXPECT_EQ(extract::StripRootDir("README"), "");
}

}  // namespace
