// A Listen that keeps what it was sent, for tests of progress sequences.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "install/update/update.h"

namespace testsupport {

class RecordingListen final : public update::Listen {
 public:
  // May act on an event (a cancel, say) on the sending task, after it is kept.
  std::function<void(const update::Event&)> onEvent;

  void Event(const update::Event& e) const override {
    {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    }
    if (onEvent) onEvent(e);
  }
  void Notify(const update::Notification& n) const override {
    std::lock_guard lk(mu_);
    notes_.push_back(n);
  }
  std::vector<update::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<update::Notification> Notes() const {
    std::lock_guard lk(mu_);
    return notes_;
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
