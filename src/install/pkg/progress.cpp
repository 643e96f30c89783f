#include "base/logging/log.h"
#include "base/throttle/every.h"
#include "install/pkg/pkg.h"

namespace pkg {

io::ProgressConsumer NewStateConsumer(std::function<void(double)> progress) {
  io::ProgressConsumer c;
  // Shared by the copies the engine may make of the consumer.
  auto last = std::make_shared<double>(0);
  c.on_progress = [progress = std::move(progress), last](double f) {
    if (throttle::ProgressGate(last.get(), f) && progress) progress(f);
  };
  c.on_message = [](std::string_view level, std::string_view text) {
    logging::Debug("patcher message", {{"level", level}, {"text", text}});
  };
  return c;
}

}  // namespace pkg
