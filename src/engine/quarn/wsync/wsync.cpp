/*
 * Hashes blocks and rebuilds new content from old files plus literal data. HashBlock pairs the
 * rolling checksum with MD5, while ApplyPatchFull sends operations one by one through
 * ApplySingleFull, which either writes the literal bytes or hands over to ApplyBlockRange. A
 * Context creates its MD5 state and copy buffer on first use and reuses them between calls, so one
 * Context must not serve two threads at once.
 */
#include "engine/quarn/wsync/wsync.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/strfmt/strfmt.h"

namespace wsync {

// A file of two and a half blocks gives half a block at index 2 and 0 at index 3. Negative
// indices, and those whose offset overflows, also give 0.
int64_t BlockLength(int64_t file_size, int64_t block_index) {
  int64_t start = 0;
  if (block_index < 0 || __builtin_mul_overflow(block_index, kBlockSize, &start) || start >= file_size) return 0;
  return std::min(kBlockSize, file_size - start);
}

// For "abc" (97, 98, 99), a is 294 and ix is 98 + 198 = 296, so b is 3 × 294 − 296 = 586 and the
// result is 586 × 65536 + 294.
uint32_t WeakHash(std::string_view block) {
  // b = Σ (L − i)·x[i] = L·Σ x[i] − Σ i·x[i]. Only the low 16 bits of each half matter, so
  // wrapping 32-bit arithmetic is exact enough.
  const auto* x = reinterpret_cast<const unsigned char*>(block.data());
  const size_t len = block.size();
  uint32_t a = 0, ix = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Validation hashes every block twice (weak and MD5); 16 bytes a step keeps the weak
  // half far below MD5's cost. Per chunk c: Σ (16c + j)·x = 16c·a_c + Σ j·x, and
  // Σ c·a_c = (N − 1)·A − Σ_c A_before(c), which a running sum gives without multiplies.
  const __m128i zero = _mm_setzero_si128();
  const __m128i wlo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i whi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
  __m128i va = zero, vbefore = zero, vw = zero;
  const size_t chunks = len / 16;
  for (size_t c = 0; c < chunks; ++c) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c * 16));
    // Must precede the update of va, so that it adds only the sums of earlier chunks. Chunk sums
    // 1, 2, 3 give 0 + 1 + 3 = 4, and 2 × 6 − 4 = 8 equals 0·1 + 1·2 + 2·3.
    vbefore = _mm_add_epi64(vbefore, va);
    // The absolute difference from zero is the byte itself, so this adds up eight bytes into each
    // 64-bit lane.
    va = _mm_add_epi64(va, _mm_sad_epu8(v, zero));
    // Bytes are widened to 16 bits for the multiply; a product is at most 255 × 15, so the paired
    // sums fit 32 bits easily.
    __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    vw = _mm_add_epi32(vw, _mm_add_epi32(_mm_madd_epi16(lo, wlo), _mm_madd_epi16(hi, whi)));
  }
  if (chunks > 0) {
    alignas(16) uint64_t a64[2], b64[2];
    alignas(16) uint32_t w32[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a64), va);
    _mm_store_si128(reinterpret_cast<__m128i*>(b64), vbefore);
    _mm_store_si128(reinterpret_cast<__m128i*>(w32), vw);
    const uint32_t total = static_cast<uint32_t>(a64[0] + a64[1]);
    const uint32_t before = static_cast<uint32_t>(b64[0] + b64[1]);
    const uint32_t n = static_cast<uint32_t>(chunks);
    a = total;
    ix = 16u * ((n - 1u) * total - before) + (w32[0] + w32[1] + w32[2] + w32[3]);
    // The scalar loop goes on from here with absolute positions. A 40-byte block has two chunks,
    // leaving bytes 32 to 39.
    i = chunks * 16;
  }
#endif
  for (; i < len; ++i) {
    a += x[i];
    ix += static_cast<uint32_t>(i) * x[i];
  }
  uint32_t b = static_cast<uint32_t>(len) * a - ix;
  return ((b & 0xffff) << 16) | (a & 0xffff);
}

struct Context::Hasher {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~Hasher() {
    // Both free functions accept null, so a half-built Hasher is released correctly.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

// Defined here, where Hasher is complete, because the unique_ptr must be able to delete it.
Context::Context() = default;
Context::~Context() = default;

errors::Result<void> Context::StrongHash(std::string_view data, std::span<unsigned char, kStrongHashSize> out) {
  if (!hasher_) {
    auto h = std::make_unique<Hasher>();
    h->md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    h->ctx = EVP_MD_CTX_new();
    if (h->md == nullptr || h->ctx == nullptr) return errors::Fail(errors::New("md5: not available"));
    // Stored only once both parts exist, so a failed setup is tried again on the next call.
    hasher_ = std::move(h);
  }
  unsigned int len = 0;
  // Initialising again discards the previous digest's state, which is what lets one context serve
  // many blocks.
  if (EVP_DigestInit_ex2(hasher_->ctx, hasher_->md, nullptr) != 1 ||
      EVP_DigestUpdate(hasher_->ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(hasher_->ctx, out.data(), &len) != 1 || len != kStrongHashSize) {
    return errors::Fail(errors::New("md5: digest failed"));
  }
  return {};
}

errors::Result<std::pair<uint32_t, std::string>> Context::HashBlock(std::string_view block) {
  unsigned char digest[kStrongHashSize];
  TRY(StrongHash(block, digest));
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::pair<uint32_t, std::string>{WeakHash(block),
                                          std::string(reinterpret_cast<const char*>(digest), kStrongHashSize)};
}

errors::Result<void> Context::ApplySingleFull(io::Writer& writer, pools::Pool& pool, const Operation& op,
                                              bool fail_fast) {
  switch (op.type) {
    case OpType::BlockRange:
      return ApplyBlockRange(writer, pool, op, fail_fast);
    case OpType::Data: {
      if (op.data.empty()) return {};
      TRY(writer.Write(op.data));
      return {};
    }
  }
  return {};
}

// Nothing is rolled back on failure: output of earlier operations has already reached the writer.
errors::Result<void> Context::ApplyPatchFull(io::Writer& writer, pools::Pool& pool, std::span<const Operation> ops,
                                             bool fail_fast) {
  for (const Operation& op : ops) {
    TRY(ApplySingleFull(writer, pool, op, fail_fast));
  }
  return {};
}

// Needs buffer_ to be allocated already. It is cleared on each call because copying leaves file
// bytes in it; 80 KiB goes out as 32, 32 and 16.
errors::Result<void> Context::WriteZeros(io::Writer& writer, int64_t n) {
  std::memset(buffer_.get(), 0, kCopyBufferSize);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, kCopyBufferSize));
    TRY(writer.Write(std::string_view(buffer_.get(), k)));
    n -= static_cast<int64_t>(k);
  }
  return {};
}

errors::Result<void> Context::ApplyBlockRange(io::Writer& writer, pools::Pool& pool, const Operation& op,
                                              bool fail_fast) {
  // Comes before the first path that can reach WriteZeros.
  if (!buffer_) buffer_.reset(new char[kCopyBufferSize]);

  // Indices come from the patch: refuse what no writer produces before doing arithmetic.
  const int64_t size = op.file_index < 0 ? 0 : pool.GetSize(op.file_index);
  const auto extent = op.file_index < 0 ? std::nullopt : pwr::BlockRangeExtent(size, op.block_index, op.block_span);
  if (!extent) {
    // Returned even without fail_fast: zeros stand in for unreadable files, not for malformed
    // operations.
    return errors::Fail(errors::New(strfmt::Sprintf("invalid block range: file %d, block index %d, span %d",
                                                    op.file_index, op.block_index, op.block_span)));
  }
  const int64_t start = extent->offset;
  const int64_t want = extent->length;
  // What the old file can supply at most; zeros standing in for it never exceed this.
  const int64_t expected = std::min<int64_t>(want, std::max<int64_t>(0, size - start));
  // Used only in error texts; multiplying as unsigned avoids signed overflow.
  const int64_t nominal =
      static_cast<int64_t>(static_cast<uint64_t>(op.block_span) * static_cast<uint64_t>(kBlockSize));

  auto rs = pool.GetReadSeeker(op.file_index);
  // A null reader is turned into an error so that it takes the same path as a failed open.
  if (rs && !*rs) rs = errors::Fail(errors::New(strfmt::Sprintf("no reader for old file %d", op.file_index)));
  if (!rs) {
    if (fail_fast) return errors::Fail(rs.error());
    return WriteZeros(writer, expected);
  }
  if (auto pos = (*rs)->Seek(start, io::Whence::Start); !pos) {
    if (fail_fast) return errors::Fail(pos.error());
    return WriteZeros(writer, expected);
  }

  int64_t copied = 0;
  while (copied < want) {
    size_t k = static_cast<size_t>(std::min<int64_t>(want - copied, kCopyBufferSize));
    auto n = (*rs)->Read(std::span<char>(buffer_.get(), k));
    if (!n) {
      // A short old file copies what exists; validation reports the rest.
      if (errors::Is(n.error(), io::ErrEOF())) break;
      if (fail_fast) return errors::Fail(errors::Wrap(strfmt::Sprintf("While copying %d bytes", nominal), n.error()));
      // Only the remainder is filled: with 100 bytes expected and 60 copied, 40 zeros follow.
      return WriteZeros(writer, expected - copied);
    }
    // Write errors end the operation whatever fail_fast says, since zeros could not be written
    // either.
    TRY(writer.Write(std::string_view(buffer_.get(), *n)), strfmt::Sprintf("While copying %d bytes", nominal));
    copied += static_cast<int64_t>(*n);
  }
  return {};
}

}  // namespace wsync
