/*
 * Drives the two bowls against small trees on disk: the overlay bowl, which updates a directory in
 * place through a stage folder, and the fresh bowl, which fills a new output directory from the
 * old tree. A test queues transpositions (old file to new file, by index) and writes content
 * through entry writers, then calls Commit and compares the tree and, for many overlay tests, the
 * logged messages. The overlay bowl leaves the old tree alone until Commit, while the fresh bowl's
 * files can be read as soon as they are copied or closed. One test runs in a forked copy of this
 * binary and hands its result back through files.
 */
#include "engine/quarn/bowl/bowl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/velm/fspool/fspool.h"
#include "engine/velm/tlc/walk.h"
#include "patchbuilder.h"
#include "tree.h"

namespace fs = std::filesystem;
using namespace patchtest;

namespace {

// Keeps each message in order of arrival, so a test can check both that a step was logged and, by
// comparing indices, that it came before another.
struct Messages {
  std::vector<std::string> all;
  io::ProgressConsumer consumer;
  Messages() {
    consumer.on_message = [this](std::string_view, std::string_view m) { all.emplace_back(m); };
  }
  // The callback holds a pointer to this object, so a copy would go on logging into the original.
  // Deleting the copy constructor also rules out moving, here and in InPlace, which contains one.
  Messages(const Messages&) = delete;
  // Index of the first message containing `needle`, or -1.
  int Find(std::string_view needle) const {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

// An old tree on disk, updated in place by an overlay bowl whose new tree is `source`.
struct InPlace {
  // Member order matters: dir and stage are built from tmp, and the bowl is given the addresses of
  // target, source and msgs.consumer. Since b is declared last, it is destroyed before all of
  // them.
  TempDir tmp;
  std::string dir = tmp / "build";
  std::string stage = tmp / "stage";
  tlc::Container target;
  tlc::Container source;
  Messages msgs;
  std::unique_ptr<bowl::Bowl> b;

  // Throws on failure because gtest's ASSERT macros return from the function and cannot be used in
  // a constructor.
  InPlace(const Tree& old, tlc::Container src) : source(std::move(src)) {
    WriteTree(dir, old);
    // The old listing is read back from disk, so file indices follow the walk and not the order in
    // which the test wrote the tree. Anything a test adds to dir later is unknown to the bowl.
    target = *tlc::WalkDir(dir);
    auto r = bowl::NewOverlayBowl(&target, &source, dir, stage, &msgs.consumer);
    if (!r) throw std::runtime_error(r.error().Message());
    b = std::move(*r);
  }
  // Turns a path into the index that transpositions use. An unknown path throws, so a typo in a
  // test stops it rather than passing a wrong index on.
  int64_t Old(const std::string& path) const {
    for (size_t i = 0; i < target.files.size(); ++i) {
      if (target.files[i].path == path) return static_cast<int64_t>(i);
    }
    throw std::runtime_error("no old file " + path);
  }
  int64_t New(const std::string& path) const {
    for (size_t i = 0; i < source.files.size(); ++i) {
      if (source.files[i].path == path) return static_cast<int64_t>(i);
    }
    throw std::runtime_error("no new file " + path);
  }
  // The full life of an entry writer: Resume(nullptr) starts from the beginning and has to precede
  // Write, then Finalize and Close. A failed ASSERT returns from this helper only; the test is
  // marked failed but its caller carries on.
  void Write(const std::string& path, const std::string& content) {
    auto w = b->GetWriter(New(path));
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE((*w)->Resume(nullptr));
    ASSERT_TRUE((*w)->Write(content));
    ASSERT_TRUE((*w)->Finalize());
    ASSERT_TRUE((*w)->Close());
  }
  void Transpose(const std::string& from, const std::string& to) { ASSERT_TRUE(b->Transpose({Old(from), New(to)})); }
};

// Pairs of path and size. The order given is the order of the indices.
tlc::Container Files(std::vector<std::pair<std::string, int64_t>> files, std::vector<std::string> dirs = {}) {
  return MakeContainer(std::move(files), std::move(dirs));
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symlink, so the answer is about the entry itself.
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path);
  return st;
}

bool SameInode(const std::string& a, const std::string& b) {
  auto x = Stat(a), y = Stat(b);
  // Inode numbers are unique only within one device, so both have to match.
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Another tree made of hard links to every file of `tree`: the build an update left
// behind, sharing the files it did not change.
void LinkTree(const std::string& tree, const std::string& other) {
  fs::create_directories(other);
  fs::copy(tree, other, fs::copy_options::recursive | fs::copy_options::create_hard_links);
}

TEST(FreshBowl, ConstructionErrors) {
  TempDir tmp;
  tlc::Container c;
  fspool::FsPool pool(c, tmp.path());
  struct Case {
    const tlc::Container* target;
    pools::Pool* pool;
    const tlc::Container* source;
    std::string out;
    std::string want;
  } cases[] = {
      {nullptr, &pool, &c, tmp / "o", "freshbowl: TargetContainer must not be nil"},
      {&c, nullptr, &c, tmp / "o", "freshbowl: TargetPool must not be nil"},
      {&c, &pool, nullptr, tmp / "o", "freshbowl: SourceContainer must not be nil"},
      {&c, &pool, &c, "", "freshbowl: must specify OutputFolder"},
  };
  for (const auto& k : cases) {
    // Each row spoils a single argument. The table lists the pool before the source container,
    // while the call takes the source first.
    auto r = bowl::NewFreshBowl(k.target, k.source, k.pool, k.out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.want);
  }
}

TEST(OverlayBowl, ConstructionErrors) {
  TempDir tmp;
  // A plain file, for the row where the output path exists but is not a directory.
  WriteFile(tmp / "file", "x");
  tlc::Container c;
  struct Case {
    const tlc::Container* target;
    const tlc::Container* source;
    std::string out, stage, want;
  } cases[] = {
      {nullptr, &c, tmp.path(), tmp / "s", "overlaybowl: TargetContainer must not be nil"},
      {&c, nullptr, tmp.path(), tmp / "s", "overlaybowl: SourceContainer must not be nil"},
      {&c, &c, "", tmp / "s", "overlaybowl: OutputFolder must not be nil"},
      {&c, &c, tmp / "missing", tmp / "s", "overlaybowl: OutputFolder must exist"},
      {&c, &c, tmp / "file", tmp / "s", "overlaybowl: OutputFolder must exist and be a directory"},
      {&c, &c, tmp.path(), "", "overlaybowl: StageFolder must not be nil"},
  };
  for (const auto& k : cases) {
    auto r = bowl::NewOverlayBowl(k.target, k.source, k.out, k.stage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.want);
  }
  // The rows with a stage path all use this one, so its absence shows that a refused construction
  // does not create the stage folder.
  EXPECT_FALSE(fs::exists(tmp / "s"));
}

// Containers no bowl may act on; each is refused before anything is created.
TEST(Bowls, RefuseHostileContainersBeforeWriting) {
  struct Case {
    const char* name;
    tlc::Container c;
    const char* want;
  } cases[] = {
      {"parent", Files({{"../escape", 1}}), "unsafe path"},
      {"absolute", Files({{"/tmp/escape", 1}}), "unsafe path"},
      {"inner parent", Files({{"a/../../escape", 1}}), "unsafe path"},
      {"dir parent", Files({}, {".."}), "unsafe path"},
      {"link parent", MakeContainer({}, {}, {{"../l", "x"}}), "unsafe path"},
      {"beneath a link", MakeContainer({{"l/passwd", 1}}, {}, {{"l", "/etc"}}), "lies beneath \"l\""},
      {"beneath a file", MakeContainer({{"f", 1}, {"f/g", 1}}), "lies beneath \"f\""},
      {"twice", MakeContainer({{"f", 1}}, {"f"}), "Two entries have the same name"},
      {"negative size", Files({{"f", -5}}), "negative size"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    // The other listing is empty, so a refusal can only be about the container under test. It is
    // tried as the new tree of a fresh bowl and then as the old tree of an overlay bowl.
    tlc::Container empty;
    fspool::FsPool pool(empty, tmp.path());
    auto fresh = bowl::NewFreshBowl(&empty, &k.c, &pool, tmp / "out");
    ASSERT_FALSE(fresh);
    EXPECT_NE(fresh.error().Message().find(k.want), std::string::npos) << fresh.error().Message();
    EXPECT_FALSE(fs::exists(tmp / "out"));
    // As the old tree's listing too.
    auto overlay = bowl::NewOverlayBowl(&k.c, &empty, tmp.path(), tmp / "stage");
    ASSERT_FALSE(overlay);
    EXPECT_NE(overlay.error().Message().find(k.want), std::string::npos) << overlay.error().Message();
    EXPECT_FALSE(fs::exists(tmp / "stage"));
  }
}

TEST(OverlayBowl, NewPathsAreMovedInChangedFilesOverlaid) {
  std::string big = RandomBytes(300000, 1);
  std::string changed = big;
  changed.replace(150000, 5, "HELLO");
  // "big" is in both trees and gets an overlay writer; "new/file" is only in the new one and gets
  // a move writer, which stages the whole file.
  InPlace ip(Tree{{{"big", big}}, {}, {}}, Files({{"big", 300000}, {"new/file", 4}}));
  ip.Write("big", changed);
  ip.Write("new/file", "abcd");

  // Staged: the new file in full, the changed one as an overlay patch much smaller than it.
  EXPECT_EQ(ReadFileOrEmpty(ip.stage + "/new/file"), "abcd");
  std::string overlay = ReadFileOrEmpty(ip.stage + "/big");
  // The expected bytes begin with a zero byte, so the length 4 must be given; from the literal
  // alone the string would be empty.
  EXPECT_EQ(overlay.substr(0, 4), std::string("\x00\x6f\xef\x0f", 4));
  // Five of 300000 bytes differ, so a patch holding only the changes stays tiny, while a staged
  // copy of the whole file would fail this.
  EXPECT_LT(overlay.size(), 200u);
  // Nothing of the old tree moved yet.
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/big"), big);
  EXPECT_FALSE(fs::exists(ip.dir + "/new"));

  ASSERT_TRUE(ip.b->Commit());
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/big"), changed);
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/new/file"), "abcd");
  EXPECT_GE(ip.msgs.Find("returning overlay writer for 'big'"), 0);
  EXPECT_GE(ip.msgs.Find("returning move writer for 'new/file'"), 0);
  EXPECT_GE(ip.msgs.Find("applying overlay 'big'"), 0);
}

TEST(OverlayBowl, ShorterNewFileIsCutToLength) {
  // The new content equals the first four bytes of the old, so there is nothing to overwrite; the
  // update has to come from dropping the last six bytes.
  InPlace ip(Tree{{{"f", "0123456789"}}, {}, {}}, Files({{"f", 4}}));
  ip.Write("f", "0123");
  ASSERT_TRUE(ip.b->Commit());
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/f"), "0123");
}

TEST(OverlayBowl, SwapPassesThroughTemporaryNames) {
  // Moving a straight onto b would destroy "BB" before it reached a. Both files therefore go to
  // temporary names first and then to their final ones.
  InPlace ip(Tree{{{"a", "AAAA"}, {"b", "BB"}}, {}, {}}, Files({{"a", 2}, {"b", 4}}));
  ip.Transpose("a", "b");
  ip.Transpose("b", "a");
  ASSERT_TRUE(ip.b->Commit());
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/a"), "BB");
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/b"), "AAAA");
  EXPECT_GE(ip.msgs.Find("mv '" + ip.dir + "/a' '" + ip.dir + "/b.ostrel-rename-1'"), 0);
  EXPECT_GE(ip.msgs.Find("mv '" + ip.dir + "/b' '" + ip.dir + "/a.ostrel-rename-2'"), 0);
  EXPECT_GE(ip.msgs.Find("mv '" + ip.dir + "/b.ostrel-rename-1' '" + ip.dir + "/b'"), 0);
  // Counts the files on disk, so a temporary name left behind would fail the test.
  EXPECT_EQ(ReadTree(ip.dir).files.size(), 2u);
}

TEST(OverlayBowl, FanOutKeepsTheOriginalAndCopies) {
  InPlace ip(Tree{{{"f", "content"}}, {}, {}}, Files({{"f", 7}, {"g", 7}, {"h/i", 7}}));
  ip.Transpose("f", "g");
  // The transposition of f onto itself is what keeps f. It comes between the two copies, so it
  // must be found wherever it stands in the list.
  ip.Transpose("f", "f");
  ip.Transpose("f", "h/i");
  ASSERT_TRUE(ip.b->Commit());
  for (const char* p : {"f", "g", "h/i"}) EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/" + p), "content") << p;
  // No move may be logged at all: f is needed where it is, so g and h/i have to be copies.
  EXPECT_EQ(ip.msgs.Find("mv '"), -1);
}

TEST(OverlayBowl, FanOutWithoutTheOriginalMovesTheLastOne) {
  InPlace ip(Tree{{{"f", "content"}}, {}, {}}, Files({{"g", 7}, {"h", 7}}));
  ip.Transpose("f", "g");
  ip.Transpose("f", "h");
  ASSERT_TRUE(ip.b->Commit());
  // Compares the complete set of files, so f, which the new tree does not list, must be gone once
  // both new files have its content.
  EXPECT_EQ(ReadTree(ip.dir).files, (std::map<std::string, std::string>{{"g", "content"}, {"h", "content"}}));
}

TEST(OverlayBowl, FileReadByAnOverlayIsCopiedNotMoved) {
  std::string old = RandomBytes(100000, 2);
  std::string changed = old;
  changed[5] = 'X';
  InPlace ip(Tree{{{"a", old}}, {}, {}}, Files({{"a", 100000}, {"a2", 100000}}));
  // The overlay for a holds only differences and needs the old bytes in place. Moving a to a2
  // would take them away, and patching a first would put the 'X' into a2, so the copy has to come
  // before the overlay.
  ip.Transpose("a", "a2");
  ip.Write("a", changed);
  ASSERT_TRUE(ip.b->Commit());
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/a2"), old);
  EXPECT_EQ(ReadFileOrEmpty(ip.dir + "/a"), changed);
  EXPECT_GE(ip.msgs.Find("cp '" + ip.dir + "/a' '" + ip.dir + "/a2'"), 0);
}

TEST(OverlayBowl, GhostsDeepestFirstAndDirectoriesWithStrangersStay) {
  Tree old{{{"a/b/c.txt", "c"}, {"d1/x", "x"}, {"d2/y", "y"}, {"keep/k", "k"}}, {}, {{"oldlink", "keep/k"}}};
  TempDir scratch;
  InPlace ip(old, Files({{"keep/k", 1}}, {"keep"}));
  // A file the old listing never had, such as one the user put there.
  WriteFile(ip.dir + "/d2/user.txt", "mine");
  // An unchanged file still needs a transposition onto itself; that is how the bowl learns its
  // content stays.
  ip.Transpose("keep/k", "keep/k");
  ASSERT_TRUE(ip.b->Commit());

  Tree got = ReadTree(ip.dir);
  // d2/y was listed in the old tree and goes. user.txt was not, so it stays and keeps d2 from
  // being removed.
  EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"d2/user.txt", "mine"}, {"keep/k", "k"}}));
  EXPECT_EQ(got.dirs, (std::set<std::string>{"d2", "keep"}));
  EXPECT_TRUE(got.links.empty());
  EXPECT_GE(ip.msgs.Find("ghost dir left behind 'd2'"), 0);
  int c = ip.msgs.Find("ghost: {file a/b/c.txt}");
  int b = ip.msgs.Find("ghost: {dir a/b}");
  int a = ip.msgs.Find("ghost: {dir a}");
  // With c known to be found, the two comparisons below also prove that b and a were found, since
  // a missing message gives -1. A directory can be removed only after what it holds.
  ASSERT_GE(c, 0);
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  // Three files (c.txt, x, y), one link and four directories (a, a/b, d1, d2) make eight.
  EXPECT_GE(ip.msgs.Find("8 total ghosts"), 0);
}

TEST(OverlayBowl, DirectoriesAndLinksAreMadeToMatch) {
  Tree old{{{"x", "was a file"}}, {"l2"}, {{"l1", "wrong"}}};
  // Each entry meets a different obstacle: x is a file that must become a directory, l2 a
  // directory that must become a link, l1 a link with the wrong target, and l3 does not exist yet.
  tlc::Container src = MakeContainer({}, {"x", "made/deep"}, {{"l1", "right"}, {"l2", "there"}, {"l3", "new"}});
  InPlace ip(old, src);
  ASSERT_TRUE(ip.b->Commit());
  Tree got = ReadTree(ip.dir);
  // "made" is not listed in the new tree; it appears as the parent of made/deep.
  EXPECT_EQ(got.dirs, (std::set<std::string>{"x", "made", "made/deep"}));
  EXPECT_EQ(got.links, (std::map<std::string, std::string>{{"l1", "right"}, {"l2", "there"}, {"l3", "new"}}));
  EXPECT_TRUE(got.files.empty());
  EXPECT_GE(ip.msgs.Find("Was wrong path, removed and linking (l1) => (right)\n"), 0);
  EXPECT_GE(ip.msgs.Find("Was missing, linking (l3) => (new)\n"), 0);
}

TEST(OverlayBowl, DirectoryBecomingAFileKeepsAUsersFileAndFails) {
  InPlace ip(Tree{{{"d/old", "o"}, {"d/sub/older", "oo"}}, {}, {}}, Files({{"d", 3}}));
  WriteFile(ip.dir + "/d/sub/user.txt", "mine");
  ip.Write("d", "new");
  // The file d can take its place only once the directory d is empty, and user.txt prevents that.
  // The failure is not rolled back: the listed files d/old and d/sub/older are already deleted by
  // then.
  auto ok = ip.b->Commit();
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().Message().find("directory not empty"), std::string::npos) << ok.error().Message();
  // What the old tree listed is gone; what it did not list is not ours to delete.
  EXPECT_EQ(ReadTree(ip.dir).files, (std::map<std::string, std::string>{{"d/sub/user.txt", "mine"}}));
}

TEST(OverlayBowl, OldFileInTheWayOfADirectoryIsSetAsideInTheStage) {
  // The usual temporary name sits beside the destination, here inside t, which cannot exist while
  // t is still a file. So the content waits in the stage until the directory has been made.
  InPlace ip(Tree{{{"t", "TT"}}, {}, {}}, Files({{"t/in", 2}}, {"t"}));
  ip.Transpose("t", "t/in");
  ASSERT_TRUE(ip.b->Commit());
  EXPECT_EQ(ReadTree(ip.dir).files, (std::map<std::string, std::string>{{"t/in", "TT"}}));
  EXPECT_GE(ip.msgs.Find("mv '" + ip.dir + "/t' '" + ip.stage + "/t.ostrel-rename-1'"), 0);
  EXPECT_GE(ip.msgs.Find("mv '" + ip.stage + "/t.ostrel-rename-1' '" + ip.dir + "/t/in'"), 0);
}

TEST(OverlayBowl, EntryWriterErrors) {
  InPlace ip(Tree{{{"f", "old"}}, {}, {}}, Files({{"f", 3}, {"g", 3}}));
  auto unknown = ip.b->GetWriter(99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "overlayBowl: unknown source file 99");

  // f exists in the old tree and g does not, so this covers the overlay writer and the move writer
  // alike.
  for (const char* p : {"f", "g"}) {
    auto w = ip.b->GetWriter(ip.New(p));
    ASSERT_TRUE(w);
    auto early = (*w)->Write("x");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Message(), "tried to write to source before Resume() was called");
    (void)(*w)->Close();
  }

  auto w = ip.b->GetWriter(ip.New("f"));
  ASSERT_TRUE(w);
  // Carries an offset but none of the data an overlay writer saves, so Resume must refuse it
  // instead of starting from offset 3.
  bowl::WriterCheckpoint foreign{3, {}};
  auto r = (*w)->Resume(&foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid checkpoint for overlayEntryWriter");
}

TEST(OverlayBowl, SavedListsCarryOverToANewBowl) {
  InPlace ip(Tree{{{"a", "AA"}, {"b", "B"}}, {}, {}}, Files({{"a", 1}, {"b", 2}, {"n", 3}}));
  ip.Transpose("a", "b");
  ip.Write("a", "Z");
  ip.Write("n", "new");
  auto cp = ip.b->Save();
  ASSERT_TRUE(cp);
  const auto& lists = std::get<bowl::OverlayBowlCheckpoint>(cp->data);
  // Old a (index 0) becomes new b (index 1). The written files are sorted by whether the old tree
  // has them: a, index 0, is an overlay and n, index 2, is a move.
  EXPECT_EQ(lists.transpositions, (std::vector<bowl::Transposition>{{0, 1}}));
  EXPECT_EQ(lists.overlay_files, (std::vector<int64_t>{0}));
  EXPECT_EQ(lists.move_files, (std::vector<int64_t>{2}));

  // Must be given the same directory and stage, since the written content lies there as files and
  // the lists refer to them by index. The first bowl never commits; the second does all the work
  // after Resume.
  auto again = bowl::NewOverlayBowl(&ip.target, &ip.source, ip.dir, ip.stage);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Resume(&*cp));
  ASSERT_TRUE((*again)->Commit());
  EXPECT_EQ(ReadTree(ip.dir).files, (std::map<std::string, std::string>{{"a", "Z"}, {"b", "AA"}, {"n", "new"}}));
}

// Runs in a process of its own (see below): applies a swap, a move and a new file to a
// small tree and leaves the result and the debug messages under BOWL_TEST_CHILD_ROOT.
TEST(OverlayBowl, RenameChild) {
  // Without the variable the test skips itself, so an ordinary run of the whole binary does not
  // count it as a failure.
  const char* root = std::getenv("BOWL_TEST_CHILD_ROOT");
  if (!root) GTEST_SKIP() << "run by BrokenRenameFallsBackToCopies";
  Tree old{{{"a", "AAAA"}, {"b", "BB"}, {"gone", "g"}, {"t", "TT"}}, {}, {}};
  InPlace ip(old, Files({{"a", 2}, {"b", 4}, {"moved/a", 4}, {"n", 3}, {"t/in", 2}}, {"t"}));
  ip.Transpose("a", "b");
  ip.Transpose("b", "a");
  ip.Transpose("a", "moved/a");
  // A file that becomes a directory, its content moved beneath it through the stage.
  ip.Transpose("t", "t/in");
  ip.Write("n", "new");
  auto ok = ip.b->Commit();
  ASSERT_TRUE(ok) << ok.error().Message();
  std::ofstream log(std::string(root) + "/log");
  for (const auto& m : ip.msgs.all) log << m << "\n";
  // The parent knows only the root it passed, so the tree is moved there out of this test's own
  // temporary directory. A rename cannot cross file systems, so both must be on the same one.
  fs::rename(ip.dir, std::string(root) + "/result");
}

// The switch is read once per process, so each run is a fresh process of this test binary.
TEST(OverlayBowl, BrokenRenameFallsBackToCopies) {
  // Returns the child's exit code, or -1 if a signal ended it, so a crash cannot pass for success.
  auto run = [](bool broken, const std::string& root) {
    pid_t pid = fork();
    if (pid == 0) {
      ::setenv("BOWL_TEST_CHILD_ROOT", root.c_str(), 1);
      // The child inherits the environment, so the plain run has to clear the switch in case it
      // was set for the parent.
      if (broken) {
        ::setenv("BOWL_DEBUG_BROKEN_RENAME", "1", 1);
      } else {
        ::unsetenv("BOWL_DEBUG_BROKEN_RENAME");
      }
      ::execl("/proc/self/exe", "bowl_test", "--gtest_filter=OverlayBowl.RenameChild", static_cast<char*>(nullptr));
      // Reached only if exec failed. Leaving at once keeps the forked copy from going on with the
      // parent's remaining tests and exit handlers.
      std::_Exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  TempDir plain, broken;
  ASSERT_EQ(run(false, plain.path()), 0);
  ASSERT_EQ(run(true, broken.path()), 0);
  EXPECT_EQ(DiffTrees(ReadTree(plain / "result"), ReadTree(broken / "result")), "");
  // Equal trees could both be wrong, or both be missing, so the result is also compared with the
  // expected files. An exit code of 0 would not show it either, as a skipped test gives the same.
  EXPECT_EQ(ReadTree(broken / "result").files,
            (std::map<std::string, std::string>{
                {"a", "BB"}, {"b", "AAAA"}, {"moved/a", "AAAA"}, {"n", "new"}, {"t/in", "TT"}}));
  std::string log = ReadFileOrEmpty(broken / "log");
  // Proves that the switch took effect; otherwise the equal results might both come from working
  // renames.
  EXPECT_NE(log.find("falling back to copy because of rename disabled"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(plain / "log").find("falling back to copy"), std::string::npos);
}

TEST(FreshBowl, LaysOutTheTreeAndCopiesTranspositions) {
  TempDir tmp;
  WriteTree(tmp / "old", Tree{{{"o", "old content"}}, {}, {}});
  auto target = *tlc::WalkDir(tmp / "old");
  tlc::Container source =
      MakeContainer({{"copy/o", 11}, {"w", 5}, {"unwritten", 4}}, {"copy", "emptydir", "a/b/c"}, {{"ln", "w"}});
  // Index 1 is "w". Its mode is checked after the write, to show that the mode comes from the new
  // tree's listing.
  source.files[1].mode = 0600;
  fspool::FsPool pool(target, tmp / "old");
  auto b = bowl::NewFreshBowl(&target, &source, &pool, tmp / "out");
  ASSERT_TRUE(b) << b.error().Message();
  // Laid out before any file is written: directories and links. Each file is made once,
  // by whoever writes it.
  EXPECT_TRUE(fs::is_directory(tmp / "out/emptydir"));
  EXPECT_TRUE(fs::is_directory(tmp / "out/a/b/c"));
  EXPECT_TRUE(fs::is_symlink(tmp / "out/ln"));
  EXPECT_FALSE(fs::exists(tmp / "out/w"));

  // Copies "old content" to copy/o at once: the content is read back below, before Commit.
  ASSERT_TRUE((*b)->Transpose({0, 0}));
  auto w = (*b)->GetWriter(1);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Resume(nullptr));
  ASSERT_TRUE((*w)->Write("fresh"));
  ASSERT_TRUE((*w)->Finalize());
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/copy/o"), "old content");
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/w"), "fresh");
  EXPECT_EQ(fs::status(tmp / "out/w").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The old tree has a single file, so index 5 is out of range and must give an error.
  auto bad = (*b)->Transpose({5, 0});
  EXPECT_FALSE(bad);
  // What nothing wrote is there after Commit, at its size.
  ASSERT_TRUE((*b)->Commit());
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/unwritten"), std::string(4, '\0'));
}

// A file written again, by a writer or a copy, keeps nothing of what an earlier, longer
// run left there.
TEST(FreshBowl, RewrittenFilesAreCutToTheirNewLength) {
  TempDir tmp;
  WriteTree(tmp / "old", Tree{{{"o", "old content"}}, {}, {}});
  auto target = *tlc::WalkDir(tmp / "old");
  tlc::Container source = MakeContainer({{"copied", 11}, {"written", 5}});
  fspool::FsPool pool(target, tmp / "old");
  auto b = bowl::NewFreshBowl(&target, &source, &pool, tmp / "out");
  ASSERT_TRUE(b) << b.error().Message();
  // Put there after the bowl was made, so nothing done at construction can have cut them. 100000
  // bytes must shrink to 11 by the copy and to 5 by the writer.
  WriteFile(tmp / "out/copied", RandomBytes(100000, 1));
  WriteFile(tmp / "out/written", RandomBytes(100000, 2));

  ASSERT_TRUE((*b)->Transpose({0, 0}));
  auto w = (*b)->GetWriter(1);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Resume(nullptr));
  ASSERT_TRUE((*w)->Write("fresh"));
  ASSERT_TRUE((*w)->Finalize());
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/copied"), "old content");
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/written"), "fresh");
}

// Whatever took a copied file's place is cleared first.
TEST(FreshBowl, TranspositionsReplaceWhatIsThere) {
  TempDir tmp;
  std::string big = RandomBytes(300000, 3);
  WriteTree(tmp / "old", Tree{{{"o", "old content"}, {"big", big}}, {}, {}});
  auto target = *tlc::WalkDir(tmp / "old");  // big, o
  // The first size, 50, is deliberately not that of the old file, which has 11 bytes: the copy
  // must follow the real content and not be padded to the listed length.
  tlc::Container source = MakeContainer({{"listed-longer", 50}, {"blocked", 11}, {"big-copy", 300000}});
  fspool::FsPool pool(target, tmp / "old");
  auto b = bowl::NewFreshBowl(&target, &source, &pool, tmp / "out");
  ASSERT_TRUE(b) << b.error().Message();
  fs::remove(tmp / "out/blocked");
  // A directory with something in it, so clearing the way for the file takes a recursive removal.
  fs::create_directories(tmp / "out/blocked/inner");
  WriteFile(tmp / "out/blocked/inner/x", "x");

  ASSERT_TRUE((*b)->Transpose({1, 0}));
  ASSERT_TRUE((*b)->Transpose({1, 1}));
  ASSERT_TRUE((*b)->Transpose({0, 2}));
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/listed-longer"), "old content");
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/blocked"), "old content");
  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/big-copy"), big);
}

// An unchanged file is the old file itself, unless the new tree gives it another mode:
// a link shares the mode, so that one is a copy, and the old file keeps its own.
TEST(FreshBowl, UnchangedFilesShareTheOldInodeUnlessTheirModeDiffers) {
  TempDir tmp;
  WriteTree(tmp / "old", Tree{{{"same", "same bytes"}, {"sub/moved", "moved bytes"}, {"exec", "exec bytes"}}, {}, {}});
  auto target = *tlc::WalkDir(tmp / "old");  // exec, same, sub/moved
  tlc::Container source = MakeContainer({{"exec", 10}, {"same", 10}, {"elsewhere/moved", 11}});
  source.files[0].mode = 0755;
  fspool::FsPool pool(target, tmp / "old");
  auto b = bowl::NewFreshBowl(&target, &source, &pool, tmp / "out");
  ASSERT_TRUE(b) << b.error().Message();
  // The same index fits both sides because the new files are listed in the order of the walk:
  // exec, same, moved.
  for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE((*b)->Transpose({i, i}));
  ASSERT_TRUE((*b)->Commit());

  struct Case {
    std::string from, to;
    bool shared;
    mode_t mode;
  } cases[] = {
      {"same", "same", true, 0644},
      {"sub/moved", "elsewhere/moved", true, 0644},
      {"exec", "exec", false, 0755},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.to);
    EXPECT_EQ(ReadFileOrEmpty(tmp / ("out/" + k.to)), ReadFileOrEmpty(tmp / ("old/" + k.from)));
    EXPECT_EQ(SameInode(tmp / ("out/" + k.to), tmp / ("old/" + k.from)), k.shared);
    // The mask drops the file type bits and leaves the permissions. For exec, 0755 here and 0644
    // on the old file show that changing the mode did not reach the old inode.
    EXPECT_EQ(Stat(tmp / ("out/" + k.to)).st_mode & 07777, k.mode);
    EXPECT_EQ(Stat(tmp / ("old/" + k.from)).st_mode & 07777, 0644u);
  }
}

// A fresh output may hold, from an earlier run, links to the old tree at paths this run
// writes whole (a writer) or only sizes (Commit): the old files keep their bytes and mode.
TEST(FreshBowl, NeverWritesIntoAFileItSharesWithTheOldTree) {
  TempDir tmp;
  WriteTree(tmp / "old", Tree{{{"a", "old a"}, {"b", "old b"}}, {}, {}});
  auto target = *tlc::WalkDir(tmp / "old");
  tlc::Container source = MakeContainer({{"written", 5}, {"sized", 9}});
  source.files[1].mode = 0600;
  fspool::FsPool pool(target, tmp / "old");
  auto b = bowl::NewFreshBowl(&target, &source, &pool, tmp / "out");
  ASSERT_TRUE(b) << b.error().Message();
  // Both links are planted after the bowl is made. Writing "fresh" into the first, or growing the
  // second from 5 to 9 bytes and setting 0600, would change the old files too unless the link is
  // replaced first.
  fs::create_hard_link(tmp / "old/a", tmp / "out/written");
  fs::create_hard_link(tmp / "old/b", tmp / "out/sized");

  auto w = (*b)->GetWriter(0);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Resume(nullptr));
  ASSERT_TRUE((*w)->Write("fresh"));
  ASSERT_TRUE((*w)->Finalize());
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE((*b)->Commit());

  EXPECT_EQ(ReadFileOrEmpty(tmp / "out/written"), "fresh");
  EXPECT_EQ(fs::file_size(tmp / "out/sized"), 9u);
  EXPECT_EQ(Stat(tmp / "out/sized").st_mode & 07777, 0600u);
  EXPECT_EQ(ReadTree(tmp / "old").files, (std::map<std::string, std::string>{{"a", "old a"}, {"b", "old b"}}));
  EXPECT_EQ(Stat(tmp / "old/b").st_mode & 07777, 0644u);
}

// In place, over a tree whose files are also another tree's: an overlay patches its own
// copy of the file, and a copy onto an existing file makes a new one.
TEST(OverlayBowl, ChangesToSharedFilesLeaveTheOtherTreeAlone) {
  std::string big = RandomBytes(300000, 4);
  std::string changed = big;
  changed.replace(1000, 5, "HELLO");
  const Tree old{{{"big", big}, {"src", "copied"}, {"dst", "replaced"}, {"kept", "kept"}}, {}, {}};
  InPlace ip(old, Files({{"big", 300000}, {"src", 6}, {"dst", 6}, {"kept", 4}}));
  // Linked before any change, so every file in the build shares its inode with "other" when the
  // update starts.
  LinkTree(ip.dir, ip.tmp / "other");
  ip.Write("big", changed);
  ip.Transpose("src", "src");
  // dst already exists and is shared. Writing into it would put "copied" into the other tree as
  // well, so it has to become a new file.
  ip.Transpose("src", "dst");
  ip.Transpose("kept", "kept");
  ASSERT_TRUE(ip.b->Commit());

  EXPECT_EQ(ReadTree(ip.dir).files, (std::map<std::string, std::string>{
                                        {"big", changed}, {"src", "copied"}, {"dst", "copied"}, {"kept", "kept"}}));
  EXPECT_EQ(DiffTrees(old, ReadTree(ip.tmp / "other")), "");
  // What did not change is still shared; the unshared copy keeps the file's mode.
  EXPECT_TRUE(SameInode(ip.dir + "/kept", ip.tmp / "other/kept"));
  // The patched file must have left the shared inode, and the check of modes below makes sure its
  // replacement did not fall back to default permissions.
  EXPECT_FALSE(SameInode(ip.dir + "/big", ip.tmp / "other/big"));
  EXPECT_EQ(Stat(ip.dir + "/big").st_mode & 07777, Stat(ip.tmp / "other/big").st_mode & 07777);
}

}  // namespace
