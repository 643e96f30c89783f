/*
 * Builds an installation on disk that launch tests can start: a copied game build and a shell
 * script in place of the Java runtime. MakeInstall returns the two records a state needs. The
 * script writes what it sees of its parent into root/received, and Received reads it back through
 * ReadFile.
 */
#include "install/launch/fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace launchtest {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which is how Received reports a runtime that
// never ran.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Install::Received(const std::string& what) const { return ReadFile(root + "/received/" + what); }

Install MakeInstall(const std::string& root) {
  fs::remove_all(root);
  fs::create_directories(root + "/jre/bin");
  fs::create_directories(root + "/received");
  fs::copy(fs::path(testsupport::TestContentDir()) / "builds" / "release" / "1", root + "/game",
           fs::copy_options::recursive);
  std::string java = root + "/jre/bin/java";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable. It records everything before the optional kill, so the files exist even
  // for a killed game.
  std::ofstream(java) << "#!/bin/sh\n"
                         "out=\"$(dirname \"$0\")/../../received\"\n"
                         "tr '\\0' '\\n' < /proc/$PPID/cmdline > \"$out/cmdline\"\n"
                         "pwd > \"$out/cwd\"\n"
                         "printf '%s' \"$LD_LIBRARY_PATH\" > \"$out/ldpath\"\n"
                         "if [ -n \"$ORLITH_TEST_KILL_GAME\" ]; then kill -KILL $PPID; fi\n"
                         "echo 'openjdk version \"17\"'\n";
  ::chmod(java.c_str(), 0755);
  Install in{.root = root, .game = {}, .jre = {}};
  // The recorded size is taken from the copy itself, so the launcher's size check passes until a
  // test changes one of the two.
  in.game = appstate::Dep{.Version = "1.0.0",
                          .Build = 1,
                          .Binary = "Client/OrlithClient",
                          .Directory = root + "/game",
                          .FileSizes = {{"assets", static_cast<int64_t>(fs::file_size(root + "/game/Assets.zip"))}}};
  in.jre =
      appstate::Dep{.Version = "17.0.9", .Build = 0, .Binary = "bin/java", .Directory = root + "/jre", .FileSizes = {}};
  return in;
}

}  // namespace launchtest
