// A task runner whose threads are owned and joined. Each task gets a thread at once: an idle
// one when there is one, else a new one, so a task that waits for another task posted later
// never starves it. Threads idle for a while retire; Close joins everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/errors/errors.h"

namespace tasks {

// Post's error once the runner is closed.
const errors::Error& ErrClosed();

class Runner {
 public:
  // The token given to every task is stopped when Close begins; long waits should end on it.
  using Task = std::function<void(std::stop_token)>;

  explicit Runner(std::chrono::milliseconds idleRetire = std::chrono::seconds(30));
  ~Runner() { Close(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts `task` on a thread of the runner; ErrClosed after Close.
  [[nodiscard]] errors::Result<void> Post(Task task);
  [[nodiscard]] errors::Result<void> Post(std::function<void()> task) {
    return Post(Task([t = std::move(task)](std::stop_token) { t(); }));
  }

  // Refuses new tasks, stops the tasks' token, lets every accepted task run to its end and
  // joins all threads. Idempotent; never called from one of the runner's own tasks.
  void Close();

  // Threads alive now, busy or idle.
  size_t Threads() const;

 private:
  struct Worker {
    std::jthread thread;
    bool retired = false;
  };
  void Work(Worker* self);
  std::list<Worker> TakeRetiredLocked();

  const std::chrono::milliseconds idleRetire_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  bool closed_ = false;
};

// The launcher's runner: page commands, page hooks, refreshers and child reaping. The program
// closes it before it exits.
Runner& Default();

}  // namespace tasks
