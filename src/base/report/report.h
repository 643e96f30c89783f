// Where errors worth a look by the developers go. Packages of every layer report through this
// small face; the program connects it to the error reporter at start-up, so nothing low in the
// tree depends on the reporter or the network beneath it. Unconnected, reports are dropped.
#pragma once

#include <chrono>
#include <functional>

#include "base/errors/errors.h"

namespace report {

struct Sink {
  std::function<void(const errors::Error&)> capture;
  // Waits up to the time given until what was captured has been delivered.
  std::function<void(std::chrono::milliseconds)> flush{};
  // Stops delivery; later captures are dropped.
  std::function<void()> close{};
};

// Replaces the sink; an empty Sink disconnects.
void Connect(Sink sink);

// Hands the error to the sink and returns at once.
void Capture(const errors::Error& err);
void Flush(std::chrono::milliseconds timeout);
// Flushes for at most `timeout`, then closes: what a process does before it ends.
void FlushAndClose(std::chrono::milliseconds timeout);

}  // namespace report
