// Validation of a directory against a signature: every directory, every link and every
// block of every file, with what is damaged reported as wounds to a wounds consumer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/progress.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/wounds/wounds.h"

namespace validate {

// Runs of damaged blocks of one file are merged into wounds of up to this size.
inline constexpr int64_t kMaxWoundSize = 4 * 1024 * 1024;
inline constexpr size_t kWoundsRoom = 1024;

// File indices handed to a running validation as their files are finished, so that a
// tree is checked while it is still being written. Every index of the container must be
// given once before Close; none is checked before it is given.
class FileFeed {
 public:
  void Push(int64_t index);
  void Close();
  // The next index given; nothing once closed and drained, or once `stop` ends.
  std::optional<int64_t> Next(const ctx::Context& stop);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> ready_;
  bool closed_ = false;
};

struct ValidatorContext {
  // Set by the caller; at most one of wounds_path, heal_path and fail_fast.
  std::string wounds_path;
  // A healer specification ("archive,<path or URL of a zip>").
  std::string heal_path;
  const io::ProgressConsumer* consumer = nullptr;
  bool fail_fast = false;
  // Files in the order the feed gives them (see FileFeed); unset, all in container order.
  FileFeed* feed = nullptr;

  // Made by Validate.
  std::shared_ptr<wounds::WoundChannel> wounds;
  // Made by Validate from the settings above, unless the caller sets its own (then with none
  // of them) to receive the wounds itself.
  std::shared_ptr<wounds::WoundsConsumer> wounds_consumer;

  // Checks `directory` against `info`. Each file's wounds reach the consumer in block
  // order: damaged runs merged up to kMaxWoundSize, intact runs as one CLOSED_FILE wound
  // each. When `c` ends, the validation stops within a block or so and returns the
  // context's error (ctx::ErrCanceled once cancelled) unless it failed first. Meant for
  // one call per context.
  errors::Result<void> Validate(const ctx::Context& c, const std::string& directory, const SignatureInfo& info);
};

// Fails when `directory` holds anything the signature does not list, or lacks anything
// it lists (with the usual exclusions of EnsureEqual).
errors::Result<void> AssertNoGhosts(const std::string& directory, const SignatureInfo& info);

// Whether the root cause of `err` is a missing file.
bool IsNotExist(const errors::Error& err);

}  // namespace validate
