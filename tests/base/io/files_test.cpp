/*
 * Checks file helpers against a real temporary directory, comparing both the result on disk and
 * the exact error texts. The fixture makes a new root for each test, sets a known umask so that
 * permission checks do not depend on the user's settings, and deletes the root afterwards. Its own
 * helpers use the standard library and stat, not the functions under test, so the checks stay
 * independent of them. Some tests also capture log lines.
 */
#include "base/io/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/env.h"

namespace fs = std::filesystem;

namespace {

// The umask belongs to the whole process, so the old one is saved in SetUp and restored in
// TearDown, even if a test has changed it in between.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ioutil-files-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array;
    // root_ then keeps its own copy of the name.
    root_ = ::mkdtemp(tmpl);
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    fs::remove_all(root_);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates missing parents and replaces an existing file. The temporary stream closes at the end
  // of its statement, so the data is written out before the next call looks at it.
  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static unsigned Mode(const std::string& path) {
    // Starts zeroed, so a path that stat cannot read gives mode 0 instead of garbage. The mask
    // 07777 drops the file type and keeps the permission, set-id and sticky bits.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string root_;
  mode_t oldUmask_ = 022;
};

TEST_F(FilesTest, MkdirAllCreatesParentsAndAcceptsAnExistingDirectory) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(io::MkdirAll(P("a/b/c")));
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  EXPECT_EQ(Mode(P("a")), 0755u);
  EXPECT_EQ(Mode(P("a/b/c")), 0755u);
  // The message is meant for a target that was there already, so the call that creates it must
  // stay quiet and the second call must log it exactly once.
  EXPECT_TRUE(logs.Matching({"directory already exists"}).empty());

  ASSERT_TRUE(io::MkdirAll(P("a/b/c")));
  EXPECT_EQ(logs.Matching({"level=DEBUG", "msg=\"directory already exists\"", "path=" + P("a/b/c")}).size(), 1u);
}

TEST_F(FilesTest, MkdirAllRefusesAFileInTheWay) {
  Put("file", "x");
  // Both paths fail at the same component, so both messages name file and not file/sub.
  for (const char* rel : {"file", "file/sub"}) {
    auto r = io::MkdirAll(P(rel));
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().Message(), "failed to create directory: mkdir " + P("file") + ": not a directory");
  }
}

TEST_F(FilesTest, EmptyDirRemovesEverythingButWhatLinksPointAt) {
  Put("outside/keep.txt", "keep");
  Put("dir/a.txt", "a");
  Put("dir/sub/deeper/b.txt", "b");
  // One link leads to a directory and the other to a file, both beyond dir; deleting through
  // either would lose keep.txt.
  fs::create_symlink(P("outside"), P("dir/link-to-dir"));
  fs::create_symlink(P("outside/keep.txt"), P("dir/link-to-file"));

  ASSERT_TRUE(io::EmptyDir(P("dir")));
  EXPECT_TRUE(fs::is_directory(P("dir")));
  EXPECT_TRUE(fs::is_empty(P("dir")));
  EXPECT_EQ(Read(P("outside/keep.txt")), "keep");

  // A missing directory is created along with its parents, not reported as an error.
  ASSERT_TRUE(io::EmptyDir(P("missing/nested")));
  EXPECT_TRUE(fs::is_directory(P("missing/nested")));

  // A plain file stands where the parent should be, and the prefix shows that the removal step is
  // the one that fails.
  Put("plain", "x");
  auto r = io::EmptyDir(P("plain/sub"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to remove directory: ")) << r.error().Message();
}

TEST_F(FilesTest, DirSizeCountsFilesAndLinksWithoutFollowingThem) {
  testsupport::LogCapture logs;
  Put("big/blob", std::string(5000, 'x'));
  Put("tree/a", std::string(10, 'a'));
  Put("tree/sub/b", std::string(20, 'b'));
  fs::create_symlink("../big/blob", P("tree/sub/link"));  // counts as its 11-byte target path
  fs::create_symlink(P("big"), P("tree/dirlink"));
  // A link's size is the length of its target text, here the absolute path of big, which varies
  // with the temporary root and so is computed. Following either link would add the 5000 bytes of
  // blob.
  int64_t linkToDir = static_cast<int64_t>(P("big").size());

  EXPECT_EQ(io::DirSize(P("tree")), 10 + 20 + 11 + linkToDir);
  // A missing tree counts as size 0.
  EXPECT_EQ(io::DirSize(P("nothing-here")), 0);
  EXPECT_EQ(logs.Matching({"msg=\"calculating directory size\"", "path=" + P("tree")}).size(), 1u);
  EXPECT_EQ(logs.Matching({"msg=\"directory size calculated\"", "path=" + P("tree"),
                           "size=" + std::to_string(41 + linkToDir)})
                .size(),
            1u);
}

TEST_F(FilesTest, WriteFileTruncatesAndAppliesPermissionsOnCreation) {
  ::umask(0);
  // With the umask cleared, the new file gets exactly the 0600 asked for.
  ASSERT_TRUE(io::WriteFile(P("f"), "a much longer first content", 0600));
  EXPECT_EQ(Mode(P("f")), 0600u);
  ASSERT_TRUE(io::WriteFile(P("f"), "short", 0644));
  EXPECT_EQ(Read(P("f")), "short");
  EXPECT_EQ(Mode(P("f")), 0600u);  // an existing file keeps its mode

  auto r = io::WriteFile(root_, "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + root_ + ": is a directory");
}

TEST_F(FilesTest, VerifySHA256ComparesLowerCaseHexExactly) {
  Put("f", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(io::VerifySHA256(P("f"), digest));

  std::string upper = digest;
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path, expected, error;
  };
  // An empty expected digest is a mismatch, not a way to skip the check. A directory can be opened
  // but not read, so it gets the hashing message, while a missing file fails earlier with the
  // opening one.
  const Case cases[] = {
      {P("f"), upper, "checksum mismatch: expected " + upper + ", got " + digest},
      {P("f"), "", "checksum mismatch: expected , got " + digest},
      {P("missing"), digest, "error opening file for hashing: open " + P("missing") + ": no such file or directory"},
      {root_, digest, "error hashing file: read " + root_ + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = io::VerifySHA256(c.path, c.expected);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The not-found condition must stay recognisable beneath the added phrase.
  EXPECT_TRUE(io::IsNotExist(io::VerifySHA256(P("missing"), digest).error()));
}

TEST_F(FilesTest, MakeExecutableAddsExecuteBitsToTheCurrentMode) {
  Put("a", "#!/bin/sh\n");
  Put("b", "#!/bin/sh\n");
  fs::permissions(P("a"), fs::perms(0644));
  // Execute is added for owner, group and others without granting read: 0644 | 0111 is 0755, and
  // 0600 | 0111 is 0711.
  fs::permissions(P("b"), fs::perms(0600));
  ASSERT_TRUE(io::MakeExecutable(P("a")));
  ASSERT_TRUE(io::MakeExecutable(P("b")));
  EXPECT_EQ(Mode(P("a")), 0755u);
  EXPECT_EQ(Mode(P("b")), 0711u);

  auto r = io::MakeExecutable(P("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to stat binary: stat " + P("missing") + ": no such file or directory");
}

TEST_F(FilesTest, FindExecutableWalksInLexicalOrder) {
  // Created before a-first, so creation order cannot produce the expected answer by luck.
  Put("jre/b-second/bin/java", "");
  Put("jre/a-first/bin/java", "");
  Put("jre/0-dir/bin/java/inner", "");  // a directory whose path matches is skipped
  Put("jre/c/x.exe", "");

  EXPECT_EQ(io::FindExecutable(P("jre"), {"bin/java"}), P("jre/a-first/bin/java"));
  // A trailing slash on the root must not put a double slash into the result.
  EXPECT_EQ(io::FindExecutable(P("jre") + "/", {"bin/java"}), P("jre/a-first/bin/java"));
  // Walk order decides, not the order of the suffixes.
  EXPECT_EQ(io::FindExecutable(P("jre"), {"x.exe", "bin/java"}), P("jre/a-first/bin/java"));
  EXPECT_EQ(io::FindExecutable(P("jre"), {"nothing", "x.exe"}), P("jre/c/x.exe"));
  // A suffix has to match up to the end of the path, so bin/java does not satisfy bin/javaw. A
  // missing root gives the same nullopt as no match.
  EXPECT_EQ(io::FindExecutable(P("jre"), {"bin/javaw"}), std::nullopt);
  EXPECT_EQ(io::FindExecutable(P("absent"), {"bin/java"}), std::nullopt);
}

}  // namespace
