#include "support/env.h"

#include <cstdlib>

namespace testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

LogCapture::LogCapture() : oldLevel_(logging::MinLevel()) {
  logging::SetMinLevel(logging::Level::Debug);
  logging::SetSink([this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  logging::SetSink(nullptr);
  logging::SetMinLevel(oldLevel_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::vector<std::string>& parts) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

}  // namespace testsupport
