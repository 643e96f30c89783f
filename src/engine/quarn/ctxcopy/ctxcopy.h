// A copy loop that can be cancelled, checking the context only every 256 KiB so the
// check costs nothing measurable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ctxcopy {

inline constexpr size_t kDefaultBufferSize = 16 * 1024;
inline constexpr int64_t kCancelCheckEvery = 256 * 1024;

struct CopyResult {
  int64_t written = 0;
  std::optional<errors::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Copies `src` into `dst` until the end of `src`, using `buffer` or a fresh 16 KiB one
// when it is empty. A cancelled copy ends with the context's error (ctx::ErrCanceled).
CopyResult DoBuffer(const ctx::Context& cancel, io::Writer& dst, io::Reader& src, std::span<char> buffer = {});

}  // namespace ctxcopy
