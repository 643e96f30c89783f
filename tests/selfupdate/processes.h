// What the self-update tests between real launcher processes share: reading files, counting log
// lines, and finding the processes this test process is the parent (or subreaper) of.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace selfupdatetest
