// Byte comparison shared by the diffing code (bsdiff's match search, overlay's walk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace io {

// Length of the common prefix of `a` and `b`, both at least `n` bytes long. Compares
// eight bytes at a time; the first difference is found from the XOR of the words.
inline size_t CommonPrefix(const void* a, const void* b, size_t n) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return i + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && p[i] == q[i]) ++i;
  return i;
}

}  // namespace io
