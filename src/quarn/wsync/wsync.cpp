/*
 * Rebuilds files from patch operations and computes the weak and strong hashes of blocks.
 * ApplyPatchFull runs operations in order through ApplySingleFull, which writes literal data
 * straight out or has ApplyBlockRange copy blocks from an old file in the pool. With fail_fast
 * off, an old file that cannot be opened, sought or read is replaced by zeros, while a writer
 * error ends the call either way. The copy buffer and MD5 state are kept between calls, so two
 * threads must not share a Context.
 */
#include "quarn/wsync/wsync.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "strfmt/strfmt.h"

namespace wsync {

// Rounds up, so a partial last block counts: 150 bytes in blocks of 64 give 213 / 64 = 3.
int64_t NumBlocks(int64_t file_size, int64_t block_size) {
  if (file_size <= 0) return 0;
  return (file_size + block_size - 1) / block_size;
}

// Only the last block can be short: with 150 bytes and blocks of 64, block 2 starts at 128 and has
// 22.
int64_t BlockLength(int64_t file_size, int64_t block_index, int64_t block_size) {
  int64_t start = block_index * block_size;
  if (start >= file_size) return 0;
  return std::min(block_size, file_size - start);
}

uint32_t WeakHash(std::string_view block) {
  // b = Σ (L − i)·x[i] = L·Σ x[i] − Σ i·x[i]; both sums vectorise, and only the low
  // 16 bits of each half matter, so wrapping 32-bit arithmetic is exact enough.
  const auto* x = reinterpret_cast<const unsigned char*>(block.data());
  const uint32_t len = static_cast<uint32_t>(block.size());
  uint32_t a = 0, ix = 0;
  for (uint32_t i = 0; i < len; ++i) {
    a += x[i];
    ix += i * x[i];
  }
  // For bytes 1, 2, 3: a = 6, ix = 0 + 2 + 6 = 8 and b = 3 * 6 - 8 = 10, giving 0x000a0006.
  uint32_t b = len * a - ix;
  return ((b & 0xffff) << 16) | (a & 0xffff);
}

struct Context::Hasher {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~Hasher() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

// The fallback also keeps the modulo in ApplyBlockRange from dividing by zero.
Context::Context(int64_t block_size) : block_size_(block_size > 0 ? block_size : kBlockSize) {}
Context::~Context() = default;

errors::Result<void> Context::StrongHash(std::string_view data, std::span<unsigned char, kStrongHashSize> out) {
  if (!hasher_) {
    auto h = std::make_unique<Hasher>();
    h->md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    h->ctx = EVP_MD_CTX_new();
    if (h->md == nullptr || h->ctx == nullptr) return errors::Fail(errors::New("md5: not available"));
    // Stored only once both parts exist, so a failed set-up leaves hasher_ null and the next call
    // tries again.
    hasher_ = std::move(h);
  }
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(hasher_->ctx, hasher_->md, nullptr) != 1 ||
      EVP_DigestUpdate(hasher_->ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(hasher_->ctx, out.data(), &len) != 1 || len != kStrongHashSize) {
    return errors::Fail(errors::New("md5: digest failed"));
  }
  return {};
}

errors::Result<std::pair<uint32_t, std::string>> Context::HashBlock(std::string_view block) {
  unsigned char digest[kStrongHashSize];
  if (auto ok = StrongHash(block, digest); !ok) return errors::Fail(ok.error());
  return std::pair<uint32_t, std::string>{WeakHash(block),
                                          std::string(reinterpret_cast<const char*>(digest), kStrongHashSize)};
}

errors::Result<void> Context::ApplySingleFull(wire::Writer& writer, velm::Pool& pool, const Operation& op,
                                              bool fail_fast) {
  switch (op.Type) {
    case OpType::BlockRange:
      return ApplyBlockRange(writer, pool, op, fail_fast);
    case OpType::Data: {
      if (op.Data.empty()) return {};
      auto w = writer.Write(op.Data);
      if (!w) return errors::Fail(w.error());
      return {};
    }
  }
  return {};
}

errors::Result<void> Context::ApplyPatchFull(wire::Writer& writer, velm::Pool& pool, std::span<const Operation> ops,
                                             bool fail_fast) {
  for (const Operation& op : ops) {
    if (auto ok = ApplySingleFull(writer, pool, op, fail_fast); !ok) return ok;
  }
  return {};
}

errors::Result<void> Context::WriteZeros(wire::Writer& writer, int64_t n) {
  // ApplyBlockRange shares this buffer and must have allocated it; clearing removes old file bytes
  // from an earlier copy.
  std::memset(buffer_.get(), 0, kCopyBufferSize);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, kCopyBufferSize));
    auto w = writer.Write(std::string_view(buffer_.get(), k));
    if (!w) return errors::Fail(w.error());
    n -= static_cast<int64_t>(k);
  }
  return {};
}

errors::Result<void> Context::ApplyBlockRange(wire::Writer& writer, velm::Pool& pool, const Operation& op,
                                              bool fail_fast) {
  if (!buffer_) buffer_.reset(new char[kCopyBufferSize]);
  const int64_t bs = block_size_;

  // Indices come from the patch: refuse what no writer produces before doing arithmetic.
  int64_t start = 0;
  if (op.FileIndex < 0 || op.BlockIndex < 0 || op.BlockSpan < 1 || __builtin_mul_overflow(op.BlockIndex, bs, &start)) {
    return errors::Fail(errors::New(strfmt::Sprintf("invalid block range: file %d, block index %d, span %d",
                                                    op.FileIndex, op.BlockIndex, op.BlockSpan)));
  }
  const int64_t size = pool.GetSize(op.FileIndex);
  // 128 bits, because a huge index or span would overflow int64_t here.
  const __int128 end = static_cast<__int128>(bs) * (static_cast<__int128>(op.BlockIndex) + op.BlockSpan);
  // A range running past the end finishes with the file's partial block: size 150, blocks of 64,
  // index 1 and span 2 give end 192, last 22 and want 22 + 64 = 86.
  const int64_t last = size < end ? size % bs : bs;
  const __int128 want128 = static_cast<__int128>(last) + static_cast<__int128>(bs) * (op.BlockSpan - 1);
  const int64_t want = want128 > INT64_MAX ? INT64_MAX : static_cast<int64_t>(want128);
  // What the old file can supply at most; zeros standing in for it never exceed this.
  const int64_t expected = std::min<int64_t>(want, std::max<int64_t>(0, size - start));
  // Used in error messages only; unsigned multiplication wraps where signed overflow would be
  // undefined.
  const int64_t nominal = static_cast<int64_t>(static_cast<uint64_t>(op.BlockSpan) * static_cast<uint64_t>(bs));

  auto rs = pool.GetReadSeeker(op.FileIndex);
  // A null reader becomes an error, so it takes the same fail or zero-fill path.
  if (rs && !*rs) rs = errors::Fail(errors::New(strfmt::Sprintf("no reader for old file %d", op.FileIndex)));
  if (!rs) {
    if (fail_fast) return errors::Fail(rs.error());
    return WriteZeros(writer, expected);
  }
  if (auto pos = (*rs)->Seek(start, velm::Whence::Start); !pos) {
    if (fail_fast) return errors::Fail(pos.error());
    return WriteZeros(writer, expected);
  }

  int64_t copied = 0;
  while (copied < want) {
    size_t k = static_cast<size_t>(std::min<int64_t>(want - copied, kCopyBufferSize));
    auto n = (*rs)->Read(std::span<char>(buffer_.get(), k));
    if (!n) {
      // A short old file copies what exists; validation reports the rest.
      if (errors::Is(n.error(), wire::ErrEOF())) break;
      if (fail_fast) return errors::Fail(errors::Wrap(strfmt::Sprintf("While copying %d bytes", nominal), n.error()));
      // Bytes already copied stay in the output, so zeros cover only the remainder.
      return WriteZeros(writer, expected - copied);
    }
    auto w = writer.Write(std::string_view(buffer_.get(), *n));
    if (!w) return errors::Fail(errors::Wrap(strfmt::Sprintf("While copying %d bytes", nominal), w.error()));
    copied += static_cast<int64_t>(*n);
  }
  return {};
}

}  // namespace wsync
