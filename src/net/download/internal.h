// The transfer's pieces, for download.cpp and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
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

// Paces reads to a rate in bytes per second that may change at any time.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  void Set(int64_t bytesPerSecond) { rate_.store(bytesPerSecond > 0 ? bytesPerSecond : 0); }
  int64_t Rate() const { return rate_.load(); }
  // Counts `n` bytes just read and waits until they fit under the rate; false when `c` ended
  // during the wait.
  bool Take(const ctx::Context& c, size_t n);

 private:
  // Lateness the pacing makes up: a sleep that overran or a checkpoint's fsync (which can take
  // a few hundred milliseconds on a busy disk) is caught up at full speed, at most half a
  // second's worth, which keeps any 1 s burst under 1.5 times the rate; an idle pause is not.
  static constexpr auto kSlack = std::chrono::milliseconds(500);
  std::atomic<int64_t> rate_{0};
  std::mutex mu_;
  Clock::time_point due_{};  // when the bytes taken so far may all have been read
};
// The one limiter of every download of the process.
Limiter& SharedLimiter();

// Where a file stands and what it is: the state a kept download records.
struct FileState {
  int64_t received = 0;
  int64_t total = -1;
  std::string validator;
};

// Told where a kept download stands: when its identity is settled (a first answer, a start
// over) and after every kCheckpointStep bytes. A failure ends the transfer.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual errors::Result<void> Checkpoint(const FileState& at) = 0;
};
// How many bytes a kept download writes between checkpoints (each one an fdatasync).
inline constexpr int64_t kCheckpointStep = int64_t{8} << 20;

// GET `url` into the open file `fd`, resuming as `retry` allows. The file is empty, or holds
// `from.received` bytes of the file `from` describes, which the first request continues.
errors::Result<void> DownloadFile(const ctx::Context& c, const http::Client& client, const std::string& url, int fd,
                                  const Progress& reporter, const Retry& retry = {}, const FileState& from = {},
                                  Journal* journal = nullptr);
// The last element of the URL's path, the URL cut at its first "?".
std::string BaseName(const std::string& url);

}  // namespace download::internal
