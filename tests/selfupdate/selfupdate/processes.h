// What the self-update tests between real launcher processes share: reading files, counting log
// lines, and finding the processes this test process is the parent (or subreaper) of.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace selfupdatetest {

inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) n++;
  return n;
}

// This process's children now, orphans it reaps as their subreaper included; processes running
// `skipExe` are left out (their own harness ends them).
inline std::vector<pid_t> Children(const std::string& skipExe = "") {
  namespace fs = std::filesystem;
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (!skipExe.empty() && fs::read_symlink(e.path() / "exe", ec) == skipExe) continue;
    std::string stat = Read(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

// Starts `argv` (argv[0] searched in PATH) with the environment `envp`, standard input from
// /dev/null and both output streams appended to `out`. Throws when it cannot start, so that no
// caller ever signals a made-up process id (kill(-1) would reach every process).
inline pid_t Spawn(std::vector<std::string> argv, char* const* envp, const std::filesystem::path& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0 || pid <= 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  return pid;
}

}  // namespace selfupdatetest
