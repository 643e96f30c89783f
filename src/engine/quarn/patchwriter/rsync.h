// Rsync-style matching for the patch writer: the 64 KiB block hashes of the old tree,
// indexed by weak hash, and a matcher that rolls the weak hash over every byte offset
// of a new file, confirms candidates with MD5, merges consecutive blocks into
// BLOCK_RANGE spans and writes everything else as DATA.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"
#include "engine/quarn/wsync/wsync.h"

namespace patchwriter {

using Md5 = std::array<uint8_t, wsync::kStrongHashSize>;

struct BlockSig {
  uint32_t weak = 0;
  Md5 strong{};
  bool operator==(const BlockSig&) const = default;
};

// Rolls the weak hash of a window of fixed length one byte forward; equal at every
// offset to wsync::WeakHash of the window.
class RollingHash {
 public:
  explicit RollingHash(uint32_t window) : len_(window) {}
  void Reset(const uint8_t* p) {
    a_ = b_ = 0;
    for (uint32_t i = 0; i < len_; ++i) {
      a_ += p[i];
      b_ += (len_ - i) * p[i];
    }
  }
  // The window loses `out` at its front and gains `in` at its back.
  void Roll(uint8_t out, uint8_t in) {
    a_ += static_cast<uint32_t>(in) - out;
    b_ += a_ - len_ * static_cast<uint32_t>(out);
  }
  uint32_t Weak() const { return ((b_ & 0xffff) << 16) | (a_ & 0xffff); }

 private:
  uint32_t len_;
  uint32_t a_ = 0;
  uint32_t b_ = 0;
};

// Weak and strong hashes of every aligned block of `data` (one hash of no bytes when
// it is empty): the hashes a signature lists.
errors::Result<std::vector<BlockSig>> HashBlocks(wsync::Context& hasher, std::string_view data);

// Hashes `r` block by block until it ends, appending to `out` and, when `keep` is set,
// the bytes to `keep`. Returns the number of bytes read.
errors::Result<int64_t> HashStream(wsync::Context& hasher, io::Reader& r, std::vector<BlockSig>& out,
                                   std::string* keep = nullptr, const ctx::Context* c = nullptr);

// One digest for a whole file from its block hashes, for finding identical files.
Md5 FileDigest(int64_t size, std::span<const BlockSig> blocks);

// The blocks of the old tree by weak hash. Full blocks are found anywhere in a new
// file; short last blocks only where the matcher asks for them by length.
class BlockIndex {
 public:
  struct Block {
    uint32_t weak = 0;
    int32_t size = 0;  // bytes in the block
    int64_t file = 0;
    int64_t block = 0;
    Md5 strong{};
  };

  void Add(const Block& b);
  // Sorts and builds the filter; call once after the last Add.
  void Build();

  // False means no full block has this weak hash; true means maybe.
  bool MaybeFull(uint32_t weak) const {
    const uint32_t h = (weak * 0x9E3779B1u) >> filter_shift_;
    return (filter_[h >> 6] >> (h & 63)) & 1;
  }
  std::span<const Block> Full(uint32_t weak) const;
  std::span<const Block> Short(int32_t size, uint32_t weak) const;
  size_t FullCount() const { return full_.size(); }

 private:
  std::vector<Block> full_;
  std::vector<Block> short_;
  std::vector<uint64_t> filter_{0};
  uint32_t filter_shift_ = 26;
};

// What the matcher knows of the old tree.
struct OldTree {
  std::vector<int64_t> sizes;                 // by old file index
  std::vector<std::vector<BlockSig>> blocks;  // by old file index; empty for empty files
  BlockIndex index;
};

struct RsyncStats {
  int64_t block_ops = 0;
  int64_t data_ops = 0;
  int64_t copied_bytes = 0;
  int64_t literal_bytes = 0;
  // Bytes copied from each old file.
  std::unordered_map<int64_t, int64_t> copied_from;
  // Where the literal bytes lie in the new file (offset, length), when asked for.
  std::vector<std::pair<int64_t, int64_t>> literal_spans;
};

struct MatchOptions {
  // Longest literal per DATA op.
  int64_t max_data_op = 256 * 1024;
  // The old file to prefer among equal blocks (the one at the same path), or -1.
  int64_t preferred = -1;
  // Fill RsyncStats::literal_spans.
  bool record_literals = false;
};

// Writes the RSYNC series of a new file of `size` bytes read from `r`: its operations,
// then the terminator (the SyncHeader is the caller's). Fails when `r` does not hold
// exactly `size` bytes.
errors::Result<RsyncStats> WriteRsyncSeries(const ctx::Context& c, wire::WriteContext& w, io::Reader& r, int64_t size,
                                            const OldTree& old, wsync::Context& hasher, const MatchOptions& opts = {});

// The series of a new file identical to old file `target` of `size` bytes: one
// BLOCK_RANGE over all of its blocks, which the patcher turns into a transposition.
errors::Result<void> WriteFullFileSeries(wire::WriteContext& w, int64_t target, int64_t size);
// The series of an empty new file.
errors::Result<void> WriteEmptySeries(wire::WriteContext& w);

// A reader over bytes the caller keeps alive.
class ViewReader final : public io::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  errors::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

}  // namespace patchwriter
