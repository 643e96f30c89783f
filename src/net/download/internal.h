// The transfer's pieces, for download.cpp and its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "net/download/download.h"
#include "net/http/client.h"

namespace download::internal {

// The size of the transport's receive buffer, reused for the whole file: each piece handed to
// the file and the reporter is at most this long.
inline constexpr size_t kBufferSize = 64 << 10;

// Bytes per second over the last 20 samples, a sample being the bytes of at least 250 ms.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SpeedMeter(Clock::time_point start) : since_(start) {}
  // Counts `n` more bytes received at `now`; returns the current speed (0 before the first
  // sample is complete).
  int64_t Add(size_t n, Clock::time_point now);

 private:
  static constexpr size_t kWindow = 20;
  static constexpr auto kSample = std::chrono::milliseconds(250);
  Clock::time_point since_;
  int64_t pending_ = 0;
  std::deque<int64_t> samples_;
  int64_t sum_ = 0;
};

// GET `url` into the open, empty file `fd`, resuming as `retry` allows.
errors::Result<void> DownloadFile(const ctx::Context& c, const http::Client& client, const std::string& url, int fd,
                                  const Progress& reporter, const Retry& retry = {});
// The last element of the URL's path, the URL cut at its first "?".
std::string BaseName(const std::string& url);

}  // namespace download::internal
