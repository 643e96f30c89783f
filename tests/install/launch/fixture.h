// An installed game build for launch tests: a copy of the demo game build the dev services
// generate, and a stand-in Java runtime whose "java" records what the game was started with
// (its parent's command line, working directory and LD_LIBRARY_PATH) and, when
// ORLITH_TEST_KILL_GAME is set, kills the game with SIGKILL.
#pragma once

#include <string>

#include "install/appstate/appstate.h"

namespace launchtest {

struct Install {
  std::string root;
  appstate::Dep game;
  appstate::Dep jre;
  // What the runtime recorded: the game's arguments one per line, its working directory,
  // its LD_LIBRARY_PATH; empty when the runtime never ran.
  std::string Received(const std::string& what) const;
};

// Copies build 1 of "release" under `root` (replacing what is there).
Install MakeInstall(const std::string& root);

std::string ReadFile(const std::string& path);

}  // namespace launchtest
