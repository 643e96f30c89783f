// The game's watcher as the launcher runs it ("-watch-game"), without the launcher around it.
#include <string>
#include <vector>

#include "install/launch/launch.h"

int main(int argc, char** argv) { return launch::WatchGame(std::vector<std::string>(argv + 1, argv + argc)); }
