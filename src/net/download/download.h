// Downloads into the launcher's download directory. A file appears under its final name only
// once it is complete: the body goes to a temporary name, which is renamed after the length
// and (when one is given) the SHA-256 checksum match. Any failure or cancellation removes the
// partial file. Downloads ask for the file's own bytes (Accept-Encoding: identity) and refuse
// a body in any content coding.
//
// Within one download a broken transfer (reset or closed connection, a stall, a time-out, a
// 5xx answer, a body shorter than declared) is resumed: the bytes on disk stay and the rest is
// asked for with Range and If-Range (the first answer's strong ETag, else its Last-Modified). A
// 206 for the right range continues the file; a 200 starts it over; a 416 or a changed length
// starts it over once. A few attempts in a row at most, with growing waits between them (a
// transfer that got further starts the count afresh); a 404 and
// other answers that another try would not change are final. The checks at the end cover the
// whole file, however many transfers made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "net/http/client.h"

namespace download {

// "file not found": the server answered 404.
const errors::Error& ErrFileNotFound();

// Called after every piece with (bytes so far, Content-Length or -1, bytes per second).
using Progress = std::function<void(int64_t received, int64_t total, int64_t bps)>;

// A transfer broke and the download waits `wait` before attempt `attempt` of `attempts` (counted
// since the last transfer that brought new bytes).
struct RetryInfo {
  int attempt = 0;
  int attempts = 0;
  std::chrono::milliseconds wait{0};
  int64_t received = 0;  // bytes kept on disk
  int64_t total = -1;    // the declared length, -1 when unknown
  errors::Error cause;
};

struct Retry {
  // Transfers in a row that bring no new byte, the first included; one that moved the file on
  // starts the count afresh.
  int attempts = 5;
  // Transfers in all, however far each got.
  int maxAttempts = 20;
  // The wait before the second attempt, doubled before each later one, each within ±25 %.
  std::chrono::milliseconds firstWait{1000};
  // Told before each wait; may be empty.
  std::function<void(const RetryInfo&)> onRetry = {};
};

// Downloads `url` into a new file of the download directory and returns its path. `sha256`
// (lower-case hex) may be empty for no check; `reporter` may be empty. A cancelled `c` gives
// ctx::ErrCanceled, also while it waits to retry.
errors::Result<std::string> Temp(const ctx::Context& c, const http::Client& client, const std::string& url,
                                 const std::string& sha256, const Progress& reporter = {}, const Retry& retry = {});

}  // namespace download
