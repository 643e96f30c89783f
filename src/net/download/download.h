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
#include <vector>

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

// ---- the speed limit

// Caps the bytes per second read by all downloads of the process together; 0 (or less) lifts
// the cap. Downloads under way follow a change within half a second: the reads are paced by
// the download itself, since a limit handed to the transport holds only from the next transfer.
void SetSpeedLimit(int64_t bytesPerSecond);
int64_t SpeedLimit();

// ---- kept downloads
//
// A kept download outlives the call, and the process: its bytes stay in the download directory
// under a name made from its URL, beside a small record (the URL, what it belongs to, the
// validator, the declared length, the checksum and how many bytes are known to be on disk).
// The record is replaced atomically, and only after the bytes it counts are synced; a kill at
// any point leaves a record that names bytes really there. A cancelled or broken download
// (the attempts ran out) keeps what it has; the next call for the same URL continues it with
// Range and If-Range, and a file that changed on the server starts over. A finished download
// stays too (the record says so) until Discard: a process killed after it does not fetch the
// file again. Whatever the record says, the checks at the end still cover the whole file.

struct KeptPart {
  std::string url;
  std::string owner;  // what the download belongs to, as the caller named it
  int64_t received = 0;
  int64_t total = -1;
  bool complete = false;
  std::string path;    // the bytes
  std::string record;  // the record
};

// Downloads `url` as a kept download belonging to `owner` (recorded, for the clean-up at the
// next start) and returns the path of the whole file, which stays until Discard. A kept part
// of the same URL is continued; one that fails the SHA-256 check at the end is deleted and
// fetched once more from the first byte.
errors::Result<std::string> Kept(const ctx::Context& c, const http::Client& client, const std::string& url,
                                 const std::string& sha256, const std::string& owner, const Progress& reporter = {},
                                 const Retry& retry = {});
// Removes the kept download of `url`, finished or not.
void Discard(const std::string& url);
// The kept downloads of the download directory with a readable record.
std::vector<KeptPart> KeptParts();
// Removes everything in the download directory but the kept downloads that `keep` accepts (no
// `keep`: all of them).
void Clean(const std::function<bool(const KeptPart&)>& keep = {});

}  // namespace download
