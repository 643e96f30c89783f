// The Java package against a stand-in manifest and download service with real tar.gz
// runtimes: the check, a full installation and a replacement, the failure table (each keeps
// the old runtime and leaves no download behind), the test-run switch, and cancellation
// during the download.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "install/extract/fixtures.h"
#include "install/pkg/pkg.h"
#include "install/pkg/services.h"
#include "install/updater/recording_listen.h"
#include "net/download/download.h"
#include "net/jsonapi/json.h"
#include "support/env.h"
#include "system/build/build.h"
#include "system/orlith/orlith.h"

namespace {

using testsupport::Sha256Hex;
using testsupport::Slurp;

namespace fs = std::filesystem;
using fixtures::Entry;

// Goes through a file because the fixture writer takes a path, and returns the bytes for the
// service to serve. The path is fixed, so two calls must not run at the same time.
std::string TarGz(const std::vector<Entry>& entries) {
  std::string p = pkgtest::Home() + "/fixture.tar.gz";
  fixtures::WriteTarGz(p, entries);
  std::ifstream in(p, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  fs::remove(p);
  return data;
}

// A runtime under one top directory whose java prints a version and exits with `status`.
std::string Runtime(int status) {
  // `java` is a shell script, so the package's test run can start it like a real binary, and
  // `status` decides whether that run passes.
  return TarGz(
      {{"jdk-17.0.9/", "", 0755, Entry::Dir},
       {"jdk-17.0.9/release", "JAVA_VERSION=\"17.0.9\"\n"},
       {"jdk-17.0.9/bin/", "", 0755, Entry::Dir},
       {"jdk-17.0.9/bin/java", "#!/bin/sh\necho 'openjdk 17.0.9-test'\nexit " + std::to_string(status) + "\n", 0755}});
}

// A directory that does not exist counts as empty. One that cannot be read does not, because
// `is_empty` returns false on an error.
bool DownloadsEmpty() {
  std::error_code ec;
  return !fs::exists(orlith::DownloadsDir()) || fs::is_empty(orlith::DownloadsDir(), ec);
}

class JavaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg::InvalidateVersionManifests();
    // The same bytes are served and hashed, so the manifest's checksum matches the download.
    good_ = Runtime(0);
    svc_.SetFile("jre-linux.tar.gz", good_);
    // The windows entry and the "unused" member are there to be passed over: the check has to pick
    // linux/amd64 and must not fail on a member it does not know. The tests therefore expect to
    // run on that platform.
    svc_.SetManifest(
        "release",
        {{"version", "17.0.9"},
         {"download_url",
          {{"linux", {{"amd64", {{"url", svc_.StaticUrl("jre-linux.tar.gz")}, {"sha256", Sha256Hex(good_)}}}}},
           {"windows", {{"amd64", {{"url", "https://elsewhere/x.zip"}, {"sha256", "00"}}}}}}},
         {"unused", true}});
    // This channel has a manifest but no entry for amd64, which must give a different error from a
    // channel without a manifest, where the 404 comes through.
    svc_.SetManifest("armonly", {{"version", "17.0.9"},
                                 {"download_url", {{"linux", {{"arm64", {{"url", "u"}, {"sha256", "00"}}}}}}}});
    // CancelDuringTheDownload leaves a partial download on purpose, and several tests leave a
    // runtime in "latest". Both have to go before the next test counts files or looks for
    // leftovers.
    fs::remove_all(orlith::InstallRoot());
    fs::remove_all(orlith::DownloadsDir());
  }
  // Undoes the switch to a release build in TheTestRunIsSkippedOnlyInDevBuilds, which would
  // otherwise carry over into the tests after it.
  void TearDown() override { build::OverrideForTest(build::Version(), "dev"); }

  // Writes the record only and puts nothing on disk. A test that needs the old runtime's files
  // creates them itself.
  std::shared_ptr<appstate::State> State(const std::string& channel, std::optional<std::string> installed = {}) {
    auto s = std::make_shared<appstate::State>(channel);
    if (installed) {
      appstate::Dep d;
      d.Version = *installed;
      d.Binary = "bin/java";
      d.Directory = orlith::VersionDir("jre", channel, "latest");
      s->SetDependency("jre", &d);
    }
    return s;
  }
  // Skips the manifest check, so a test can pair any served file with any checksum. The state's
  // record and the update agree that 17.0.1 is being replaced.
  std::shared_ptr<pkg::JavaUpdate> Update(const std::string& file, const std::string& sha) {
    return std::make_shared<pkg::JavaUpdate>(State("release", "17.0.1"), "17.0.1", "17.0.9",
                                             verget::Release{svc_.StaticUrl(file), sha});
  }

  pkgtest::Services svc_;
  std::string good_;
};

TEST_F(JavaTest, CheckComparesTheVersionText) {
  pkg::Java java;
  auto same = java.CheckForUpdate(State("release", "17.0.9"), nullptr);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, nullptr);
  // 17.0.10 is the higher version, yet the check offers 17.0.9: any text other than the manifest's
  // is replaced, even if that means going back.
  for (std::optional<std::string> installed : {std::optional<std::string>("17.0.10"), std::optional<std::string>()}) {
    auto got = java.CheckForUpdate(State("release", installed), nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto u = std::dynamic_pointer_cast<pkg::JavaUpdate>(*got);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->remove, installed);
    EXPECT_EQ(u->install, "17.0.9");
    EXPECT_EQ(u->rel.URL, svc_.StaticUrl("jre-linux.tar.gz"));
    update::List list;
    u->Populate(list);
    EXPECT_EQ(list.PrimaryAction, installed ? update::kActionUpdate : update::kActionInstall);
  }

  // Another channel's manifest lives at its own path.
  svc_.SetManifest("pre-release",
                   {{"version", "18.0.1"},
                    {"download_url", {{"linux", {{"amd64", {{"url", "https://x/jre.tar.gz"}, {"sha256", "ab"}}}}}}}});
  auto pre = java.CheckForUpdate(State("pre-release"), nullptr);
  ASSERT_TRUE(pre.has_value()) << pre.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<pkg::JavaUpdate>(*pre)->install, "18.0.1");

  auto arm = java.CheckForUpdate(State("armonly"), nullptr);
  ASSERT_FALSE(arm.has_value());
  EXPECT_EQ(arm.error().Message(), "no version manifest found for platform");
  auto missing = java.CheckForUpdate(State("nightly"), nullptr);
  ASSERT_FALSE(missing.has_value());
  // The HTTP error has to stay reachable inside the returned one, so a caller can tell a missing
  // manifest from other failures.
  ASSERT_NE(errors::As<jsonapi::StatusError>(missing.error()), nullptr);
  EXPECT_EQ(errors::As<jsonapi::StatusError>(missing.error())->StatusCode, 404);
}

TEST_F(JavaTest, InstallsWithoutTheTopDirectoryAndRecordsTheRuntime) {
  // Passes no account: unlike the game's check, this one works without a sign-in.
  auto got = pkg::Java().CheckForUpdate(State("release"), nullptr);
  ASSERT_TRUE(got.has_value() && *got);
  auto u = std::dynamic_pointer_cast<pkg::JavaUpdate>(*got);
  testsupport::RecordingListen listen;
  auto applied = u->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();

  const std::string dir = orlith::VersionDir("jre", "release", "latest");
  auto dep = u->env->GetDependency("jre");
  ASSERT_TRUE(dep.has_value());
  EXPECT_EQ(dep->Version, "17.0.9");
  EXPECT_EQ(dep->Binary, "bin/java");
  EXPECT_EQ(dep->Directory, dir);
  // The archive holds this file as "jdk-17.0.9/release", so finding it directly in "latest" shows
  // that the top directory was dropped.
  EXPECT_TRUE(fs::exists(dir + "/release"));
  EXPECT_TRUE(DownloadsEmpty());
  // The recorded runtime runs.
  FILE* p = ::popen((dep->File() + " --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  // `pclose` returns the script's wait status, so 0 means it ran to its end and exited with 0.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf), "openjdk 17.0.9-test\n");

  // Phases in order, each first at its offset.
  std::vector<std::pair<std::string, double>> firsts;
  // Keeps the first event of each run of equal IDs. A phase that came back after another one would
  // be listed twice, so the comparison below checks the order as well as the offsets.
  for (const auto& e : listen.Events())
    if (firsts.empty() || firsts.back().first != e.Message.ID) firsts.emplace_back(e.Message.ID, e.Progress);
  const std::vector<std::pair<std::string, double>> want = {{"cleaning_files_java", 0},     {"updating_java", 0},
                                                            {"downloading_java", 0.1},      {"extracting_java", 0.5},
                                                            {"validating_files_java", 0.9}, {"updated_java", 1}};
  EXPECT_EQ(firsts, want);
  for (const auto& e : listen.Events()) {
    if (e.Message.ID == "downloading_java") {
      EXPECT_EQ(e.Message.Params, (nlohmann::json{{"version", "17.0.9"}}));
      EXPECT_TRUE(e.CancelInfo.has_value());
      // The download may fill its share only up to 0.5, where extraction begins.
      EXPECT_LE(e.Progress, 0.5 + 1e-9);
    }
    if (e.Message.ID == "extracting_java") {
      EXPECT_TRUE(e.CancelInfo.has_value());
    }
  }
}

TEST_F(JavaTest, FailuresKeepTheOldRuntimeAndLeaveNoDownload) {
  // Half of a valid archive: it downloads normally and breaks only while being unpacked.
  svc_.SetFile("corrupt.tar.gz", good_.substr(0, good_.size() / 2));
  // Unpacks without trouble but holds `javac` and no `java`, so it fails at the search for the
  // binary.
  std::string nojava = TarGz({{"jdk/", "", 0755, Entry::Dir}, {"jdk/bin/javac", "x", 0755}});
  svc_.SetFile("nojava.tar.gz", nojava);
  std::string failing = Runtime(1);
  svc_.SetFile("failing.tar.gz", failing);
  struct Case {
    std::string file;
    std::string sha;
    std::string want;  // prefix of the error text
  };
  // The rows fail at different points: the checksum, the request itself, unpacking, the search for
  // the binary and the test run. The state afterwards has to be the same for each.
  const std::vector<Case> cases = {
      {"jre-linux.tar.gz", Sha256Hex("something else"), ""},
      {"missing.tar.gz", "", "error downloading file from"},
      {"corrupt.tar.gz", "", "error extracting java package: "},
      {"nojava.tar.gz", Sha256Hex(nojava), "could not find java binary"},
      {"failing.tar.gz", Sha256Hex(failing), "java validation failed with exit code 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto u = Update(c.file, c.sha);
    // Taken before `Apply`, which works on this same state, so that a record changed by a failed
    // update shows up below.
    const auto old = u->env->GetDependency("jre");
    fs::create_directories(u->latestDir() + "/bin");  // the old runtime
    std::ofstream(u->latestDir() + "/bin/java") << "old";
    testsupport::RecordingListen listen;
    auto res = u->Apply(listen, ctx::Context::Background());
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Message().starts_with(c.want)) << res.error().Message();
    EXPECT_EQ(Slurp(u->latestDir() + "/bin/java"), "old");
    EXPECT_EQ(u->env->GetDependency("jre"), old);
    // The new runtime is prepared apart from "latest", and a failure has to remove that directory
    // too.
    EXPECT_FALSE(fs::exists(u->freshDir()));
    EXPECT_TRUE(DownloadsEmpty());
  }
}

TEST_F(JavaTest, TheTestRunIsSkippedOnlyInDevBuilds) {
  std::string failing = Runtime(1);
  svc_.SetFile("failing.tar.gz", failing);
  testsupport::ScopedEnv skip("ORLITH_LAUNCHER_NO_TEST_RUN_BINARIES", "1");
  testsupport::RecordingListen listen;
  // This runtime exits with 1, so `Apply` can succeed only if the test run was skipped.
  EXPECT_TRUE(Update("failing.tar.gz", Sha256Hex(failing))->Apply(listen, ctx::Context::Background()).has_value());

  // A release build runs the binary whatever the environment says.
  build::OverrideForTest(build::Version(), "release");
  std::string script = pkgtest::Home() + "/failing-java";
  { std::ofstream(script) << "#!/bin/sh\nexit 3\n"; }
  // Without the execute permission the script would fail to start and never reach its exit code of
  // 3.
  fs::permissions(script, fs::perms::owner_all);
  auto res = Update("failing.tar.gz", "")->validateBin(script);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "java validation failed with exit code 3");
  // A binary that cannot be started must be reported differently from one that ran and returned an
  // error code.
  res = Update("failing.tar.gz", "")->validateBin(pkgtest::Home() + "/no-such-java");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Message().starts_with("failed to start java process: ")) << res.error().Message();
}

// A runtime that hangs on "--version" must not stall the update for good.
TEST_F(JavaTest, ATestRunThatNeverEndsFailsAtItsLimit) {
  // `exec` turns the shell into the `sleep`, so a single process hangs here. The cancel test below
  // covers a runtime with children.
  std::string script = pkgtest::Home() + "/hanging-java";
  { std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n"; }
  fs::permissions(script, fs::perms::owner_all);
  auto u = Update("jre-linux.tar.gz", "");
  u->testRunLimit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto res = u->validateBin(script);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "java validation did not finish within 300 ms");
  // The bound is far above the 300 ms limit, to allow for a slow machine, and far below the 600 s
  // sleep, so waiting for the script to end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Closing the window cancels the update while the new runtime's test run goes on: the run
// ends at once, with every process it started, and the old runtime stays.
TEST_F(JavaTest, CancelDuringTheTestRunEndsItsWholeProcessGroup) {
  const std::string pidFile = pkgtest::Home() + "/test-run-child.pid";
  // A file left from an earlier run would make the canceller fire at once, before the test run has
  // started.
  fs::remove(pidFile);
  testsupport::ScopedEnv pidVar("ORLITH_TEST_PID_FILE", pidFile);
  // The script starts a child, records its process ID and then hangs as well. The ID is written to
  // a temporary name and moved into place, so once the canceller sees the file its content is
  // complete.
  const std::string hanging = TarGz({{"jdk/", "", 0755, Entry::Dir},
                                     {"jdk/bin/", "", 0755, Entry::Dir},
                                     {"jdk/bin/java",
                                      "#!/bin/sh\nsleep 600 &\necho $! > \"$ORLITH_TEST_PID_FILE.tmp\"\n"
                                      "mv \"$ORLITH_TEST_PID_FILE.tmp\" \"$ORLITH_TEST_PID_FILE\"\nexec sleep 600\n",
                                      0755}});
  svc_.SetFile("hanging.tar.gz", hanging);
  auto u = Update("hanging.tar.gz", Sha256Hex(hanging));
  // Longer than the 10 s allowed for `took` below, so a pass shows that the cancel ended the run
  // and not this limit.
  u->testRunLimit = std::chrono::seconds(20);
  fs::create_directories(u->latestDir() + "/bin");  // the old runtime
  std::ofstream(u->latestDir() + "/bin/java") << "old";

  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancels once the test run has started its own child.
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(pidFile)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Also reached after a stop request, when `Apply` returned without the script ever writing its
    // file.
    cancel();
  });
  testsupport::RecordingListen listen;
  const auto start = std::chrono::steady_clock::now();
  auto res = u->Apply(listen, c);
  const auto took = std::chrono::steady_clock::now() - start;
  // Without the stop request, `join` would wait for ever if the file never appeared.
  canceller.request_stop();
  canceller.join();

  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  // Has to stop the test before the `kill` below: with a process ID of 0, `kill` would signal the
  // test's own process group.
  ASSERT_GT(child, 0);
  // Gone, or a zombie waiting for whoever inherited it.
  auto gone = [&] {
    // The line begins with the process ID, the command name in parentheses and the state letter.
    // If the process no longer exists the file cannot be opened, the reads fail and the child
    // counts as gone.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  // A killed process may take a moment to disappear, so this looks up to 100 times, 10 ms apart,
  // about a second in all.
  for (int i = 0; i < 100 && !gone(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool childGone = gone();
  // Ends a surviving child before any check can leave the test, so a failure does not leave a 600
  // s sleep running.
  if (!childGone) ::kill(child, SIGKILL);
  EXPECT_TRUE(childGone) << "the test run's child " << child << " outlived the cancel";
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().SameAs(update::ErrUpdateCanceled())) << res.error().Message();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(Slurp(u->latestDir() + "/bin/java"), "old");
  EXPECT_FALSE(fs::exists(u->freshDir()));
}

TEST_F(JavaTest, CancelDuringTheDownload) {
  auto u = Update("slow/jre.tar.gz", "");
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  struct CancelOnDownload final : update::Listen {
    ctx::CancelFunc cancel;
    void Event(const update::Event& e) const override {
      // Waits for some progress, so that part of the file has arrived and there is something to
      // keep when the cancel comes.
      if (e.Message.ID == "downloading_java" && e.DownloadProgress > 0) cancel();
    }
    void Notify(const update::Notification&) const override {}
  } listen;
  listen.cancel = cancel;
  fs::create_directories(u->latestDir() + "/bin");  // the old runtime
  std::ofstream(u->latestDir() + "/bin/java") << "old";
  auto res = u->Apply(listen, c);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().SameAs(update::ErrUpdateCanceled())) << res.error().Message();
  // The end of the context is a pause or a close: the part stays for the next apply (a Cancel
  // of the launcher's removes it).
  auto kept = download::KeptParts();
  // `SetUp` cleared the downloads, so the single part can only be from this update. Its URL ties
  // it to the release a later apply would ask for.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].url, u->rel.URL);
  EXPECT_FALSE(kept[0].complete);
  EXPECT_EQ(Slurp(u->latestDir() + "/bin/java"), "old");
  EXPECT_TRUE(u->env->GetDependency("jre").has_value());
  EXPECT_FALSE(fs::exists(u->freshDir()));
}

// A new runtime replaces the old one whole: nothing of the old stays, nothing is left beside.
TEST_F(JavaTest, ReplacesTheOldRuntime) {
  auto u = Update("jre-linux.tar.gz", Sha256Hex(good_));
  fs::create_directories(u->latestDir() + "/lib");
  // The new runtime has no such file, so unpacking over the old directory instead of replacing it
  // would leave this behind.
  std::ofstream(u->latestDir() + "/lib/old-only.so") << "old";
  testsupport::RecordingListen listen;
  auto res = u->Apply(listen, ctx::Context::Background());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_FALSE(fs::exists(u->latestDir() + "/lib/old-only.so"));
  EXPECT_TRUE(fs::exists(u->latestDir() + "/bin/java"));
  EXPECT_EQ(u->env->GetDependency("jre")->Version, "17.0.9");
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(orlith::PackageDir("jre", "release")))
    dirs.push_back(e.path().filename());
  // The listing has to hold "latest" alone, so neither the directory the new runtime was prepared
  // in nor a set-aside copy of the old one may remain.
  EXPECT_EQ(dirs, std::vector<std::string>{"latest"});
}

}  // namespace
