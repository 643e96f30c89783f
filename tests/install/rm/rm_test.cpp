// Removing a build file by file: progress, order of events, and links that must not take
// anything outside the tree with them.
#include "install/rm/rm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/quarn/support/tree.h"
#include "install/updater/recording_listen.h"

namespace {

namespace fs = std::filesystem;
using patchtest::TempDir;
using patchtest::Tree;

// 200 files in nested directories, an empty directory, and links: one to a directory
// outside, one to a file outside, one dangling.
Tree BuildTree() {
  Tree t;
  // The index makes each name distinct while the remainder spreads the files over d0 to d6: file 9
  // becomes d2/sub/f9. That gives exactly 200 files. Links are added by the test that wants them,
  // after the tree is on disk, so other users of this tree count 200.
  for (int i = 0; i < 200; ++i) t.files["d" + std::to_string(i % 7) + "/sub/f" + std::to_string(i)] = "x";
  t.dirs.insert("empty/deeper");
  return t;
}

// Stands in for data that must survive a removal. It lives in its own temporary directory, so it
// can be reached from the tree under test through a link but is not part of it.
struct Outside {
  TempDir dir;
  Outside() {
    patchtest::WriteTree(dir.path(), Tree{.files = {{"keep.txt", "precious"}, {"inner/keep2.txt", "precious"}}});
  }
  // Comparing contents, not mere existence, also catches a file that was emptied or rewritten
  // through a link.
  bool Intact() const {
    return patchtest::ReadFileOrEmpty(dir / "keep.txt") == "precious" &&
           patchtest::ReadFileOrEmpty(dir / "inner/keep2.txt") == "precious";
  }
};

TEST(RmDir, DeletesEveryFileWithProgressAndLeavesLinkTargetsAlone) {
  TempDir tmp;
  Outside out;
  const std::string dir = tmp / "build";
  patchtest::WriteTree(dir, BuildTree());
  // The parent d1 already exists because file 1 was written to d1/sub/f1, so the tree has to be
  // written before this link is made.
  fs::create_directory_symlink(out.dir.path(), dir + "/d1/to-outside-dir");
  fs::create_symlink(out.dir / "keep.txt", dir + "/to-outside-file");
  fs::create_symlink("/nonexistent/target", dir + "/dangling");

  std::vector<std::pair<int64_t, int64_t>> calls;
  ASSERT_TRUE(rm::Dir(dir, [&](int64_t done, int64_t total) { calls.emplace_back(done, total); }));

  // symlink_status looks at the name itself. A plain exists() follows links and would also report
  // a leftover dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_TRUE(fs::exists(tmp.path()));
  EXPECT_TRUE(out.Intact());
  // Links count as files; directories do not.
  ASSERT_EQ(calls.size(), 203u);
  // The first call is (1, 203) and the last (203, 203): the total is fixed before the first
  // removal, and each entry gets its own call with no gaps.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], std::make_pair(int64_t(i + 1), int64_t(203)));
}

TEST(RmDir, MissingDirectoryIsNothingToDo) {
  TempDir tmp;
  int calls = 0;
  EXPECT_TRUE(rm::Dir(tmp / "gone", [&](int64_t, int64_t) { ++calls; }));
  // Here the parent is missing too, which must count as success just like a missing last element.
  EXPECT_TRUE(rm::Dir(tmp / "gone/deeper", [&](int64_t, int64_t) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

TEST(RmDir, DirectoryThatIsALinkRemovesOnlyTheLink) {
  TempDir tmp;
  Outside out;
  fs::create_directory_symlink(out.dir.path(), tmp / "latest");
  ASSERT_TRUE(rm::Dir(tmp / "latest"));
  // The link's target still exists, so what matters is whether the name "latest" itself is gone,
  // and that needs the status that does not follow links.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "latest")));
  EXPECT_TRUE(out.Intact());
}

TEST(RmDirBeneath, RefusesLinksOnTheWayAndPathsOutsideTheRoot) {
  TempDir root;
  Outside out;
  fs::create_directory_symlink(out.dir.path(), root / "install");
  // The link is in the middle of the path, and "inner" really exists behind it. Following the link
  // would therefore delete keep2.txt, which Intact() would show.
  auto viaLink = rm::DirBeneath(root.path(), root / "install/inner");
  EXPECT_FALSE(viaLink);
  EXPECT_TRUE(out.Intact());

  // The root itself is refused as well as what lies outside it. In "a/../.." the first ".." undoes
  // "a" and the second climbs above the root, so a plain prefix comparison of the text would
  // wrongly accept it.
  for (const std::string& bad :
       {root.path(), root / "..", root / "a/../..", out.dir / "inner", std::string("relative")}) {
    SCOPED_TRACE(bad);
    auto r = rm::DirBeneath(root.path(), bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("is not beneath"), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(out.Intact());

  patchtest::WriteTree(root / "real/build", BuildTree());
  int calls = 0;
  // The trailing slash is deliberate: it must neither be refused nor change which directory is
  // removed.
  EXPECT_TRUE(rm::DirBeneath(root.path(), root / "real/build/", [&](int64_t, int64_t) { ++calls; }));
  EXPECT_EQ(calls, 200);
  EXPECT_FALSE(fs::exists(root / "real/build"));
  EXPECT_TRUE(fs::exists(root / "real"));
  EXPECT_TRUE(rm::DirBeneath(root.path(), root / "missing/build"));
}

TEST(RmAll, RemovesBeneathTheRootWithoutFollowingLinks) {
  TempDir root;
  Outside out;
  patchtest::WriteTree(root / "ch/sig/build-1", Tree{.files = {{"signature.pwr.sig", "s"}}});
  fs::create_directory_symlink(out.dir.path(), root / "ch/sig/build-1/link");
  EXPECT_TRUE(rm::All(root.path(), root / "ch/sig"));
  EXPECT_FALSE(fs::exists(root / "ch/sig"));
  EXPECT_TRUE(out.Intact());
  EXPECT_TRUE(rm::All(root.path(), root / "ch/sig"));  // already gone

  fs::create_directory_symlink(out.dir.path(), root / "ch/linked");
  // As with DirBeneath, a link on the way to the target is an error and not something to step
  // through.
  EXPECT_FALSE(rm::All(root.path(), root / "ch/linked/inner"));
  EXPECT_TRUE(out.Intact());
  EXPECT_FALSE(rm::All(root.path(), root.path()));
  EXPECT_FALSE(rm::All(root.path(), out.dir.path()));
  EXPECT_TRUE(out.Intact());
}

TEST(RmReporter, ThinsEventsAndEndsAtOne) {
  TempDir tmp;
  patchtest::WriteTree(tmp / "build", BuildTree());
  testsupport::RecordingListen listen;
  auto progress = rm::Reporter(
      listen, update::EventInfo{.Message = {.ID = "uninstalling_game_version", .Params = {{"version", "2026.1"}}}});
  ASSERT_TRUE(rm::Dir(tmp / "build", progress));
  auto events = listen.Events();
  ASSERT_FALSE(events.empty());
  // 200 files were removed, so fewer than 200 events shows that several progress calls can share
  // one event. The last one must still get through, or the bar would stop short of 1.
  EXPECT_LT(events.size(), 200u);
  EXPECT_DOUBLE_EQ(events.back().Progress, 1.0);
  double prev = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.Message.ID, "uninstalling_game_version");
    EXPECT_EQ(e.Message.Params["version"], "2026.1");
    EXPECT_FALSE(e.CancelInfo);
    EXPECT_GE(e.Progress, prev);
    prev = e.Progress;
  }

  // Scale and offset place the phase inside a larger operation.
  testsupport::RecordingListen scaled;
  // The reported value is Offset + Scale × done / total: 10 of 10 gives 0.25 + 0.5 × 1 = 0.75. A
  // total of 0 counts as no progress and gives the bare offset, 0.25, not the result of a division
  // by zero.
  auto p = rm::Reporter(scaled, update::EventInfo{.Message = {.ID = "x"}, .Scale = 0.5, .Offset = 0.25});
  p(10, 10);
  p(0, 0);
  ASSERT_EQ(scaled.Progress(), (std::vector<double>{0.75, 0.25}));
}

}  // namespace
