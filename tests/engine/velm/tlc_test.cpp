/*
 * Exercises the container type, a list of directories, files and symlinks with a total size, from
 * encoding to writing it on disk. The walk tests build small trees or archives in temporary
 * directories and compare the resulting container with one spelled out by hand. The comparison and
 * check tests instead alter an in-memory sample tree and look at the exact error text. The last
 * tests go the other way: they lay a container out on disk, or read file contents through a pool,
 * and check both results and refusals.
 */
#include "engine/velm/tlc/tlc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io/filemode.h"
#include "base/safepath/safepath.h"
#include "engine/velm/casefix/casefix.h"
#include "engine/velm/fspool/fspool.h"
#include "engine/velm/protowire/protowire.h"
#include "engine/velm/tlc/walk.h"
#include "testutil.h"

namespace {

using velmtest::Exists;
using velmtest::ReadFile;
using velmtest::TempDir;
using velmtest::WriteFile;

std::vector<std::string> FilePaths(const tlc::Container& c) {
  std::vector<std::string> out;
  for (const auto& f : c.files) out.push_back(f.path);
  return out;
}
std::vector<std::string> DirPaths(const tlc::Container& c) {
  std::vector<std::string> out;
  for (const auto& d : c.dirs) out.push_back(d.path);
  return out;
}

// ---- messages ----

TEST(ContainerMessage, RoundTripsAndUsesFieldSixteenForSize) {
  tlc::Container c;
  // Offsets run on from one file to the next: a.txt fills bytes 0 to 2, so b.bin starts at 3, and
  // 3 + 5 gives the container size of 8.
  c.files = {{"a.txt", 0644, 3, 0}, {"sub/b.bin", 0755, 5, 3}};
  c.dirs = {{"sub", io::kModeDir | 0755}};
  c.symlinks = {{"l", io::kModeSymlink | 0777, "a.txt"}};
  c.size = 8;
  std::string enc;
  c.Encode(enc);
  // The last field is size: tag (16 << 3 | 0) = 128 takes two bytes, then the value 8.
  ASSERT_GE(enc.size(), 3u);
  EXPECT_EQ(enc.substr(enc.size() - 3), std::string("\x80\x01\x08", 3));

  tlc::Container back;
  back.files.resize(10);  // stale content must not survive decoding
  ASSERT_TRUE(protowire::Decode(back, enc));
  EXPECT_EQ(back, c);
}

TEST(ContainerMessage, DefaultsAreOmittedAndUnknownFieldsSkipped) {
  std::string enc;
  tlc::File{}.Encode(enc);
  EXPECT_TRUE(enc.empty());

  // A Dir with path "d", an unknown varint field 9, an unknown bytes field 10, mode 0755.
  std::string dir = std::string(
      "\x0a\x01"
      "d"
      "\x48\x05"
      "\x52\x02xy"
      "\x10\xed\x03",
      12);
  tlc::Dir d;
  ASSERT_TRUE(protowire::Decode(d, dir));
  EXPECT_EQ(d.path, "d");
  // The mode bytes ed 03 form a varint: 0x6d + (3 << 7) = 109 + 384 = 493, which is 0755. Reading
  // it correctly also proves that both unknown fields were skipped by their full length, as it
  // comes after them.
  EXPECT_EQ(d.mode, 0755u);
}

TEST(ContainerMessage, TruncatedInputFails) {
  tlc::Container c;
  // Only one top-level field gets encoded, because the container size stays 0 and zeros are
  // omitted. Each shorter prefix therefore ends inside that field. With a size set as well, a cut
  // between the two fields would leave a complete message and the loop below would fail.
  c.files = {{"some/file", 0644, 100, 0}};
  std::string enc;
  c.Encode(enc);
  // Starts at 1 because zero bytes are a valid message with all fields at their defaults.
  for (size_t cut = 1; cut < enc.size(); ++cut) {
    tlc::Container back;
    EXPECT_FALSE(protowire::Decode(back, std::string_view(enc).substr(0, cut))) << cut;
  }
}

// ---- directory walks ----

class WalkDirTest : public ::testing::Test {
 protected:
  // The tree that the walk tests share: 3 bytes at the top, 5 bytes in a subdirectory and a link.
  // The link text is relative, so it resolves against the link's own directory and points to the
  // a.txt beside it.
  void SetUp() override {
    WriteFile(dir_ / "a.txt", "abc");
    WriteFile(dir_ / "sub/b.bin", "12345", 0755);
    ASSERT_EQ(::symlink("a.txt", (dir_ / "l").c_str()), 0);
  }
  // GoogleTest builds a new fixture object for each test, so the links, pipes and modes that one
  // test adds never reach another.
  TempDir dir_;
};

TEST_F(WalkDirTest, ListsDirsFilesAndLinksWithOffsets) {
  auto c = tlc::WalkDir(dir_.path());
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not called
  // on a result that holds a value.
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(DirPaths(*c), std::vector<std::string>{"sub"});
  EXPECT_EQ(c->dirs[0].mode, io::kModeDir | 0755);
  ASSERT_EQ(FilePaths(*c), (std::vector<std::string>{"a.txt", "sub/b.bin"}));
  EXPECT_EQ(c->files[0], (tlc::File{"a.txt", 0644, 3, 0}));
  // The offset 3 is the size of a.txt, listed before it. Directories and links take up no space in
  // this numbering.
  EXPECT_EQ(c->files[1], (tlc::File{"sub/b.bin", 0755, 5, 3}));
  ASSERT_EQ(c->symlinks.size(), 1u);
  EXPECT_EQ(c->symlinks[0], (tlc::Symlink{"l", io::kModeSymlink | 0777, "a.txt"}));
  EXPECT_EQ(c->size, 8);
  EXPECT_EQ(c->Stats(), "2 files, 1 dirs, 1 symlinks");
}

// The filter is asked about single names, not paths. The name "c" would be kept, so the absence of
// sub/deep/c shows that an ignored directory is not entered at all. The pipe is dropped without an
// error although the filter keeps it.
TEST_F(WalkDirTest, FilterSkipsWholeDirectoriesAndLeavesOutSpecialFiles) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  WriteFile(dir_ / "sub/deep/c", "c");
  tlc::WalkOpts opts;
  opts.Filter = [](std::string_view name) { return name == "sub" ? tlc::FilterIgnore : tlc::FilterKeep; };
  auto c = tlc::WalkDir(dir_.path(), opts);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->dirs.empty());
  EXPECT_EQ(FilePaths(*c), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(c->size, 3);
}

// Only the named directory is walked, so a.txt and the link beside it are missing, yet the paths
// still start with "sub/" as they would in a walk of the whole tree.
TEST_F(WalkDirTest, WrappedDirListsEntriesUnderItsPrefix) {
  tlc::WalkOpts opts;
  opts.WrappedDir = "sub";
  auto c = tlc::WalkDir(dir_.path(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(DirPaths(*c), std::vector<std::string>{"sub"});
  EXPECT_EQ(FilePaths(*c), std::vector<std::string>{"sub/b.bin"});
  EXPECT_TRUE(c->symlinks.empty());
}

TEST_F(WalkDirTest, DereferenceListsWhatLinksPointTo) {
  TempDir other;
  WriteFile(other / "x/y.dat", "xyxy");
  ASSERT_EQ(::symlink(other.path().c_str(), (dir_ / "ext").c_str()), 0);
  tlc::WalkOpts opts;
  opts.Dereference = true;
  auto c = tlc::WalkDir(dir_.path(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  // The link "ext" appears as a directory with the target's contents under the link's name, and
  // "l" as a regular file. Both take their place in path order, so "l" is at index 2 of the files,
  // after ext/x/y.dat.
  EXPECT_EQ(DirPaths(*c), (std::vector<std::string>{"ext", "ext/x", "sub"}));
  EXPECT_EQ(FilePaths(*c), (std::vector<std::string>{"a.txt", "ext/x/y.dat", "l", "sub/b.bin"}));
  EXPECT_EQ(c->files[2].size, 3);  // l is a.txt's size
  EXPECT_TRUE(c->symlinks.empty());
  EXPECT_EQ(c->size, 3 + 4 + 3 + 5);
}

TEST_F(WalkDirTest, DereferenceRefusesLinkLoops) {
  tlc::WalkOpts opts;
  opts.Dereference = true;
  {
    // This link leads back to the root of the walk. It has to be removed at the end of the block,
    // because a walk stops at its first loop and the next block expects the message for a
    // different one.
    ASSERT_EQ(::symlink(dir_.path().c_str(), (dir_ / "root").c_str()), 0);
    auto c = tlc::WalkDir(dir_.path(), opts);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "symlinks recurse onto " + dir_.path() + ", cowardly refusing to walk infinite container");
    ::unlink((dir_ / "root").c_str());
  }
  {
    // A link to its own directory is walked once, then refused one level further down.
    ASSERT_EQ(::symlink(".", (dir_ / "sub/self").c_str()), 0);
    auto c = tlc::WalkDir(dir_.path(), opts);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "symlinks recurse onto " + (dir_ / "sub") + ", cowardly refusing to walk infinite container");
  }
}

TEST_F(WalkDirTest, RefusesNonDirectories) {
  auto c = tlc::WalkDir(dir_ / "a.txt");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "can't walk non-directory " + (dir_ / "a.txt"));
  auto missing = tlc::WalkDir(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io::IsNotExist(missing.error()));
  // /dev/null is the one exception among these non-directories: it stands for an empty tree and
  // gives a container equal to a default one.
  auto empty = tlc::WalkDir("/dev/null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, tlc::Container{});
}

TEST_F(WalkDirTest, UnreadableDirectoryIsListedButNotEntered) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  WriteFile(dir_ / "locked/inner", "i");
  // The mode is put back right after the walk and before the assertions, since a failing ASSERT
  // returns from the test at once and would leave the directory locked.
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);
  std::string log;
  // The sink holds a reference to the local log, so it must be unset before this test returns.
  io::SetPlainLogSink([&](std::string_view t) { log += t; });
  auto c = tlc::WalkDir(dir_.path());
  io::SetPlainLogSink(nullptr);
  ::chmod((dir_ / "locked").c_str(), 0755);
  ASSERT_TRUE(c);
  EXPECT_EQ(DirPaths(*c), (std::vector<std::string>{"locked", "sub"}));
  EXPECT_EQ(log, "Permission error: " + (dir_ / "locked") + "\n");
}

// ---- zip and single-file walks ----

TEST(WalkZip, ListsEntriesInArchiveOrder) {
  TempDir dir;
  // The upper-case extension is deliberate input: WalkAny has to take the archive route for it
  // just as for ".zip".
  std::string zip = dir / "tree.ZIP";
  velmtest::MakeZip(zip, {
                             {"top.txt", "0123456789", S_IFREG | 0600},
                             {"a/b/c.bin", "xyz", S_IFREG | 0755},
                             {"a/b/", "", S_IFDIR | 0700},
                             {"a/link", "b/c.bin", S_IFLNK | 0777},
                             {"skip/me.txt", "no", S_IFREG | 0644},
                             {"a/.git/config", "no", S_IFREG | 0644},
                         });
  tlc::WalkOpts opts;
  opts.Filter = [](std::string_view n) { return n == ".git" || n == "skip" ? tlc::FilterIgnore : tlc::FilterKeep; };
  auto c = tlc::WalkAny(zip, opts);
  ASSERT_TRUE(c) << c.error().Message();
  // Only the immediate parent is recorded from a file, with 0755 and no directory flag;
  // the directory's own entry then replaces it.
  ASSERT_EQ(DirPaths(*c), (std::vector<std::string>{"a/b", "a"}));
  // Modes from an archive gain read permission for group and others: the stored 0700 comes out as
  // 0744, and the 0600 of top.txt below as 0644.
  EXPECT_EQ(c->dirs[0].mode, io::kModeDir | 0744);
  // The archive has no entry for "a" itself, so nothing replaces the recorded 0755.
  EXPECT_EQ(c->dirs[1].mode, 0755u);
  ASSERT_EQ(FilePaths(*c), (std::vector<std::string>{"top.txt", "a/b/c.bin"}));
  EXPECT_EQ(c->files[0], (tlc::File{"top.txt", 0644, 10, 0}));
  // Offsets follow archive order, so c.bin starts after the 10 bytes of top.txt. The link text and
  // the two filtered files add nothing, which leaves a total of 10 + 3 = 13.
  EXPECT_EQ(c->files[1], (tlc::File{"a/b/c.bin", 0755, 3, 10}));
  ASSERT_EQ(c->symlinks.size(), 1u);
  EXPECT_EQ(c->symlinks[0], (tlc::Symlink{"a/link", io::kModeSymlink | 0777, "b/c.bin"}));
  EXPECT_EQ(c->size, 13);

  opts.Dereference = true;
  auto d = tlc::WalkAny(zip, opts);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "Dereference is not supporting when walking a zip");
}

// The extension alone selects the archive reader. There is no fallback that lists unreadable
// archive data as a single plain file.
TEST(WalkZip, NotAnArchiveFails) {
  TempDir dir;
  WriteFile(dir / "bad.zip", "this is not a zip archive at all");
  EXPECT_FALSE(tlc::WalkAny(dir / "bad.zip"));
}

TEST(WalkSingle, OneFileWithItsOwnMode) {
  TempDir dir;
  WriteFile(dir / "game.bin", "abcdef", 0600);
  auto c = tlc::WalkAny(dir / "game.bin");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->files.size(), 1u);
  // Unlike an archive entry, a file on disk keeps its mode as it is: 0600 does not become 0644.
  EXPECT_EQ(c->files[0], (tlc::File{"game.bin", 0600, 6, 0}));
  EXPECT_EQ(c->size, 6);
  EXPECT_TRUE(c->IsSingleFile());

  // A directory can be opened read-only without an error, so the refusal has to come from
  // WalkSingle's own check of the file type.
  auto f = io::File::Open(dir.path(), O_RDONLY);
  ASSERT_TRUE(f);
  auto d = tlc::WalkSingle(**f);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), dir.path() + ": not a regular file, can only WalkSingle regular files");
}

// ---- comparisons and checks ----

tlc::Container Tree() {
  // The sample tree for the tests below, which rely on its order and numbers in their expected
  // texts. Its size is 100 + 50, and a.pak starts at offset 100. Each call returns a new
  // container, so a test may change its copy freely.
  tlc::Container c;
  c.dirs = {{"Client", io::kModeDir | 0755}, {"Client/data", io::kModeDir | 0755}};
  c.files = {{"Client/game", 0755, 100, 0}, {"Client/data/a.pak", 0644, 50, 100}};
  c.symlinks = {{"Client/lib.so", io::kModeSymlink | 0777, "lib.so.1"}};
  c.size = 150;
  return c;
}

// The container that EnsureEqual is called on is the expected one and its argument is the one
// found. Different counts are reported with the missing and extra paths; with equal counts the
// entries are compared one by one in path order. That is why renaming files[1] is reported as file
// 0: Client/data/a.pak sorts before Client/game.
TEST(EnsureEqual, ReportsTheFirstDifference) {
  struct Case {
    const char* name;
    std::function<void(tlc::Container&)> change;
    std::string want;  // empty: equal
  };
  const Case cases[] = {
      {"identical", [](tlc::Container&) {}, ""},
      {"modes are not compared", [](tlc::Container& c) { c.files[0].mode = 0600; }, ""},
      {"ignored log and locales",
       [](tlc::Container& c) {
         // None of these entries may count. Otherwise the comparison would see 5 files against 2
         // and 3 directories against 2. The .DS_Store name is ignored at the top as well as in a
         // subdirectory.
         c.files.push_back({"Client/Coherent_UI.log", 0644, 9, 0});
         c.files.push_back({"Client/x/.DS_Store", 0644, 9, 0});
         c.files.push_back({".DS_Store", 0644, 9, 0});
         c.dirs.push_back({"Client/locales", io::kModeDir | 0755});
       },
       ""},
      {"extra file",
       [](tlc::Container& c) {
         c.files.push_back({"Client/new.txt", 0644, 1, 0});
       },
       "expected 2 files, got 3 files (missing: [], extra: [Client/new.txt])"},
      {"size changed", [](tlc::Container& c) { c.files[1].size = 51; },
       "expected file Client/data/a.pak to have size 50, had size 51"},
      {"renamed file", [](tlc::Container& c) { c.files[1].path = "Client/data/b.pak"; },
       "expected file 0 to be Client/data/a.pak, was Client/data/b.pak"},
      {"missing dir", [](tlc::Container& c) { c.dirs.pop_back(); },
       "expected 2 dirs, got 1 dirs (missing: [Client/data], extra: [])"},
      {"link text", [](tlc::Container& c) { c.symlinks[0].dest = "lib.so.2"; },
       "expected symlink Client/lib.so to point to lib.so.1, pointed to lib.so.2"},
      {"dirs before links",
       [](tlc::Container& c) {
         // Links and directories both differ here, but only the directories are reported, which
         // pins the order of the comparison.
         c.symlinks.clear();
         c.dirs.push_back({"Client/z", io::kModeDir});
       },
       "expected 2 dirs, got 3 dirs (missing: [], extra: [Client/z])"},
  };
  for (const auto& tc : cases) {
    auto found = Tree();
    tc.change(found);
    auto r = Tree().EnsureEqual(found);
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(Validate, ListsEveryDuplicate) {
  auto c = Tree();
  EXPECT_TRUE(c.Validate());
  // Duplicates are found across kinds: a directory named like a file, then a link named like
  // another file. The report goes by path, so a.pak comes first although its duplicate is added
  // last.
  c.dirs.push_back({"Client/game", io::kModeDir | 0755});
  c.symlinks.push_back({"Client/data/a.pak", io::kModeSymlink | 0777, "x"});
  auto r = c.Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Invalid container, found the following problems:\n"
            "Two entries have the same name:\n"
            "-rw-r--r--       50 B Client/data/a.pak\n"
            "Lrwxrwxrwx          - Client/data/a.pak -> x\n\n"
            "Two entries have the same name:\n"
            "-rwxr-xr-x      100 B Client/game\n"
            "drwxr-xr-x          - Client/game/");
}

TEST(CheckLayout, RefusesDuplicatesAndEntriesBeneathFilesOrLinks) {
  struct Case {
    const char* name;
    std::vector<std::string> files, dirs;
    std::vector<std::pair<std::string, std::string>> links;
    std::string want;  // empty: accepted
  };
  // The sibling names matter because space, '-' and '.' sort before '/'. In plain byte order "a
  // b/c" and "a.b/c" fall between "a" and anything of the form "a/...", so neither a shared prefix
  // nor a neighbouring position may be taken for nesting; only whole components count.
  const Case cases[] = {
      {"a tree", {"a", "a-b/c", "d/e/f"}, {"a-b", "d", "d/e"}, {{"d/l", "f"}}, ""},
      {"siblings sharing a prefix", {"a", "ab/c", "a.b/c", "a b/c"}, {"ab", "a.b", "a b"}, {}, ""},
      {"file beneath a file", {"f", "f/g"}, {}, {}, "\"f/g\" lies beneath \"f\", which is not a directory"},
      {"dir beneath a link", {}, {"l/x"}, {{"l", "/etc"}}, "\"l/x\" lies beneath \"l\", which is not a directory"},
      {"deep beneath a file",
       {"x/y", "x/y/z/w/v"},
       {"x"},
       {},
       "\"x/y/z/w/v\" lies beneath \"x/y\", which is not a directory"},
      {"file and dir", {"same"}, {"same"}, {}, "Invalid container"},
      {"link and file", {"same"}, {}, {{"same", "x"}}, "Invalid container"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tlc::Container c;
    for (const auto& f : tc.files) c.files.push_back({f, 0644, 1, 0});
    for (const auto& d : tc.dirs) c.dirs.push_back({d, io::kModeDir | 0755});
    for (const auto& [p, dest] : tc.links) c.symlinks.push_back({p, io::kModeSymlink | 0777, dest});
    auto r = c.CheckLayout();
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 tests for a prefix. The "Invalid container" cases need this, as the
      // list of duplicates follows those words.
      EXPECT_EQ(r.error().Message().rfind(tc.want, 0), 0u) << r.error().Message();
    }
  }

  // Many long paths of many components, each beneath a file listed last: every prefix
  // is looked at, yet the check takes time linear in the bytes.
  tlc::Container deep;
  std::string chain;
  while (chain.size() + 2 < 4000) chain += "a/";
  // The chain ends at 3998 bytes, or 1999 components, so the paths add up to about 16 MB. Copying
  // out each prefix would instead move about 4000 * 2000 * 2000 bytes, or 16 GB, and the test
  // would drag on visibly.
  for (int i = 0; i < 4000; ++i) deep.files.push_back({std::to_string(i) + "/" + chain + "x", 0644, 1, 0});
  // Conflicts only with the last deep path, which starts with "3999/a/". Being listed after it,
  // this file is caught only if the check does not depend on list order.
  deep.files.push_back({"3999/a", 0644, 1, 0});
  auto r = deep.CheckLayout();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("lies beneath \"3999/a\""), std::string::npos);
}

TEST(AssertCaseInsensitiveSafe, NamesTheFirstConflict) {
  auto c = Tree();
  EXPECT_TRUE(c.AssertCaseInsensitiveSafe());
  // Differs from Client/game in the case of two components, so directories are folded along with
  // the file name. The message names the earlier entry first.
  c.files.push_back({"client/Game", 0644, 1, 0});
  auto r = c.AssertCaseInsensitiveSafe();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Case conflict betwen (Client/game) and (client/Game)");

  tlc::Container accents;
  // É and é differ only in case but lie outside ASCII, so folding just the letters A to Z would
  // miss this conflict.
  accents.files = {{"Données/Été.txt", 0644, 1, 0}, {"Données/été.txt", 0644, 1, 1}};
  auto a = accents.AssertCaseInsensitiveSafe();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "Case conflict betwen (Données/Été.txt) and (Données/été.txt)");
}

TEST(ContainerText, StatsFormatAndPrint) {
  auto c = Tree();
  EXPECT_EQ(c.Format(), "150 B (2 files, 2 dirs, 1 symlinks)");
  std::vector<std::string> lines;
  // Print goes through directories, links and then files, whereas ForEachEntry below takes files
  // before links.
  c.Print([&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "drwxr-xr-x          - Client/",
                       "drwxr-xr-x          - Client/data/",
                       "Lrwxrwxrwx          - Client/lib.so -> lib.so.1",
                       "-rwxr-xr-x      100 B Client/game",
                       "-rw-r--r--       50 B Client/data/a.pak",
                   }));
  EXPECT_EQ(tlc::HumanSize(65536), "64.00 KiB");
  // Units are powers of 1024: 3 * 1024 * 1024 / 2 is 1572864 bytes, and divided by 1048576 that
  // makes 1.50 MiB.
  EXPECT_EQ(tlc::HumanSize(3 * 1024 * 1024 / 2), "1.50 MiB");
}

TEST(ContainerEntries, ForEachVisitsDirsFilesLinksAndStops) {
  auto c = Tree();
  std::vector<std::string> seen;
  c.ForEachEntry([&](tlc::Entry& e) {
    seen.push_back(e.GetPath());
    // SetMode writes through to the container's own entry. The fourth entry is changed before the
    // break is returned, so it keeps the new bit, while the link, which would be fifth, is never
    // visited.
    e.SetMode(e.GetMode() | 01000);
    return seen.size() == 4 ? tlc::ForEachBreak : tlc::ForEachContinue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Client", "Client/data", "Client/game", "Client/data/a.pak"}));
  EXPECT_EQ(c.symlinks[0].mode & 01000, 0u);
  EXPECT_NE(c.files[1].mode & 01000, 0u);

  auto clone = c.Clone();
  clone.files[0].path = "changed";
  EXPECT_EQ(c.files[0].path, "Client/game");
}

TEST(CaseFix, RewritesOnlyWholeLeadingComponents) {
  // The first string is the spelling to replace and the second its replacement. The flag in the
  // result says whether the path was rewritten.
  casefix::CaseFix fix{"Data", "data"};
  EXPECT_EQ(fix.Apply("Data/x"), (std::pair<std::string, bool>{"data/x", true}));
  EXPECT_EQ(fix.Apply("Database/x"), (std::pair<std::string, bool>{"Database/x", false}));
  EXPECT_EQ(fix.Apply("Data"), (std::pair<std::string, bool>{"data", true}));
  EXPECT_EQ(fix.Apply("x/Data/y"), (std::pair<std::string, bool>{"x/Data/y", false}));
}

// ---- laying out trees ----

TEST(Prepare, BuildsTheSkeletonAndKeepsContentUpToTheListedSize) {
  TempDir dir;
  std::string base = dir / "out/build";
  // Ten bytes are on disk but the container lists 4, so Prepare has to cut the file to "0123" and
  // not empty it.
  WriteFile(base + "/bin/game", "0123456789");
  // The container puts a link at this path, so a directory that still holds a file has to make
  // way.
  WriteFile(base + "/lnk/inside", "old dir where a link goes");
  tlc::Container c;
  // "share" itself is not listed; it must be created as the parent of share/doc and turns up in
  // the walk at the end. "bin" already exists, so its 0750 has to be applied to an existing
  // directory.
  c.dirs = {{"bin", io::kModeDir | 0750}, {"share/doc", io::kModeDir | 0755}};
  c.files = {{"bin/game", 0755, 4, 0}, {"share/doc/readme", 0600, 3, 4}};
  c.symlinks = {{"lnk", io::kModeSymlink | 0777, "bin/game"}};
  ASSERT_TRUE(c.Prepare(base));

  EXPECT_EQ(ReadFile(base + "/bin/game"), "0123");
  // A new file is extended to its listed size, and the part never written reads as zero bytes.
  EXPECT_EQ(ReadFile(base + "/share/doc/readme"), std::string(3, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat((base + "/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((base + "/share/doc/readme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // readlink adds no terminating null. The zeroed buffer supplies it, as the link text is much
  // shorter than 64 bytes.
  char text[64] = {};
  ASSERT_GT(::readlink((base + "/lnk").c_str(), text, sizeof text), 0);
  EXPECT_STREQ(text, "bin/game");

  auto walked = tlc::WalkDir(base);
  ASSERT_TRUE(walked);
  EXPECT_EQ(DirPaths(*walked), (std::vector<std::string>{"bin", "share", "share/doc"}));
  EXPECT_EQ(FilePaths(*walked), (std::vector<std::string>{"bin/game", "share/doc/readme"}));
}

// Containers come from downloaded files: nothing they hold may write outside the tree.
TEST(Prepare, HostileContainersWriteNothingOutside) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "victim", "precious");
  std::string base = dir / "tree";
  std::string escape_to = outside.path();

  struct Case {
    const char* name;
    tlc::Container c;
  };
  auto file_at = [](std::string p) {
    tlc::Container c;
    // The harmless "ok" comes first on purpose: if paths were checked one at a time while writing,
    // it would exist by the time the second entry is refused.
    c.files = {{"ok", 0644, 1, 0}, {std::move(p), 0644, 4, 1}};
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"parent escape", file_at("../x")});
  cases.push_back({"absolute", file_at(outside / "victim")});
  cases.push_back({"climb", file_at("a/../../x")});
  {
    tlc::Container c;
    c.dirs = {{"../made", io::kModeDir | 0755}};
    cases.push_back({"dir escape", c});
  }
  {
    tlc::Container c;
    c.symlinks = {{"../evil", io::kModeSymlink | 0777, "/etc"}};
    cases.push_back({"link escape", c});
  }
  for (auto& tc : cases) {
    auto r = tc.c.Prepare(base);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_NE(errors::As<safepath::UnsafePath>(r.error()), nullptr) << tc.name << ": " << r.error().Message();
    // Refused before the first write: not even the first, harmless file exists.
    EXPECT_FALSE(Exists(base + "/ok")) << tc.name;
  }

  // A link that the tree already holds: writing a file beneath it is refused.
  tlc::Container link;
  link.symlinks = {{"a", io::kModeSymlink | 0777, escape_to}};
  // A link may point outside the tree, as its text is only stored. What Prepare refuses is an
  // entry whose path leads through such a link.
  ASSERT_TRUE(link.Prepare(base));
  tlc::Container through;
  // If the link were followed, a/f would appear as a new file in the other directory, and
  // a/victim, listed with size 0, would be cut to nothing. The checks at the end look for both.
  through.files = {{"a/f", 0644, 4, 0}, {"a/victim", 0644, 0, 4}};
  auto r = through.Prepare(base);
  ASSERT_FALSE(r);
  EXPECT_NE(errors::As<safepath::UnsafePath>(r.error()), nullptr) << r.error().Message();
  tlc::Container dir_through;
  dir_through.dirs = {{"a/sub", io::kModeDir | 0755}};
  EXPECT_FALSE(dir_through.Prepare(base));

  EXPECT_EQ(velmtest::ListTree(outside.path()), std::vector<std::string>{"victim"});
  EXPECT_EQ(ReadFile(outside / "victim"), "precious");
  // The base is dir/tree, so an escape by one level would land directly in dir.
  EXPECT_FALSE(Exists(dir / "x"));
  EXPECT_FALSE(Exists(dir / "made"));
  EXPECT_FALSE(Exists(dir / "evil"));
}

// ---- executables ----

TEST(FixPermissions, MarksProgramsByTheirFirstBytes) {
  TempDir dir;
  struct Case {
    std::string name, data;
    bool exec;
  };
  // The check takes four bytes: "fat" has exactly four and counts, while "#!x" has three and does
  // not, despite its script marker. The ELF text is split because a hex escape would otherwise
  // take the following E as another digit.
  const std::vector<Case> cases = {
      {"script", "#!/b", true},
      {"short-script", "#!x", false},
      {"elf",
       "\x7f"
       "ELF....",
       true},
      {"macho", "\xcf\xfa\xed\xfe....", true},
      {"fat", "\xca\xfe\xba\xbe", true},
      {"text", "hello", false},
  };
  tlc::Container c;
  int64_t off = 0;
  for (const auto& tc : cases) {
    WriteFile(dir / tc.name, tc.data);
    c.files.push_back({tc.name, 0644, static_cast<int64_t>(tc.data.size()), off});
    off += static_cast<int64_t>(tc.data.size());
  }
  fspool::FsPool pool(c, dir.path());
  ASSERT_TRUE(c.FixPermissions(pool));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(c.files[i].mode, cases[i].exec ? 0755u : 0644u) << cases[i].name;
  }

  // Listed but never written, so the pool cannot open it. The error must still be recognisable as
  // a missing file.
  c.files.push_back({"gone", 0644, 10, off});
  fspool::FsPool pool2(c, dir.path());
  auto r = c.FixPermissions(pool2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(io::IsNotExist(r.error()));
}

}  // namespace
