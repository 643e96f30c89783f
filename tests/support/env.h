// Small helpers shared by tests: temporary directories, a scoped environment variable, a file's
// content and digest, and a log capture.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging/log.h"

namespace testsupport {

// A fresh directory "<temp>/<prefix>-XXXXXX", removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  // A forked child (a death test) that exits normally runs static destructors too: only the
  // process that made the directory removes it.
  pid_t owner_;
};

// The data home of the whole test program: sets XDG_DATA_HOME to a fresh TempDir that is removed
// at exit, also after failed tests. The storage paths are fixed on first use, so call it from a
// namespace-scope initialiser; later calls return the same directory. A death test that re-runs
// the program gets its parent's directory instead of a new one, as it exits without cleaning up.
const std::string& DataHome(std::string_view prefix);

// Sets (or, with nullopt, unsets) a variable and restores the earlier state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A file's whole content; empty when it cannot be read.
std::string Slurp(const std::string& path);
// The SHA-256 of `data` as lower-case hex, as download records and manifests give it.
std::string Sha256Hex(std::string_view data);

// Collects every log line at debug level and above while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Lines holding every one of `parts`.
  std::vector<std::string> Matching(const std::vector<std::string>& parts) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logging::Level oldLevel_;
};

}  // namespace testsupport
