// Small helpers shared by tests: a scoped environment variable and a log capture.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"

namespace testsupport {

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
