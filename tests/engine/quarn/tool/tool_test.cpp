// The quarn command line as scripts use it: the table of tree pairs through diff,
// apply (fresh and in place) and verify; damage, wounds files and healing from a zip;
// probe; and the exit codes of usage and I/O errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "cases.h"
#include "tree.h"

namespace {

namespace fs = std::filesystem;
using patchtest::RandomBytes;
using patchtest::TempDir;
using patchtest::Tree;

// Runs the quarn binary as a child process and judges it from outside: by its exit code, its
// captured output and the trees it leaves on disk. Tests build their trees in a TempDir, pass the
// paths to Quarn and check the Run it returns, mostly with Contains for messages and CompareTree
// for results. The verbs build on each other, so diff or sign must succeed before apply, verify or
// probe can read what they wrote. The Damage tests share a fixture that signs and zips an intact
// tree and then lets each test break a separate copy.
struct Run {
  // No finished child can give -1, since an exit status lies in 0 to 255 and a death by signal is
  // reported as 128 plus its number.
  int code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) { return patchtest::ReadFileOrEmpty(path); }

// Runs the tool with `args`, standard output and error captured in files. With
// `interrupted`, a SIGINT is already pending when the tool starts, as if Ctrl-C had been
// pressed at once.
Run Quarn(const std::vector<std::string>& args, bool interrupted = false) {
  // Both capture files are read into the Run before this directory object is destroyed. The child
  // leaves through execv or _exit, so it never runs the destructor on its copy.
  TempDir io;
  const std::string out = io / "out", err = io / "err";
  pid_t pid = fork();
  if (pid == 0) {
    if (interrupted) {
      // SIGINT is blocked before it is sent; otherwise its default action would end the child
      // before execv. The signal mask and pending signals survive execv, so the tool starts with
      // the signal waiting and meets it once it unblocks or collects it.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      kill(getpid(), SIGINT);
    }
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Reading standard input gives end of file at once, so the tool cannot hang waiting for a
    // terminal.
    int in = open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    // The pointers refer to strings in `args`, which stay alive until execv replaces the process.
    // The list starts with the program's own path and must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(QUARN_TOOL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUARN_TOOL, argv.data());
    // Reached only when execv fails; 127 is what shells report for a command that cannot be run.
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the test process,
    // which would print its output twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Run r;
  // Follows the shell's convention: a child killed by SIGSEGV (11) gives 139, so a crash cannot
  // pass for the codes 0, 1 or 2 that the tests expect.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

std::string Show(const Run& r) {
  return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}
bool Contains(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

// A zip holding every file of the tree at `dir` (what a healer reads the intact tree from).
void ZipFiles(const std::string& dir, const std::string& zip_path) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The ASSERT macros return from the enclosing function, which must therefore return void; they
  // end this helper, not the test that called it.
  ASSERT_NE(z, nullptr);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status looks at the link itself, so links are left out along with directories. The
    // healing test expects a link and an empty directory back, which therefore cannot come from
    // the zip.
    if (!fs::is_regular_file(it->symlink_status())) continue;
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // Offset 0 with length -1 takes the whole file. Once zip_file_add succeeds the archive owns
    // the source, so it is not freed here.
    zip_source_t* src = zip_source_file(z, it->path().c_str(), 0, -1);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, rel.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // libzip reads the added files and writes the archive only at this point, so they must still be
  // in place, and a read error shows up here.
  ASSERT_EQ(zip_close(z), 0);
}

// The parameter is an index into TreeCases, not a case itself.
class ToolTable : public ::testing::TestWithParam<size_t> {};

// Takes one pair of trees through the whole cycle. The signature that diff writes describes the
// new tree, so both the fresh output and the tree patched in place must verify against it.
TEST_P(ToolTable, DiffApplyBothWaysAndVerify) {
  const auto& c = pwtest::TreeCases()[GetParam()];
  TempDir tmp;
  patchtest::WriteTree(tmp / "old", c.old_tree);
  patchtest::WriteTree(tmp / "new", c.new_tree);
  const std::string patch = tmp / "p.pwr", sig = tmp / "s.pws";

  auto r = Quarn({"diff", tmp / "old", tmp / "new", patch, "--sig", sig});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_TRUE(fs::exists(patch) && fs::exists(sig));
  EXPECT_EQ(r.err, "") << "quiet when standard error is not a terminal";

  r = Quarn({"apply", patch, tmp / "old", "--out", tmp / "fresh"});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_EQ(pwtest::CompareTree(c.new_tree, tmp / "fresh"), "");
  r = Quarn({"verify", sig, tmp / "fresh"});
  EXPECT_EQ(r.code, 0) << Show(r);

  // In-place apply turns its input into the new tree, so it gets its own copy of the old one. The
  // stage folder does not exist beforehand, which is what lets the check below expect it gone.
  patchtest::WriteTree(tmp / "inplace", c.old_tree);
  r = Quarn({"apply", patch, tmp / "inplace", "--in-place", "--stage", tmp / "stage"});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_EQ(pwtest::CompareTree(c.new_tree, tmp / "inplace"), "");
  EXPECT_FALSE(fs::exists(tmp / "stage")) << "a stage folder the tool made is removed";
  r = Quarn({"verify", sig, tmp / "inplace"});
  EXPECT_EQ(r.code, 0) << Show(r);
}

// The end of the range is exclusive, so the indexes run from 0 to size - 1 and a case added to the
// table is picked up by itself. Case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ToolTable, ::testing::Range<size_t>(0, pwtest::TreeCases().size()),
                         [](const auto& info) { return pwtest::TreeCases()[info.param].name; });

// ---- damage ----

class Damage : public ::testing::Test {
 protected:
  // Leaves an intact tree with its signature and zip, plus an equal copy for the test to break.
  // Signing and zipping use "good", which the tests never damage, so what they compare against
  // stays right.
  void SetUp() override {
    // The tests below name paths in this first case of the table and rely on their sizes:
    // bin/game, for one, must be longer than 200000 bytes for Flip to reach its offset.
    tree_ = pwtest::TreeCases().front().new_tree;
    patchtest::WriteTree(tmp_ / "good", tree_);
    auto r = Quarn({"sign", tmp_ / "good", sig()});
    ASSERT_EQ(r.code, 0) << Show(r);
    ZipFiles(tmp_ / "good", tmp_ / "good.zip");
    patchtest::WriteTree(dir(), tree_);
  }
  std::string sig() const { return tmp_ / "good.pws"; }
  std::string dir() const { return tmp_ / "copy"; }
  std::string at(const std::string& rel) const { return dir() + "/" + rel; }
  // Changes one byte and keeps the file's size, so only a check of the content can notice. XOR
  // with a value other than zero always alters the byte: 0x00 becomes 0x5a. The offset must lie
  // inside the file, because past its end the read fails and nothing is written.
  void Flip(const std::string& rel, std::streamoff off) {
    std::fstream f(at(rel), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(off);
    char ch = 0;
    f.get(ch);
    // Goes back over the byte just read; a file stream also needs a seek between reading and
    // writing.
    f.seekp(off);
    f.put(static_cast<char>(ch ^ 0x5a));
  }

  TempDir tmp_;
  // The intact content in memory, used to rebuild the copy and to check healed files.
  Tree tree_;
};

TEST_F(Damage, EachKindFailsVerifyWithExitOne) {
  // `says` is text that standard error must contain: the damaged path, or "ghosts" for a file the
  // signature does not list.
  struct Kind {
    const char* name;
    std::function<void()> damage;
    const char* says;
  };
  // Offset 65536 is the first byte after a full 64 KiB block, so the flip falls in the file's
  // second block. The link is removed before it is made again because create_symlink fails on a
  // path that exists.
  const std::vector<Kind> kinds{
      {"flipped byte", [&] { Flip("data/block_and_a_byte", 65536); }, "data/block_and_a_byte"},
      {"missing file", [&] { fs::remove(at("readme.txt")); }, "readme.txt"},
      {"cut file", [&] { fs::resize_file(at("bin/game"), 1000); }, "bin/game"},
      {"missing dir", [&] { fs::remove_all(at("empty")); }, "empty"},
      {"wrong link",
       [&] {
         fs::remove(at("current"));
         fs::create_symlink("readme.txt", at("current"));
       },
       "current"},
      {"ghost file", [&] { patchtest::WriteFile(at("data/extra"), "x"); }, "ghosts"},
  };
  for (const auto& k : kinds) {
    // Each kind starts from a clean copy, so damage does not add up. Clearing the folder first
    // also drops paths the tree does not have, such as data/extra.
    fs::remove_all(dir());
    patchtest::WriteTree(dir(), tree_);
    // Verifying before the damage shows that the later exit code comes from the damage alone.
    auto r = Quarn({"verify", sig(), dir()});
    ASSERT_EQ(r.code, 0) << Show(r);
    k.damage();
    r = Quarn({"verify", sig(), dir()});
    EXPECT_EQ(r.code, 1) << k.name << "\n" << Show(r);
    EXPECT_TRUE(Contains(r.err, k.says)) << k.name << "\n" << Show(r);
  }
}

TEST_F(Damage, WoundsFileListsEveryDamagedRangeAndProbeReadsIt) {
  // Offsets 10 and 200000 fall in blocks 0 and 3 (200000 / 65536 is about 3.05). These do not
  // touch, so they stay two wounds; with the missing readme.txt that makes the three file wounds
  // probe must report.
  Flip("bin/game", 10);
  Flip("bin/game", 200000);
  fs::remove(at("readme.txt"));
  const std::string wounds = tmp_ / "w.pww";
  auto r = Quarn({"verify", sig(), dir(), "--wounds", wounds});
  EXPECT_EQ(r.code, 1) << Show(r);
  EXPECT_TRUE(Contains(r.err, wounds)) << Show(r);
  r = Quarn({"probe", wounds});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_TRUE(Contains(r.out, "wounds " + wounds)) << r.out;
  EXPECT_TRUE(Contains(r.out, "3 file")) << r.out;
  EXPECT_TRUE(Contains(r.out, "into bin/game")) << r.out;
  EXPECT_TRUE(Contains(r.out, "into readme.txt")) << r.out;

  // Nothing damaged: no wounds file at all.
  const std::string none = tmp_ / "none.pww";
  r = Quarn({"verify", sig(), tmp_ / "good", "--wounds", none});
  EXPECT_EQ(r.code, 0) << Show(r);
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(Damage, HealFromZipRestoresTheTree) {
  // Together these cover changed content, a cut file, a missing file, a missing directory and a
  // link with the wrong target.
  Flip("bin/game", 123456);
  fs::resize_file(at("data/one_block"), 10);
  fs::remove(at("data/deep/er/nested.dat"));
  fs::remove_all(at("data/also_empty"));
  fs::remove(at("data/up"));
  fs::create_symlink("nowhere", at("data/up"));
  // The healer is given as its kind, a comma and a path. A heal that repairs everything exits with
  // 0 even though damage was found.
  auto r = Quarn({"verify", sig(), dir(), "--heal", "archive," + (tmp_ / "good.zip")});
  EXPECT_EQ(r.code, 0) << Show(r);
  EXPECT_TRUE(Contains(r.out, "healed")) << Show(r);
  EXPECT_EQ(pwtest::CompareTree(tree_, dir()), "");
  r = Quarn({"verify", sig(), dir()});
  EXPECT_EQ(r.code, 0) << Show(r);
}

TEST_F(Damage, HealLeavesGhostsAndSaysSo) {
  // The flipped byte gives the healer real work, so the test shows that a ghost does not stop the
  // repair: bin/game is restored, yet the exit code stays 1 because the tree still differs from
  // the signature.
  Flip("bin/game", 1);
  patchtest::WriteFile(at("stray.log"), "user file");
  auto r = Quarn({"verify", sig(), dir(), "--heal", "archive," + (tmp_ / "good.zip")});
  EXPECT_EQ(r.code, 1) << Show(r);
  EXPECT_TRUE(Contains(r.err, "ghosts")) << Show(r);
  EXPECT_TRUE(Contains(r.err, "stray.log")) << Show(r);
  EXPECT_EQ(Slurp(at("bin/game")), tree_.files.at("bin/game"));
}

// ---- the rest of the command line ----

TEST(Tool, ProbeShowsHeaderTreesAndSeries) {
  TempDir tmp;
  const auto& c = pwtest::TreeCases()[8];  // scattered edits: every kind of series
  // The case is picked by position and the counts expected below belong to it, so this stops the
  // test if the table is reordered.
  ASSERT_EQ(c.name, "scattered_edits");
  patchtest::WriteTree(tmp / "old", c.old_tree);
  patchtest::WriteTree(tmp / "new", c.new_tree);
  auto r = Quarn({"diff", tmp / "old", tmp / "new", tmp / "p", "--sig", tmp / "s", "--quality", "5"});
  ASSERT_EQ(r.code, 0) << Show(r);
  r = Quarn({"probe", tmp / "p"});
  ASSERT_EQ(r.code, 0) << Show(r);
  // The counts agree with each other: one file copied whole, one RSYNC and one BSDIFF series make
  // up the 3 files. The q5 repeats the --quality passed to diff.
  for (const char* want :
       {"header: compression BROTLI-q5", "old tree: ", "(3 files, 1 dirs, 0 symlinks)",
        "1 moved or copied whole, 1 RSYNC, 1 BSDIFF", "block ranges copying", "added to old bytes"}) {
    EXPECT_TRUE(Contains(r.out, want)) << want << "\n" << r.out;
  }
  r = Quarn({"probe", tmp / "s"});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_TRUE(Contains(r.out, "signature ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "block hashes: ")) << r.out;

  patchtest::WriteFile(tmp / "junk", "not an engine file");
  r = Quarn({"probe", tmp / "junk"});
  EXPECT_EQ(r.code, 1) << Show(r);
  EXPECT_TRUE(Contains(r.err, "unknown magic")) << Show(r);
}

TEST(Tool, UncompressedPatchFromNothing) {
  TempDir tmp;
  const auto& c = pwtest::TreeCases().front();
  patchtest::WriteTree(tmp / "new", c.new_tree);
  // /dev/null stands for an empty tree, here as the old side of diff and below as the source of
  // apply.
  auto r = Quarn({"diff", "/dev/null", tmp / "new", tmp / "p", "--compression", "none", "--sig", tmp / "s"});
  ASSERT_EQ(r.code, 0) << Show(r);
  r = Quarn({"probe", tmp / "p"});
  EXPECT_TRUE(Contains(r.out, "compression NONE-q0")) << r.out;
  r = Quarn({"apply", tmp / "p", "/dev/null", "--out", tmp / "out"});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_EQ(pwtest::CompareTree(c.new_tree, tmp / "out"), "");
  // The same patch must also accept a real directory with nothing in it, this time in place.
  fs::create_directories(tmp / "empty");
  r = Quarn({"apply", tmp / "p", tmp / "empty", "--in-place", "--stage", tmp / "stage"});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_EQ(pwtest::CompareTree(c.new_tree, tmp / "empty"), "");
  EXPECT_EQ(Quarn({"verify", tmp / "s", tmp / "empty"}).code, 0);
}

TEST(Tool, ApplyRefusesTheWrongTreeAndABusyOutput) {
  TempDir tmp;
  // The two versions have equal size and different bytes, as the seeds differ. 70000 bytes is one
  // full 64 KiB block and a rest of 4464.
  patchtest::WriteTree(tmp / "old", Tree{{{"a", RandomBytes(70000, 1)}}, {}, {}});
  patchtest::WriteTree(tmp / "new", Tree{{{"a", RandomBytes(70000, 2)}}, {}, {}});
  ASSERT_EQ(Quarn({"diff", tmp / "old", tmp / "new", tmp / "p"}).code, 0);

  // This tree has the right path but 5 bytes where the patch expects 70000. The refusal must come
  // before the output folder is made.
  patchtest::WriteTree(tmp / "other", Tree{{{"a", "short"}}, {}, {}});
  auto r = Quarn({"apply", tmp / "p", tmp / "other", "--out", tmp / "out"});
  EXPECT_EQ(r.code, 1) << Show(r);
  EXPECT_TRUE(Contains(r.err, "does not hold the tree this patch applies to")) << Show(r);
  EXPECT_FALSE(fs::exists(tmp / "out"));

  patchtest::WriteFile(tmp / "busy/x", "x");
  // The source is the right tree this time, so only the occupied output folder can cause the
  // failure.
  r = Quarn({"apply", tmp / "p", tmp / "old", "--out", tmp / "busy"});
  EXPECT_EQ(r.code, 1) << Show(r);
  EXPECT_TRUE(Contains(r.err, "not empty")) << Show(r);

  // An existing stage folder is the caller's and stays.
  fs::create_directories(tmp / "mystage");
  // Has to come last, because it turns "old" into the new tree and the call above still needed it
  // unpatched.
  r = Quarn({"apply", tmp / "p", tmp / "old", "--in-place", "--stage", tmp / "mystage"});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_TRUE(fs::exists(tmp / "mystage"));
  EXPECT_EQ(Slurp(tmp / "old/a"), RandomBytes(70000, 2));
}

// Save points lie inside files, so a patch of whole-file copies has none: an interrupt
// must still keep Commit from running.
TEST(Tool, InterruptedApplyChangesNothingAndExitsWith130) {
  TempDir tmp;
  const Tree old_tree{{{"a", RandomBytes(70000, 1)}, {"b", "bee"}}, {}, {}};
  patchtest::WriteTree(tmp / "old", old_tree);
  // "a" only changes its path and "b" stays the same, so the patch has nothing but whole-file
  // copies.
  patchtest::WriteTree(tmp / "new", Tree{{{"moved/a", RandomBytes(70000, 1)}, {"b", "bee"}}, {}, {}});
  ASSERT_EQ(Quarn({"diff", tmp / "old", tmp / "new", tmp / "p"}).code, 0);

  auto r = Quarn({"apply", tmp / "p", tmp / "old", "--in-place", "--stage", tmp / "stage"}, true);
  // Quarn would also report 130 for a child killed by SIGINT (128 + 2), so the message checked
  // next is what shows that the tool handled the interrupt itself.
  EXPECT_EQ(r.code, 130) << Show(r);
  EXPECT_TRUE(Contains(r.err, "interrupted before anything in")) << Show(r);
  EXPECT_EQ(pwtest::CompareTree(old_tree, tmp / "old"), "");
  EXPECT_FALSE(fs::exists(tmp / "stage")) << "a stage folder the tool made is removed however it ends";

  r = Quarn({"apply", tmp / "p", tmp / "old", "--out", tmp / "out"}, true);
  EXPECT_EQ(r.code, 130) << Show(r);
  EXPECT_TRUE(Contains(r.err, "interrupted")) << Show(r);
}

// A stage folder used by an earlier run holds a longer file where the new one is staged.
TEST(Tool, ApplyIntoAUsedStage) {
  TempDir tmp;
  patchtest::WriteTree(tmp / "old", Tree{{{"a", RandomBytes(70000, 1)}}, {}, {}});
  const Tree new_tree{{{"a", RandomBytes(70000, 2)}, {"n/new.txt", "new"}}, {}, {}};
  patchtest::WriteTree(tmp / "new", new_tree);
  ASSERT_EQ(Quarn({"diff", tmp / "old", tmp / "new", tmp / "p", "--sig", tmp / "s"}).code, 0);
  // The leftovers sit at the very paths the new tree uses and are longer: 100000 bytes against 3,
  // and 200000 against 70000. If staging wrote over them without cutting them, the old tails would
  // survive and the comparison below would fail.
  patchtest::WriteFile(tmp / "stage/n/new.txt", RandomBytes(100000, 3));
  patchtest::WriteFile(tmp / "stage/a", RandomBytes(200000, 4));

  auto r = Quarn({"apply", tmp / "p", tmp / "old", "--in-place", "--stage", tmp / "stage"});
  ASSERT_EQ(r.code, 0) << Show(r);
  EXPECT_EQ(pwtest::CompareTree(new_tree, tmp / "old"), "");
  EXPECT_EQ(Quarn({"verify", tmp / "s", tmp / "old"}).code, 0);
}

TEST(Tool, UsageAndIoErrorsExitWithTwo) {
  TempDir tmp;
  patchtest::WriteTree(tmp / "d", Tree{{{"f", "x"}}, {}, {}});
  // The expected code is part of the row because the verbs differ: a missing input gives 1 from
  // diff and apply but 2 from verify, where 1 means a damaged tree.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // No patch is ever written to "p", so the apply rows that expect 2 hold only if options are
  // checked before the patch is opened. "d/f" exists but holds a single letter, which tests a file
  // that is not a signature rather than a missing one.
  const std::vector<Case> cases{
      {{}, 2, "usage: quarn VERB"},
      {{"frobnicate"}, 2, "unknown verb"},
      {{"diff", tmp / "d"}, 2, "usage: quarn diff"},
      {{"diff", tmp / "d", tmp / "d", tmp / "p", "--quality", "12"}, 2, "quality"},
      {{"diff", tmp / "d", tmp / "d", tmp / "p", "--compression", "zstd"}, 2, "zstd"},
      {{"sign", tmp / "d", tmp / "s", "--bogus"}, 2, "unknown option --bogus"},
      {{"apply", tmp / "p", tmp / "d"}, 2, "either --out or --in-place"},
      {{"apply", tmp / "p", tmp / "d", "--in-place"}, 2, "--in-place needs --stage"},
      {{"apply", tmp / "p", tmp / "d", "--out", tmp / "o", "--in-place", "--stage", tmp / "s"}, 2, "either"},
      {{"verify", tmp / "s", tmp / "d", "--wounds", tmp / "w", "--heal", "archive,x.zip"}, 2, "not both"},
      {{"verify", tmp / "no-such-sig", tmp / "d"}, 2, "no-such-sig"},
      {{"verify", tmp / "d/f", tmp / "d"}, 2, "reading signature"},
      {{"probe"}, 2, "usage: quarn probe"},
      {{"diff", tmp / "missing", tmp / "d", tmp / "p"}, 1, "missing"},
      {{"apply", tmp / "no-patch", tmp / "d", "--out", tmp / "o"}, 1, "no-patch"},
  };
  for (const auto& c : cases) {
    auto r = Quarn(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.code, c.code) << line << "\n" << Show(r);
    EXPECT_TRUE(Contains(r.err, c.says)) << line << "\n" << Show(r);
  }
  // A signature written by sign verifies the tree it came from, and a missing tree is an I/O error.
  ASSERT_EQ(Quarn({"sign", tmp / "d", tmp / "s"}).code, 0);
  EXPECT_EQ(Quarn({"verify", tmp / "s", tmp / "d"}).code, 0);
  EXPECT_EQ(Quarn({"verify", tmp / "s", tmp / "gone"}).code, 2);
  EXPECT_FALSE(fs::exists(tmp / "p")) << "a failed diff leaves no patch behind";
}

TEST(Tool, EveryVerbHasHelp) {
  for (const char* verb : {"diff", "sign", "apply", "verify", "probe"}) {
    auto r = Quarn({verb, "--help"});
    EXPECT_EQ(r.code, 0) << verb;
    EXPECT_TRUE(Contains(r.out, std::string("usage: quarn ") + verb)) << r.out;
    // Both spellings of a help request must print the same text.
    EXPECT_EQ(Quarn({"help", verb}).out, r.out);
  }
  auto r = Quarn({"diff", "--help"});
  EXPECT_TRUE(Contains(r.out, "256 MiB")) << "the bsdiff size cap is documented";
  EXPECT_EQ(Quarn({"--help"}).code, 0);
}

}  // namespace
