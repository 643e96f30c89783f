// A Listen that keeps what it was sent, for tests of progress sequences.
#pragma once

#include <mutex>
#include <vector>

#include "install/update/update.h"

namespace testsupport {

class RecordingListen final : public update::Listen {
 public:
  void Event(const update::Event& e) const override {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  void Notify(const update::Notification& n) const override {
    std::lock_guard lk(mu_);
    notes_.push_back(n);
  }
  std::vector<update::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<double> Progress() const {
    std::vector<double> out;
    for (const auto& e : Events()) out.push_back(e.Progress);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<update::Event> events_;
  mutable std::vector<update::Notification> notes_;
};

}  // namespace testsupport
