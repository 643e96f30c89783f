// Clean-up steps run one after the other, with a progress event after each.
#pragma once

#include <functional>
#include <vector>

#include "base/errors/errors.h"
#include "install/update/update.h"

namespace eventgroup {

class Group {
 public:
  using Task = std::function<errors::Result<void>()>;

  void Push(Task task) { tasks_.push_back(std::move(task)); }

  // Runs the tasks in order, stopping at the first failure (returned unchanged). Events: one
  // at the phase's start, one after each task, and one more at the end.
  errors::Result<void> Exec(const update::Listen& listen, const update::EventInfo& info) const;
  errors::Result<void> ExecNoListen() const;

 private:
  std::vector<Task> tasks_;
};

}  // namespace eventgroup
