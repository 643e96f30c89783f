#include "base/tasks/tasks.h"

#include <utility>

namespace tasks {

const errors::Error& ErrClosed() {
  static const errors::Error e = errors::New("task runner closed");
  return e;
}

Runner::Runner(std::chrono::milliseconds idleRetire) : idleRetire_(idleRetire) {}

errors::Result<void> Runner::Post(Task task) {
  std::list<Worker> retired;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Fail(ErrClosed());
    queue_.push_back(std::move(task));
    retired = TakeRetiredLocked();
    // Every queued task needs a waiting thread of its own; a busy thread may be blocked on
    // the very task queued now.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
    } else {
      Worker& w = workers_.emplace_back();
      w.thread = std::jthread([this, self = &w] { Work(self); });
    }
  }
  return {};  // retired threads are joined here, outside the lock
}

void Runner::Work(Worker* self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task(stop_.get_token());
      task = nullptr;  // whatever the task held goes before the lock is taken again
      lk.lock();
      continue;
    }
    if (closed_) return;
    idle_++;
    bool woken = cv_.wait_for(lk, idleRetire_, [&] { return !queue_.empty() || closed_; });
    idle_--;
    if (!woken) {
      // Joined by the next Post or by Close; nothing here touches the runner after this.
      self->retired = true;
      return;
    }
  }
}

std::list<Runner::Worker> Runner::TakeRetiredLocked() {
  std::list<Worker> out;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->retired) out.splice(out.end(), workers_, it);
    it = next;
  }
  return out;
}

void Runner::Close() {
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.splice(all.end(), workers_);
  }
  stop_.request_stop();
  cv_.notify_all();
  all.clear();  // joins every thread; each finishes the queue first
}

size_t Runner::Threads() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& w : workers_) n += w.retired ? 0 : 1;
  return n;
}

Runner& Default() {
  static Runner runner;
  return runner;
}

}  // namespace tasks
