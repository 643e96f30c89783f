#include "base/report/report.h"

#include <memory>
#include <mutex>

namespace report {
namespace {

std::mutex mu;
// Shared so that a capture running on another thread keeps the sink it started with.
std::shared_ptr<const Sink> current;

std::shared_ptr<const Sink> Current() {
  std::lock_guard lk(mu);
  return current;
}

}  // namespace

void Connect(Sink sink) {
  auto next = sink.capture ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lk(mu);
  current = std::move(next);
}

void Capture(const errors::Error& err) {
  if (auto s = Current()) s->capture(err);
}

void Flush(std::chrono::milliseconds timeout) {
  if (auto s = Current(); s && s->flush) s->flush(timeout);
}

void FlushAndClose(std::chrono::milliseconds timeout) {
  auto s = Current();
  if (!s) return;
  if (s->flush) s->flush(timeout);
  if (s->close) s->close();
}

}  // namespace report
