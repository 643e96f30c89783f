// The suffix-array matcher of bsdiff, apart from how its controls are written.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/errors/errors.h"

namespace bsdiff::internal {

// One bsdiff step: add `add_len` bytes of new[new_pos..] to old[old_pos..] (the delta
// is new − old byte by byte), then copy `copy_len` literal bytes of new starting at
// new_pos + add_len, then move the old position by `seek`.
struct Step {
  int64_t new_pos = 0;
  int64_t old_pos = 0;
  int64_t add_len = 0;
  int64_t copy_len = 0;
  int64_t seek = 0;
};

// Runs the matcher over `old_data` and `new_data`, calling `step` for every step in
// order. `sa` must hold the suffix array of old_data (old_data.size() entries).
errors::Result<void> Match(std::string_view old_data, const int32_t* sa, std::string_view new_data,
                           const std::function<errors::Result<void>(const Step&)>& step);

}  // namespace bsdiff::internal
