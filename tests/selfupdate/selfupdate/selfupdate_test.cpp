// The hand-over's steps in this process: the copy that never leaves the destination without a
// complete file, waiting for the old process, the encrypted note and the clean-up at the next
// start. The whole hand-over between real launcher processes is handover_test.cpp, and the
// update between two launcher builds through the local services launcher_update_test.cpp.
#include "selfupdate/selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/flag/flag.h"
#include "selfupdate/selfupdate/internal.h"
#include "support/env.h"
#include "system/build/build.h"
#include "system/crypto/crypto.h"
#include "system/orlith/orlith.h"

// Checks the steps of a launcher update one at a time: copying a new executable over the old one,
// waiting for a process to end, leaving a note for the next start, and the clean-up that reads
// that note. The tests built on the fixture get a directory of their own but share one storage
// directory and install root under kHome, so SetUp clears the install root and the note before a
// test begins. Results are judged by the returned value, by the files left on disk and by captured
// log lines. Helper children are plain `sleep` processes that the test itself must kill or reap.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Storage paths are fixed on first use, so the data home is chosen before any test runs.
const std::string kHome = testsupport::DataHome("selfupdate-test");

// Streams to end of file instead of trusting the reported size, so procfs files, which report size
// 0, are read in full. A file that cannot be opened gives an empty string, not an error.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of its statement, so the data is on disk before the
// mode changes. Setting the mode explicitly keeps the umask out of the result, and fs::permissions
// throws if the file could not be created.
void Spit(const fs::path& p, std::string_view data, fs::perms perms = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, perms);
}

// Takes argv by value because posix_spawnp wants writable `char*` entries that stay alive during
// the call, ended by a null pointer. The child belongs to the caller, who has to collect it with
// waitpid.
pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

// Finds the state letter by searching for the last ')', because the command name in the second
// field may itself hold spaces or parentheses. In "42 (sleep) S 1" the ')' is at index 9 and the
// state at 11. A process with no stat file gives '?'.
char ProcState(pid_t pid) {
  std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos ? '?' : stat[close + 2];
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the running test, so files left by one test cannot be mistaken
    // for another's.
    dir_ = fs::path(kHome) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The note is written straight into the storage directory, so that directory has to exist
    // before a test writes one.
    fs::create_directories(orlith::StorageDir());
    fs::remove_all(orlith::InstallRoot());
    fs::remove(selfupdate::NotePath());
  }
  void TearDown() override {
    // Some tests switch the build to "release", which changes how notes are written. Resetting it
    // here, where gtest comes even after a failed ASSERT, keeps the switch from leaking into the
    // next test.
    build::OverrideForTest(build::Version(), "dev");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  // Being a member, the capture spans the whole test body, so the counts checked below are totals
  // for the test and not for the latest call.
  testsupport::LogCapture log_;
};

TEST_F(SelfUpdate, ReplaceBinPutsACompleteExecutableCopyInPlace) {
  const fs::path source = dir_ / "new", dest = dir_ / "orlith-launcher";
  // 3 << 20 is 3145728 bytes, the size the log check at the end of this test looks for.
  const std::string binary(3 << 20, 'n');  // more than one read
  Spit(source, binary);
  Spit(dest, "old launcher", fs::perms(0700));
  // A staging file left by an earlier run must be overwritten, neither blocking the copy nor
  // ending up in the result.
  Spit(selfupdate::StagingPath(dest), "half a copy from an interrupted helper");

  // Under umask 077 a file created with mode 0755 would end up 0700. The 0755 expected below
  // therefore shows that the mode is set explicitly and does not depend on the user's umask. The
  // old mask is restored before the first assertion can leave the test.
  mode_t old = ::umask(077);
  auto res = selfupdate::ReplaceBin(source, dest);
  ::umask(old);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(Read(dest), binary);
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(selfupdate::StagingPath(dest)));
  EXPECT_EQ(log_.Matching({"level=DEBUG", "msg=\"binary copy verified\"", "size=3145728"}).size(), 1u);
}

// Walks the copy through failures at successive stages: opening or reading the source, comparing
// sizes, creating the staging file, and the final rename. At whichever stage it stops, the old
// launcher must still be readable and the staging file gone.
TEST_F(SelfUpdate, ReplaceBinFailuresLeaveTheDestinationAsItWas) {
  const fs::path dest = dir_ / "orlith-launcher";
  const fs::path source = dir_ / "new";
  Spit(source, "new launcher");
  struct Case {
    std::string name;
    std::string source;
    std::string dest;
    std::string error;  // its beginning
  };
  // The staging file is the destination's name plus ".new", which is why the missing-directory
  // case names "orlith-launcher.new" in its error. When the destination is a directory, the
  // staging file can be written beside it and the failure comes at the rename.
  const std::vector<Case> cases = {
      {"missing source", (dir_ / "missing").string(), dest.string(),
       "error reading source binary: open " + (dir_ / "missing").string() + ": no such file or directory"},
      // procfs files report size 0 and read as more: the copy's size differs from the source's.
      {"sizes differ", "/proc/self/status", dest.string(),
       "binary copy verification failed: size mismatch (source=0, dest="},
      {"source is a directory", dir_.string(), dest.string(), "error reading source binary: read " + dir_.string()},
      {"destination directory missing", source.string(), (dir_ / "gone" / "orlith-launcher").string(),
       "error writing destination binary: open " + (dir_ / "gone" / "orlith-launcher.new").string()},
      {"destination is a directory", source.string(), dir_.string(), "error writing destination binary: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten on each pass so that one case cannot hide damage done by the one before.
    Spit(dest, "old launcher", fs::perms(0755));
    auto res = selfupdate::ReplaceBin(c.source, c.dest);
    ASSERT_FALSE(res);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The tail
    // of the message, such as the size read from procfs, is left open.
    EXPECT_EQ(res.error().Message().rfind(c.error, 0), 0u) << res.error().Message();
    EXPECT_EQ(Read(dest), "old launcher");
    EXPECT_FALSE(fs::exists(selfupdate::StagingPath(c.dest)));
  }
}

TEST_F(SelfUpdate, ReplaceBinWritesAMissingDestination) {
  const fs::path source = dir_ / "new", dest = dir_ / "orlith-launcher";
  Spit(source, "new launcher");
  // Goes through UpdateBin, which gives the same copy and also logs both paths. With no
  // destination present there is nothing to replace, and that is not an error.
  ASSERT_TRUE(selfupdate::UpdateBin(source, dest));
  EXPECT_EQ(Read(dest), "new launcher");
  EXPECT_EQ(
      log_.Matching({"level=INFO", "msg=\"updating binary\"", "from=" + source.string(), "to=" + dest.string()}).size(),
      1u);
}

TEST_F(SelfUpdate, ProcessExistsForLiveProcessesOnly) {
  EXPECT_TRUE(selfupdate::ProcessExists(::getpid()));
  // To kill(), pid 0 means the caller's own group, -1 means every process it may signal, and other
  // negative values name a group. A bare signal-0 probe could therefore report such ids as alive.
  for (pid_t pid : {0, -1, INT_MIN}) EXPECT_FALSE(selfupdate::ProcessExists(pid)) << pid;  // never a group

  pid_t live = Spawn({"sleep", "30"});
  EXPECT_TRUE(selfupdate::ProcessExists(live));
  ::kill(live, SIGKILL);
  // Ended but not yet collected by its parent (this test): a zombie counts as gone.
  for (int i = 0; i < 200 && ProcState(live) != 'Z'; i++) std::this_thread::sleep_for(milliseconds(10));
  // SIGKILL takes effect asynchronously, so the loop above allows up to 200 x 10 ms = 2 s for the
  // child to become a zombie. A zombie still has a /proc entry and still accepts signal 0, so the
  // check below needs more than a plain kill() probe.
  ASSERT_EQ(ProcState(live), 'Z');
  EXPECT_FALSE(selfupdate::ProcessExists(live));
  ::waitpid(live, nullptr, 0);
  EXPECT_FALSE(selfupdate::ProcessExists(live));
}

TEST_F(SelfUpdate, WaitForProcessExitPollsUntilTheProcessEndsOrTimesOut) {
  pid_t quick = Spawn({"sleep", "0.3"});
  auto start = std::chrono::steady_clock::now();
  // Nobody reaps the child during this call, so it ends as a zombie. The wait can finish early
  // only because a zombie counts as gone.
  selfupdate::WaitForProcessExit(quick, std::chrono::seconds(10));
  auto waited = std::chrono::steady_clock::now() - start;
  // The child sleeps 300 ms but starts slightly before the clock is read, hence the lower bound of
  // 250 ms. The 5 s upper bound shows that the wait ended with the process and not at its 10 s
  // limit.
  EXPECT_GE(waited, milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ::waitpid(quick, nullptr, 0);
  const std::string pid = "pid=" + std::to_string(quick);
  EXPECT_EQ(log_.Matching({"level=INFO", "msg=\"waiting for parent process to exit\"", pid}).size(), 1u);
  EXPECT_EQ(log_.Matching({"level=DEBUG", "msg=\"parent process has exited\"", pid}).size(), 1u);

  // Already gone: no waiting at all.
  start = std::chrono::steady_clock::now();
  selfupdate::WaitForProcessExit(quick, std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
  // Two lines in total: one from the first wait and one from this call, which logs the exit even
  // though it did not have to wait.
  EXPECT_EQ(log_.Matching({"msg=\"parent process has exited\"", pid}).size(), 2u);

  pid_t stuck = Spawn({"sleep", "30"});
  start = std::chrono::steady_clock::now();
  // Running out of time is reported as a warning and the call returns; the process it waited for
  // is left running, so the test kills it afterwards.
  selfupdate::WaitForProcessExit(stuck, milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_EQ(log_.Matching({"level=WARN", "msg=\"timed out waiting for parent process to exit\"",
                           "pid=" + std::to_string(stuck)})
                .size(),
            1u);
  ::kill(stuck, SIGKILL);
  ::waitpid(stuck, nullptr, 0);
}

TEST_F(SelfUpdate, NoteIsEncryptedOwnerOnlyAndReadOnce) {
  // A release build encrypts the note, while a dev build writes it as plain JSON.
  build::OverrideForTest(build::Version(), "release");
  ASSERT_EQ(selfupdate::NotePath(), orlith::StorageDir() + "/self_update.dat");
  ASSERT_TRUE(selfupdate::CleanupNote{"release"}.WriteFile());
  const std::string raw = Read(selfupdate::NotePath());
  // Stops here on an empty file, because the next check reads raw[0].
  ASSERT_FALSE(raw.empty());
  // The first byte tells encrypted content from plain text. The cast matters because plain char
  // may be signed and would then compare as negative for values above 127.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), crypto::kMarker);
  EXPECT_EQ(raw.find("release"), std::string::npos);
  EXPECT_EQ(fs::status(selfupdate::NotePath()).permissions(), fs::perms(0600));

  // Two layers come back: the outer result says whether reading failed, the inner optional whether
  // there was a note at all.
  auto note = selfupdate::ConsumeCleanupNote();
  ASSERT_TRUE(note) << note.error().Message();
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ((*note)->launcherPatchline, "release");
  EXPECT_FALSE(fs::exists(selfupdate::NotePath()));

  // The first read deleted the file, so a second one succeeds with an empty optional. A start
  // without a note is the ordinary case and not an error.
  note = selfupdate::ConsumeCleanupNote();
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->has_value());
}

TEST_F(SelfUpdate, DevBuildsWriteThePlainNote) {
  ASSERT_TRUE(selfupdate::CleanupNote{"beta"}.WriteFile());
  // Compared byte for byte, because this JSON is the format in which one launcher process hands
  // the branch to the next.
  EXPECT_EQ(Read(selfupdate::NotePath()), R"({"cleanup":{"launcher_patchline":"beta"}})");
  EXPECT_EQ(fs::status(selfupdate::NotePath()).permissions(), fs::perms(0600));
}

// Feeds damaged or hostile notes to the reader and expects an error and a deleted file for each
// one. Deleting it even on failure keeps a bad note from failing each later start as well.
TEST_F(SelfUpdate, BadNotesAreErrorsAndDeleted) {
  build::OverrideForTest(build::Version(), "release");
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  // Contents starting with "E" are taken as encrypted: 40 filler bytes are long enough to reach
  // authentication and fail there, while the 5 bytes of "E12345" are rejected for length. The
  // others are parsed as plain JSON, even though this is a release build.
  const std::vector<Case> cases = {
      {"other key", "E" + std::string(40, 'x'), "cipher: message authentication failed"},
      {"too short", "E12345", "ciphertext too short"},
      {"not JSON", "{cleanup", "invalid self-update note: "},
      {"not an object", "[]", "invalid self-update note: not an object"},
      {"cleanup not an object", R"({"cleanup":"release"})", "invalid self-update note: \"cleanup\" is not an object"},
      {"patchline not a string", R"({"cleanup":{"launcher_patchline":5}})",
       "invalid self-update note: \"launcher_patchline\" is not a string"},
      // The branch becomes a directory name under the install root, nothing else.
      {"path as patchline", R"({"cleanup":{"launcher_patchline":"../.."}})",
       "invalid self-update note: launcher patchline \"../..\""},
      {"dot dot", R"({"cleanup":{"launcher_patchline":".."}})", "invalid self-update note: launcher patchline \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(selfupdate::NotePath(), c.content);
    auto note = selfupdate::ConsumeCleanupNote();
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().Message().rfind(c.error, 0), 0u) << note.error().Message();
    EXPECT_FALSE(fs::exists(selfupdate::NotePath()));
  }
  // Missing keys are an empty note, not an error.
  Spit(selfupdate::NotePath(), "{}");
  auto note = selfupdate::ConsumeCleanupNote();
  ASSERT_TRUE(note);
  // "{}" still counts as a note that was present, unlike a missing file, which gives an empty
  // optional.
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ((*note)->launcherPatchline, "");
}

TEST_F(SelfUpdate, CleanupRemovesTheNotedBranchLeftoversAndTheNote) {
  // Three directories that differ from each other in package or branch. Only the launcher package
  // of the noted branch may go; the same branch of the game and the other launcher branch must
  // survive.
  const fs::path noted = orlith::VersionDir("launcher", "release", "2026.02.01-abc");
  const fs::path other = orlith::VersionDir("launcher", "beta", "2026.02.01-abc");
  const fs::path game = orlith::VersionDir("game", "release", "latest");
  for (const auto& d : {noted, other, game}) {
    fs::create_directories(d);
    Spit(d / "orlith-launcher", "x");
  }
  // The clean-up works on the leftovers beside the executable that is running, which here is the
  // test binary itself. Its directory therefore has to be writable, and the binary must still
  // exist afterwards.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  Spit(exe + ".old", "replaced launcher");
  Spit(selfupdate::StagingPath(exe), "interrupted copy");
  ASSERT_TRUE(selfupdate::CleanupNote{"release"}.WriteFile());

  auto res = selfupdate::CleanupOldLauncher();
  ASSERT_TRUE(res) << res.error().Message();
  // The whole package directory of the branch is removed, not just the version directory created
  // above.
  EXPECT_FALSE(fs::exists(orlith::PackageDir("launcher", "release")));
  EXPECT_TRUE(fs::exists(other / "orlith-launcher"));
  EXPECT_TRUE(fs::exists(game / "orlith-launcher"));
  EXPECT_FALSE(fs::exists(selfupdate::NotePath()));
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_FALSE(fs::exists(selfupdate::StagingPath(exe)));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(log_.Matching({"level=INFO", "msg=\"cleaning up old launcher\"",
                           "dir=" + orlith::PackageDir("launcher", "release")})
                .size(),
            1u);

  // The next start finds nothing to do.
  ASSERT_TRUE(selfupdate::CleanupOldLauncher());
  EXPECT_TRUE(fs::exists(other / "orlith-launcher"));
  // The count stays at 1 because the second clean-up found no note and so logged nothing.
  EXPECT_EQ(log_.Matching({"msg=\"cleaning up old launcher\""}).size(), 1u);
}

TEST_F(SelfUpdate, CleanupWithAnUnreadableNoteFailsOnceAndRemovesNothing) {
  build::OverrideForTest(build::Version(), "release");
  const fs::path noted = orlith::VersionDir("launcher", "release", "2026.02.01-abc");
  fs::create_directories(noted);
  Spit(selfupdate::NotePath(), "E" + std::string(60, 'x'));
  auto res = selfupdate::CleanupOldLauncher();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "cipher: message authentication failed");
  // Without a readable note the branch is unknown, so no launcher directory is touched.
  EXPECT_TRUE(fs::exists(noted));
  // The failed attempt already deleted the note, so the next one succeeds with nothing to do.
  EXPECT_TRUE(selfupdate::CleanupOldLauncher());
}

TEST_F(SelfUpdate, OnlyBothExecutablesMakeAHelper) {
  // Neither path alone, nor a pid and branch without paths, starts an update. The last set names
  // this very process as the one to wait for, so a wait that began before the paths were checked
  // would show up in the log check below.
  for (const auto& opts :
       {selfupdate::Options{}, selfupdate::Options{.sourceExe = "/x/new"}, selfupdate::Options{.destExe = "/x/old"},
        selfupdate::Options{.startPid = ::getpid(), .launcherPatchline = "release"}}) {
    auto res = selfupdate::Do(opts);
    ASSERT_TRUE(res);
    // Success with false means "not a helper run", and the caller goes on with a normal start.
    EXPECT_FALSE(*res);
  }
  EXPECT_TRUE(log_.Matching({"msg=\"performing update\""}).empty());
  EXPECT_TRUE(log_.Matching({"msg=\"waiting for parent process to exit\""}).empty());
}

// What runs after the copy: the note (only with a branch), then the start, whose failure is
// the hand-over's. A file that is no program copies fine and fails to start.
TEST_F(SelfUpdate, DoWritesTheNoteOnlyWithABranchAndReportsAFailedStart) {
  const fs::path source = dir_ / "new", dest = dir_ / "orlith-launcher";
  Spit(source, "not a program");
  for (const std::string patchline : {"", "release"}) {
    SCOPED_TRACE("patchline " + patchline);
    // Cleared on each pass so that the existence check below sees only what this pass wrote.
    fs::remove(selfupdate::NotePath());
    Spit(dest, "old launcher", fs::perms(0644));
    auto res = selfupdate::Do({.sourceExe = source, .destExe = dest, .launcherPatchline = patchline});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "fork/exec " + dest.string() + ": exec format error");
    // A failed start does not bring the old launcher back: the copy was complete, and the new file
    // stays in place.
    EXPECT_EQ(Read(dest), "not a program");
    EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));
    // Without a branch there would be nothing for the next start to remove, so no note is written.
    EXPECT_EQ(fs::exists(selfupdate::NotePath()), !patchline.empty());
  }
  // Two lines, one for each pass of the loop.
  EXPECT_EQ(log_.Matching({"level=DEBUG", "msg=\"skipping code signature verification on linux\""}).size(), 2u);
  EXPECT_EQ(log_.Matching({"level=ERROR", "msg=\"failed to launch target exec\""}).size(), 2u);
  EXPECT_EQ(log_.Matching({"level=INFO", "msg=\"launching updated process\"", "path=" + dest.string()}).size(), 2u);
}

TEST_F(SelfUpdate, DoReportsAFailedCopy) {
  const fs::path dest = dir_ / "orlith-launcher";
  Spit(dest, "old launcher", fs::perms(0755));
  auto res =
      selfupdate::Do({.sourceExe = (dir_ / "missing").string(), .destExe = dest, .launcherPatchline = "release"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("error reading source binary: ", 0), 0u);
  EXPECT_EQ(log_.Matching({"level=ERROR", "msg=\"failed to update\""}).size(), 1u);
  EXPECT_EQ(Read(dest), "old launcher");
  // A branch was given, so the missing note shows that it is written after the copy and not
  // before. Otherwise the next start would delete the launcher of that branch although the update
  // had failed.
  EXPECT_FALSE(fs::exists(selfupdate::NotePath()));
}

TEST(SelfUpdateFlags, AllSixAreInTheTable) {
  std::ostringstream out;
  flag::FlagSet flags("orlith-launcher", &out);
  // Registers its flags on the set when constructed, so it has to exist before Parse. Values() is
  // read after parsing.
  selfupdate::Flags su(flags);
  std::vector<std::string> args = {"-start-pid", "42",       "-source-exe",         "/v/new",
                                   "-dest-exe",  "/bin/old", "-launcher-patchline", "release",
                                   "-sig",       "abc",      "-launcher-version",   "2026.02.01-abc"};
  ASSERT_TRUE(flags.Parse(args));
  auto v = su.Values();
  EXPECT_EQ(v.startPid, 42);
  EXPECT_EQ(v.sourceExe, "/v/new");
  EXPECT_EQ(v.destExe, "/bin/old");
  EXPECT_EQ(v.launcherPatchline, "release");
  EXPECT_EQ(v.sig, "abc");
  EXPECT_EQ(v.launcherVersion, "2026.02.01-abc");

  flags.PrintDefaults();
  for (const char* usage : {"Parent process ID to wait for before updating", "Path to the new executable to copy from",
                            "Path to the existing executable to replace", "The patchline of the launcher being updated",
                            "Update validation signature", "The version of the launcher being updated"}) {
    EXPECT_NE(out.str().find(usage), std::string::npos) << usage;
  }
}

}  // namespace
