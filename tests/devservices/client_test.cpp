// The demo game: what it reports about its launch, with the session tokens masked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// Runs the game through the shell once per Java setting and reads the report it leaves in the user
// directory. Both tokens contain the word SECRET, so one search at the end covers them together.
TEST(DevServicesDemoGame, ReportsItsLaunchWithTokensMasked) {
  fs::path build = fs::path(testsupport::TestContentDir()) / "builds" / "release" / "2";
  fs::path user = fs::temp_directory_path() / ("devservices-client-" + std::to_string(getpid()));
  fs::create_directories(user);
  struct Case {
    const char* java;
    const char* javaLine;
  };
  // /bin/true and /bin/false stand for a Java that starts and one that exits with an error; an
  // empty path must be reported as failed too.
  for (const Case& c :
       {Case{"/bin/true", "Java: runs"}, Case{"/bin/false", "Java: failed"}, Case{"", "Java: failed"}}) {
    // The quotes around the Java path keep the empty one as an argument of its own; without them
    // `--java-exec` would take `--auth-mode` as its value.
    std::string cmd = "cd " + (build / "Client").string() +
                      " && env -u DISPLAY -u WAYLAND_DISPLAY ORLITH_CLIENT_EXIT_AFTER=1 ORLITH_CLIENT_EXIT_CODE=3 "
                      "./OrlithClient --app-dir " +
                      build.string() + " --user-dir " + user.string() + " --java-exec '" + c.java +
                      "' --auth-mode authenticated --uuid u-7 --name Aster --identity-token id-SECRET --session-token "
                      "sess-SECRET >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    // A status of 3 cannot be mistaken for plain success.
    EXPECT_EQ(WEXITSTATUS(st), 3) << "the exit status asked for";
    std::ifstream in(user / "orlith-client-launch.txt");
    std::stringstream report;
    report << in.rdbuf();
    std::string r = report.str();
    EXPECT_NE(r.find("Player: Aster (u-7)"), std::string::npos) << r;
    EXPECT_NE(r.find("Auth mode: authenticated"), std::string::npos) << r;
    EXPECT_NE(r.find("Build: 2 (1.2.0, channel release)"), std::string::npos) << r;
    EXPECT_NE(r.find(c.javaLine), std::string::npos) << c.java << ": " << r;
    EXPECT_NE(r.find("--identity-token *** --session-token ***"), std::string::npos) << r;
    EXPECT_EQ(r.find("SECRET"), std::string::npos) << r;
  }
  fs::remove_all(user);
}

}  // namespace
