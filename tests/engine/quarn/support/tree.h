// Directory trees for the patch engine's tests: described in memory, written to disk,
// and read back (without following links) to compare.
#pragma once

#include <map>
#include <set>
#include <string>

namespace patchtest {

struct Tree {
  std::map<std::string, std::string> files = {};  // path -> content
  std::set<std::string> dirs = {};                // listed explicitly; parents of files are implied
  std::map<std::string, std::string> links = {};  // path -> link text

  bool operator==(const Tree&) const = default;
};

// Writes `t` under `dir` (created if missing).
void WriteTree(const std::string& dir, const Tree& t);
// Everything under `dir`: every directory, file content and link text.
Tree ReadTree(const std::string& dir);
// A readable listing of the differences, empty when equal.
std::string DiffTrees(const Tree& want, const Tree& got);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint64_t seed);

std::string ReadFileOrEmpty(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace patchtest
