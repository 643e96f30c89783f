// A copy loop that can be cancelled, checking the context only every 256 KiB so the
// check costs nothing measurable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "quarn/wire/io.h"

namespace ctxcopy {

inline constexpr size_t kDefaultBufferSize = 16 * 1024;
inline constexpr int64_t kCancelCheckEvery = 256 * 1024;

// "cancelled"
const errors::Error& ErrCancelled();

struct CopyResult {
  int64_t written = 0;
  std::optional<errors::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Copies `src` into `dst` until the end of `src`, using `buffer` or a fresh 16 KiB one
// when it is empty.
CopyResult DoBuffer(const ctx::Context& cancel, wire::Writer& dst, wire::Reader& src, std::span<char> buffer = {});

}  // namespace ctxcopy
