// Starting the demo game: the command line, working directory and library path it gets, the
// checks that keep it from starting, how its end within the watch is told apart, and the
// launcher ending with status 0 when it keeps running.
#include "install/launch/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "install/launch/fixture.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using launchtest::ReadFile;

// Set during static initialization, before any test asks for a path under the data home.
const std::string kDataHome = testsupport::DataHome("launch-test");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Each test starts from a complete offline installation and then alters one part of the state, the
// request or the environment. The request shares env_, so a change made through it is seen by the
// fixture too.
class LaunchTest : public ::testing::Test {
 protected:
  // NothingStartsWhenAPreconditionFails also calls this between its cases, so it must undo what a
  // case did: the install is copied again and the state and profiles are replaced.
  void SetUp() override {
    in_ = launchtest::MakeInstall(kDataHome + "/install");
    env_ = std::make_shared<appstate::State>(appstate::State::Fresh("release"));
    env_->AddDependency("game", in_.game);
    env_->AddDependency("jre", in_.jre);
    acct_.Profiles = {{.Username = "Aster", .UUID = "u-1", .Entitlements = {}}};
    acct_.SelectedProfile = "u-1";
    // Without this, Report could return what an earlier game wrote.
    fs::remove_all(orlith::UserDataDir());
  }
  // Exit only sets a flag, so a launcher that wants to end does not take the test process with it,
  // and a test can check whether it asked to.
  launch::Request Offline() {
    return launch::Request{
        .Account = acct_, .Env = env_, .Offline = true, .Client = nullptr, .Exit = [this] { exited_ = true; }};
  }
  std::string Report() { return ReadFile(orlith::UserDataDir() + "/orlith-client-launch.txt"); }

  testsupport::ScopedEnv display_{"DISPLAY", std::nullopt};
  testsupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  // The default for the fixture, a run of about one second. Tests that need another length set the
  // same variable again in their own scope.
  testsupport::ScopedEnv exitAfter_{"ORLITH_CLIENT_EXIT_AFTER", "1"};
  launchtest::Install in_;
  std::shared_ptr<appstate::State> env_;
  account::Account acct_;
  bool exited_ = false;
};

// The argument list is compared as a whole, so a token option slipping into an offline launch
// would fail the test as surely as a missing name.
TEST_F(LaunchTest, OfflineLaunchPassesTheIdentityOnly) {
  testsupport::ScopedEnv lib("LD_LIBRARY_PATH", std::nullopt);
  testsupport::LogCapture log;
  auto r = launch::Do("game", Offline());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(exited_);
  std::string game = in_.root + "/game";
  EXPECT_EQ(Lines(in_.Received("cmdline")),
            (std::vector<std::string>{game + "/Client/OrlithClient", "--app-dir", game, "--user-dir",
                                      orlith::UserDataDir(), "--java-exec", in_.root + "/jre/bin/java", "--auth-mode",
                                      "offline", "--uuid", "u-1", "--name", "Aster"}));
  // The newline comes from pwd; the library path below is written with printf and has none.
  EXPECT_EQ(in_.Received("cwd"), game + "/Client\n");
  EXPECT_EQ(in_.Received("ldpath"), game + "/Client");  // unset before: the directory alone
  EXPECT_NE(Report().find("Auth mode: offline"), std::string::npos) << Report();
  EXPECT_EQ(log.Matching({"launching in offline mode", "uuid=u-1", "name=Aster"}).size(), 1u);
  EXPECT_EQ(log.Matching({"game process starter finished", "error=<nil>", "exit_code=0"}).size(), 1u);
}

TEST_F(LaunchTest, LibraryPathKeepsThePreviousValue) {
  testsupport::ScopedEnv lib("LD_LIBRARY_PATH", "/opt/one:/opt/two");
  ASSERT_TRUE(launch::Do("game", Offline()));
  EXPECT_EQ(in_.Received("ldpath"), in_.root + "/game/Client:/opt/one:/opt/two");

  // Only the first LD_LIBRARY_PATH entry is changed. An empty value gives /d alone, with no
  // trailing colon, since the loader reads an empty element as the current directory. With no
  // entry at all, one is appended.
  EXPECT_EQ(launch::WithLibraryPath({"A=1", "LD_LIBRARY_PATH=", "LD_LIBRARY_PATH=/x"}, "/d"),
            (std::vector<std::string>{"A=1", "LD_LIBRARY_PATH=/d", "LD_LIBRARY_PATH=/x"}));
  EXPECT_EQ(launch::WithLibraryPath({"A=1"}, "/d"), (std::vector<std::string>{"A=1", "LD_LIBRARY_PATH=/d"}));
}

// The last --session-token has no value after it: it stays as it is, and masking must not read
// past the end.
TEST_F(LaunchTest, TokensAreMaskedInTheLoggedArguments) {
  EXPECT_EQ(launch::MaskArgs({"--name", "n", "--identity-token", "it", "--session-token", "st", "--session-token"}),
            (std::vector<std::string>{"--name", "n", "--identity-token", "***", "--session-token", "***",
                                      "--session-token"}));
}

// An end by signal has no exit code, so the launcher reports -1 for it. A clean exit within the
// watch is a success and carries no notification.
TEST_F(LaunchTest, EarlyEndsWithinTheWatch) {
  struct Case {
    const char* name;
    std::optional<std::string> exitCode;  // ORLITH_CLIENT_EXIT_CODE
    bool kill;                            // the runtime kills the game
    std::string error;                    // empty: success
  };
  const Case cases[] = {
      {"clean exit", "0", false, ""},
      {"exit 1", "1", false, "launch error: game process exited with code 1"},
      {"killed by a signal", std::nullopt, true, "launch error: game process exited with code -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv code("ORLITH_CLIENT_EXIT_CODE", c.exitCode);
    testsupport::ScopedEnv kill("ORLITH_TEST_KILL_GAME", c.kill ? std::optional<std::string>("1") : std::nullopt);
    // A game to be killed is given 30 seconds, so only the signal can end it within the 9 seconds
    // allowed below.
    testsupport::ScopedEnv after("ORLITH_CLIENT_EXIT_AFTER", c.kill ? "30" : "1");
    testsupport::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    auto r = launch::Do("game", Offline());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    const auto* le = errors::As<launch::LaunchError>(r.error());
    ASSERT_TRUE(le);
    EXPECT_EQ(le->Notification.Message.ID, "launch_game.game_crashed");
    EXPECT_EQ(le->Notification.Type, "error");
    EXPECT_EQ(le->Notification.Duration, std::chrono::seconds(30));
    EXPECT_EQ(log.Matching({"game process exited prematurely"}).size(), 1u);
  }
}

// Each case breaks one thing in an otherwise working request. The empty command line at the end
// proves that the runtime never ran, and so that the error came before the game got that far.
TEST_F(LaunchTest, NothingStartsWhenAPreconditionFails) {
  struct Case {
    const char* name;
    std::function<void(launch::Request&)> change;
    std::string error;
    const char* notification;  // LaunchError's, or null
  };
  std::string assets = in_.root + "/game/Assets.zip";
  auto sizeIs = [](int64_t n) {
    return [n](launch::Request& r) {
      // Works on a copy and puts it back through SetDependency, which takes a pointer; a null one
      // drops the record, as other cases do.
      auto g = *r.Env->GetDependency("game");
      g.FileSizes = {{"assets", n}, {"Client/other.bin", 1}};  // other names are not checked
      r.Env->SetDependency("game", &g);
    };
  };
  // The messages are built here, while Assets.zip still exists, so its true size can be read. It
  // stays valid for later rounds because SetUp copies the same build again.
  const Case cases[] = {
      {"no state", [](launch::Request& r) { r.Env = nullptr; }, "no environment loaded", nullptr},
      {"no build", [](launch::Request& r) { r.Env->SetDependency("game", nullptr); }, "game dependency not found",
       nullptr},
      {"assets size", sizeIs(100),
       "launch error: game dependency game has modified file size: file size mismatch for " + assets +
           ": expected 100, got " + std::to_string(fs::file_size(assets)),
       "launch_game.invalid_file_sizes"},
      {"assets missing",
       [&](launch::Request& r) {
         // The size is recorded first so that the file is checked at all; removing it then makes
         // the stat fail before any sizes are compared.
         sizeIs(1)(r);
         fs::remove(assets);
       },
       "launch error: game dependency game has modified file size: error stating file " + assets + ": stat " + assets +
           ": no such file or directory",
       "launch_game.invalid_file_sizes"},
      {"no runtime", [](launch::Request& r) { r.Env->SetDependency("jre", nullptr); }, "java dependency not found",
       nullptr},
      {"no profile", [](launch::Request& r) { r.Account->SelectedProfile = "u-2"; }, "no profile selected", nullptr},
      {"signed out", [](launch::Request& r) { r.Account.reset(); }, "no profile selected", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases drop records and delete the assets file, so each round needs a new install and
    // state.
    SetUp();
    launch::Request req = Offline();
    c.change(req);
    auto r = launch::Do("game", req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    const auto* le = errors::As<launch::LaunchError>(r.error());
    // Plain errors are not a LaunchError, so a null notification in the table stands for the cast
    // finding nothing.
    EXPECT_EQ(le ? le->Notification.Message.ID : "", c.notification ? c.notification : "");
    EXPECT_EQ(in_.Received("cmdline"), "") << "the game started";
  }
}

// A game that never starts gives the same notification as one that crashes. The two spaces in the
// expected message surround the empty path.
TEST_F(LaunchTest, AGameThatCannotStartCrashed) {
  auto g = *env_->GetDependency("game");
  g.Binary = "";  // no executable at all: an empty path
  env_->SetDependency("game", &g);
  auto r = launch::Do("game", Offline());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "launch error: fork/exec : no such file or directory");
  const auto* le = errors::As<launch::LaunchError>(r.error());
  ASSERT_TRUE(le);
  EXPECT_EQ(le->Notification.Message.ID, "launch_game.game_crashed");
}

TEST_F(LaunchTest, AGameStillRunningAfterTheWatchEndsTheLauncherWithStatusZero) {
  // The game leaves by itself a little later (the death test waits for its output to close).
  testsupport::ScopedEnv after("ORLITH_CLIENT_EXIT_AFTER", "11");
  launch::Request req = Offline();
  req.Exit = nullptr;  // the launcher's own exit
  // EXPECT_EXIT runs the block in a child process, so the launcher's exit ends only that child,
  // and the pattern is matched against its standard error. Codes 3 and 4 tell a returned success
  // from a returned error.
  EXPECT_EXIT(
      {
        auto r = launch::Do("game", req);
        std::exit(r ? 3 : 4);  // reached only when the launcher did not exit
      },
      ::testing::ExitedWithCode(0), "game process started successfully \\(timeout reached\\)");
  // The child's game wrote this file to disk, so the parent can read it.
  EXPECT_NE(Report().find("Auth mode: offline"), std::string::npos);
}

// Takes the request by value, so the caller's own stays without a watcher.
launch::Request Watched(launch::Request req) {
  req.Watcher = {ORLITH_GAME_WATCHER};
  return req;
}

bool Holds(const std::vector<std::string>& lines, const std::string& text) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Through its watcher the game starts as before, and its end is recorded with its output.
TEST_F(LaunchTest, TheWatcherRecordsHowTheGameEnded) {
  // The launcher's message gives -1 for both signals, while the record keeps the number. Each case
  // expects either a code or a signal in the record, never both.
  struct Case {
    const char* name;
    std::optional<std::string> exitCode, signal;  // ORLITH_CLIENT_EXIT_CODE, _SIGNAL
    std::string error;                            // empty: success
    std::optional<int> recordedCode, recordedSignal;
  };
  const Case cases[] = {
      {"clean exit", "0", std::nullopt, "", 0, std::nullopt},
      {"exit 3", "3", std::nullopt, "launch error: game process exited with code 3", 3, std::nullopt},
      {"segmentation fault", std::nullopt, "11", "launch error: game process exited with code -1", std::nullopt, 11},
      {"abort", std::nullopt, "6", "launch error: game process exited with code -1", std::nullopt, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by the previous case would otherwise pass for this one's if the watcher wrote
    // nothing.
    fs::remove(launch::GameRunPath());
    testsupport::ScopedEnv code("ORLITH_CLIENT_EXIT_CODE", c.exitCode);
    testsupport::ScopedEnv sig("ORLITH_CLIENT_EXIT_SIGNAL", c.signal);
    testsupport::ScopedEnv lib("LD_LIBRARY_PATH", std::nullopt);
    auto r = launch::Do("game", Watched(Offline()));
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error().Message();
    else
      EXPECT_EQ(r ? "" : r.error().Message(), c.error);
    EXPECT_FALSE(exited_);
    // The watcher stands between launcher and game, so this checks that the game still gets its
    // directory as the library path.
    EXPECT_EQ(in_.Received("ldpath"), in_.game.Directory + "/Client") << "the game's own library path";

    auto run = launch::LoadGameRun();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, c.recordedCode);
    EXPECT_EQ(run->signal, c.recordedSignal);
    // Exit code 0 is the only expected end in the table; code 3 and both signals count as
    // unexpected.
    EXPECT_EQ(run->Unexpected(), !c.error.empty());
    EXPECT_FALSE(run->noticed);
    // The game runs for one second; 900 ms leaves room for timer differences.
    EXPECT_GE(run->runMillis, 900) << "the game ran for a second";
    EXPECT_FALSE(run->startedAt.empty());
    EXPECT_TRUE(Holds(run->outputTail, "terminal mode")) << "the game's output";
    EXPECT_EQ(Holds(run->outputTail, "fatal error, aborting"), c.signal.has_value()) << "its last words";
  }
}

// The crash the launcher never sees: the game dies after the launcher left.
TEST_F(LaunchTest, AGameDyingAfterTheLauncherLeftIsRecordedByItsWatcher) {
  // Removed first, so the record read at the end must come from this run.
  fs::remove(launch::GameRunPath());
  testsupport::ScopedEnv after("ORLITH_CLIENT_EXIT_AFTER", "11");
  testsupport::ScopedEnv sig("ORLITH_CLIENT_EXIT_SIGNAL", "11");
  launch::Request req = Watched(Offline());
  req.Exit = nullptr;
  // The death test waits for the launcher's streams to close: the watcher holds them until the
  // game has ended and the record is written.
  EXPECT_EXIT(
      {
        auto r = launch::Do("game", req);
        std::exit(r ? 3 : 4);
      },
      ::testing::ExitedWithCode(0), "game process started successfully \\(timeout reached\\)");
  auto run = launch::LoadGameRun();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->signal, 11);
  // The game ends after 11 seconds, so at least 10 shows that the watcher timed the whole run and
  // not only the part the launcher waited for.
  EXPECT_GE(run->runMillis, 10000);
  EXPECT_TRUE(Holds(run->outputTail, "fatal error, aborting"));
}

}  // namespace
