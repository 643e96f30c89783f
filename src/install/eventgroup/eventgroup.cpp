/*
 * Runs queued tasks in order until one fails, with or without progress events.
 */
#include "install/eventgroup/eventgroup.h"

namespace eventgroup {

errors::Result<void> Group::Exec(const update::Listen& listen, const update::EventInfo& info) const {
  const size_t n = tasks_.size();
  if (n == 0) return {};
  auto send = [&](size_t done) {
    double f = static_cast<double>(done) / static_cast<double>(n);
    // A scale of 0 means the full range. Scale 0.5 and offset 0.25 put 2 of 4 tasks at 0.5.
    if (info.Scale > 0) f *= info.Scale;
    listen.Event(update::Event{.Message = info.Message, .Progress = f + info.Offset});
  };
  send(0);
  for (size_t i = 0; i < n; i++) {
    TRY(tasks_[i]());
    send(i + 1);
  }
  send(n);
  return {};
}

errors::Result<void> Group::ExecNoListen() const {
  for (const auto& t : tasks_) TRY(t());
  return {};
}

}  // namespace eventgroup
