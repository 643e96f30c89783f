/*
 * Checks that paths and file operations stay beneath a chosen root directory. ValidateRelPath is
 * tested on text alone, while the Beneath tests open a Root on a real temporary directory, plant
 * links that lead into a second directory, and check which operations are refused with an
 * UnsafePath payload. Those tests run once for each way of resolving paths; the choice is a global
 * switch that SetUp sets and TearDown resets.
 */
#include "base/safepath/safepath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/safepath/internal.h"
#include "engine/velm/testutil.h"

namespace {

using velmtest::Exists;
using velmtest::ReadFile;
using velmtest::TempDir;
using velmtest::WriteFile;

TEST(ValidateRelPath, AcceptsCleanRelativePaths) {
  // Dots are refused only as a whole component, so ..hidden and ..b pass, and a backslash is an
  // ordinary character.
  for (const char* p : {"a", "a/b.txt", "dir with space/x", "..hidden", "a/..b/c.", "back\\slash"}) {
    EXPECT_TRUE(safepath::ValidateRelPath(p)) << p;
  }
  // At the system's limits.
  EXPECT_TRUE(safepath::ValidateRelPath(std::string(NAME_MAX, 'n') + "/x"));
  // Builds a path of exactly PATH_MAX - 1 bytes, which leaves room for the terminating NUL. With a
  // PATH_MAX of 4096 the loop stops at 4094 bytes and a single b brings it to 4095.
  std::string longest;
  while (longest.size() + 2 < PATH_MAX) longest += "a/";
  longest += std::string(PATH_MAX - 1 - longest.size(), 'b');
  EXPECT_TRUE(safepath::ValidateRelPath(longest)) << longest.size();
}

TEST(ValidateRelPath, RefusesPathsThatLeaveTheTree) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // a/.. is refused although it would not leave the tree, because the rule looks at components and
  // does not resolve them. The string with the NUL byte needs its explicit length of 3, or it
  // would end after a. The two length cases are one byte over what the test above accepts.
  const Case cases[] = {
      {"", "empty path"},
      {"/etc/x", "absolute path"},
      {"../x", "\"..\" path component"},
      {"a/../../x", "\"..\" path component"},
      {"a/..", "\"..\" path component"},
      {"a//b", "empty path component"},
      {"a/", "empty path component"},
      {"./a", "\".\" path component"},
      {std::string("a\0b", 3), "NUL byte in path"},
      {"x/" + std::string(NAME_MAX + 1, 'n'), "path component longer than 255 bytes"},
      {std::string(PATH_MAX, 'p'), "path longer than 4095 bytes"},
      // A whole frame of one path is refused at once, not split into millions of parts.
      {[] {
         std::string deep;
         // The shift binds tighter than the comparison, so this loops 8,388,608 times and, with
         // the final a, gives a path of 16,777,217 bytes.
         for (int i = 0; i < 8 << 20; ++i) deep += "a/";
         return deep + "a";
       }(),
       "path longer than 4095 bytes"},
  };
  for (const auto& c : cases) {
    auto r = safepath::ValidateRelPath(c.path);
    ASSERT_FALSE(r) << c.path;
    const auto* u = errors::As<safepath::UnsafePath>(r.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, c.reason) << c.path;
    // Searching backwards from position 0 makes this a prefix test.
    EXPECT_EQ(r.error().Message().rfind("unsafe path ", 0), 0u) << r.error().Message();
    // Holds for the 16 MiB path too, so the message cannot quote a path of that length in full.
    EXPECT_LT(r.error().Message().size(), 400u);
  }
}

// Every resolution test runs with the kernel's openat2 and with the openat walk.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter is true for the openat walk. The other run is skipped on a kernel without
    // openat2, where it could not test that call.
    if (!GetParam() && !safepath::internal::HaveOpenat2()) GTEST_SKIP() << "kernel has no openat2";
    safepath::internal::ForceFallback(GetParam());
    ::mkdir(root_.path().c_str(), 0755);
    ::mkdir(outside_.path().c_str(), 0755);
  }
  void TearDown() override { safepath::internal::ForceFallback(false); }

  safepath::Root Root() {
    auto r = safepath::Root::Open(root_.path());
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  // Other failures, such as a missing file, give false, so a refusal check cannot pass for the
  // wrong reason.
  static bool IsUnsafe(const errors::Result<void>& r) {
    return !r && errors::As<safepath::UnsafePath>(r.error()) != nullptr;
  }
  template <class T>
  static bool IsUnsafe(const errors::Result<T>& r) {
    return !r && errors::As<safepath::UnsafePath>(r.error()) != nullptr;
  }

  TempDir root_;
  // Lies beyond the root; links planted in the tree point here, and its contents show whether an
  // operation got out.
  TempDir outside_;
};

TEST_P(Beneath, WritesNeverFollowALinkHeldByTheTree) {
  // This link is used as a middle component and l as the last one, so both positions are covered.
  ASSERT_EQ(::symlink(outside_.path().c_str(), (root_ / "a").c_str()), 0);
  WriteFile(outside_ / "victim", "precious");
  ASSERT_EQ(::symlink((outside_ / "victim").c_str(), (root_ / "l").c_str()), 0);
  auto root = Root();

  EXPECT_TRUE(IsUnsafe(root.Open("a/f", O_WRONLY | O_CREAT | O_TRUNC, 0644)));
  // The file already exists outside, so following the link would empty it even without O_CREAT.
  EXPECT_TRUE(IsUnsafe(root.Open("a/victim", O_WRONLY | O_TRUNC, 0)));
  EXPECT_TRUE(IsUnsafe(root.Open("l", O_WRONLY | O_CREAT | O_TRUNC, 0644)));
  EXPECT_TRUE(IsUnsafe(root.MkdirAll("a/sub", 0755)));
  EXPECT_TRUE(IsUnsafe(root.Symlink("a/newlink", "x")));
  EXPECT_TRUE(IsUnsafe(root.Remove("a/victim")));
  EXPECT_TRUE(IsUnsafe(root.RemoveAll("a/victim")));

  // An error result alone is not enough: nothing may have been added outside, and victim must keep
  // its text.
  EXPECT_EQ(velmtest::ListTree(outside_.path()), std::vector<std::string>{"victim"});
  EXPECT_EQ(ReadFile(outside_ / "victim"), "precious");
}

TEST_P(Beneath, RemoveAllTakesTheLinkNotWhatItPointsTo) {
  ASSERT_EQ(::mkdir((root_ / "d").c_str(), 0755), 0);
  WriteFile(outside_ / "keep", "x");
  ASSERT_EQ(::symlink(outside_.path().c_str(), (root_ / "d/out").c_str()), 0);
  WriteFile(root_ / "d/inner/f", "y");
  auto root = Root();

  ASSERT_TRUE(root.RemoveAll("d"));
  EXPECT_FALSE(Exists(root_ / "d"));
  EXPECT_EQ(ReadFile(outside_ / "keep"), "x");
  // Removing something that is not there succeeds, even when its parents are missing too.
  EXPECT_TRUE(root.RemoveAll("d/never/there"));
}

TEST_P(Beneath, ReadsFollowLinksOnlyWhileTheyStayInside) {
  WriteFile(root_ / "sub/real", "inside");
  WriteFile(outside_ / "secret", "outside");
  ASSERT_EQ(::symlink("sub/real", (root_ / "rel").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root_ / "d").c_str()), 0);
  ASSERT_EQ(::symlink("../sub/real", (root_ / "sub/up").c_str()), 0);  // climbs, but stays inside
  ASSERT_EQ(::symlink((outside_ / "secret").c_str(), (root_ / "abs").c_str()), 0);
  // Goes up from the root and down into the second directory by name, which reaches secret when
  // both temporary directories share a parent. It tests a relative way out next to the absolute
  // one.
  std::string climb = "../" + std::filesystem::path(outside_.path()).filename().string() + "/secret";
  ASSERT_EQ(::symlink(climb.c_str(), (root_ / "climb").c_str()), 0);
  auto root = Root();

  for (const char* ok : {"rel", "d/real", "sub/up"}) {
    auto f = root.OpenRead(ok);
    ASSERT_TRUE(f) << ok << ": " << f.error().Message();
    char buf[16] = {};
    auto n = (*f)->Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "inside");
  }
  EXPECT_TRUE(IsUnsafe(root.OpenRead("abs")));
  EXPECT_TRUE(IsUnsafe(root.OpenRead("climb")));

  // A missing file beneath the root is reported as an ordinary not-found error with its full path.
  auto missing = root.OpenRead("sub/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (root_ / "sub/nope") + ": no such file or directory");
}

TEST_P(Beneath, CreatesRenamesAndRemoves) {
  auto root = Root();
  ASSERT_TRUE(root.MkdirAll("x/y/z", 0750));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto f = root.Open("x/y/z/file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("hello"));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(ReadFile(root_ / "x/y/z/file"), "hello");

  // A link's target is resolved from the link's own directory, so y/z/file means x/y/z/file.
  // Readlink and Lstat must describe the link, not that file.
  ASSERT_TRUE(root.Symlink("x/link", "y/z/file"));
  auto text = root.Readlink("x/link");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "y/z/file");
  auto lst = root.Lstat("x/link");
  ASSERT_TRUE(lst);
  EXPECT_TRUE(S_ISLNK(lst->st_mode));

  TempDir other;
  auto other_root = safepath::Root::Open(other.path());
  ASSERT_TRUE(other_root);
  // Each path is resolved beneath its own root. The move also empties x/y/z, which its removal
  // further down depends on, and leaves x/link dangling.
  ASSERT_TRUE(safepath::Rename(root, "x/y/z/file", *other_root, "moved"));
  EXPECT_EQ(ReadFile(other / "moved"), "hello");

  // A non-empty directory is not removed by Remove.
  WriteFile(root_ / "x/y/keep", "k");
  // At this point x/y still holds both z and keep.
  auto r = root.Remove("x/y");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("directory not empty"), std::string::npos) << r.error().Message();
  ASSERT_TRUE(root.Remove("x/y/keep"));
  ASSERT_TRUE(root.Remove("x/y/z"));

  // A file in the way of a directory.
  auto m = root.MkdirAll("x/link/sub", 0755);
  // A link as a middle component is refused as unsafe, whereas plain, an ordinary file, gives the
  // system's not-a-directory error.
  EXPECT_TRUE(IsUnsafe(m));
  WriteFile(root_ / "plain", "p");
  auto m2 = root.MkdirAll("plain/sub", 0755);
  ASSERT_FALSE(m2);
  EXPECT_NE(m2.error().Message().find("not a directory"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OpenatWalk" : "Openat2"; });

}  // namespace
