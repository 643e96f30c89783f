// Validation of a directory against a signature: every directory, every link and every
// block of every file, with what is damaged reported as wounds to a wounds consumer.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/wounds/wounds.h"
#include "engine/velm/io/progress.h"

namespace validate {

// Runs of damaged blocks of one file are merged into wounds of up to this size.
inline constexpr int64_t kMaxWoundSize = 4 * 1024 * 1024;
inline constexpr size_t kWoundsRoom = 1024;

struct ValidatorContext {
  // Set by the caller; at most one of wounds_path, heal_path and fail_fast.
  std::string wounds_path;
  // A healer specification ("archive,<path or URL of a zip>").
  std::string heal_path;
  const io::ProgressConsumer* consumer = nullptr;
  bool fail_fast = false;

  // Made by Validate.
  std::shared_ptr<wounds::WoundChannel> wounds;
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
