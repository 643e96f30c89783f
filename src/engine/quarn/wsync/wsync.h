// Block geometry, block hashes and the application of block-copy and literal-data
// operations against a pool of old files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/velm/pools/pool.h"

namespace wsync {

inline constexpr int64_t kBlockSize = pwr::BlockSize;
inline constexpr size_t kCopyBufferSize = 32 * 1024;
inline constexpr size_t kStrongHashSize = 16;

// Length of block `block_index` of a file: kBlockSize except for a short last block.
// (Block counts and ranges: pwr::BlockCount, pwr::BlockRangeExtent.)
int64_t BlockLength(int64_t file_size, int64_t block_index);

// The rsync rolling checksum of one block: b × 65536 + a with
// a = Σ x[i] mod 65536 and b = Σ (L − i) × x[i] mod 65536.
uint32_t WeakHash(std::string_view block);

enum class OpType { BlockRange = 0, Data = 1 };

// The in-memory form of a BLOCK_RANGE or DATA SyncOp.
struct Operation {
  OpType type = OpType::BlockRange;
  int64_t file_index = 0;
  int64_t block_index = 0;
  int64_t block_span = 0;
  std::string data;
};

struct BlockHash {
  int64_t file_index = 0;
  int64_t block_index = 0;
  uint32_t weak_hash = 0;
  // 0 for a full block, else the length of the short last block.
  int32_t short_size = 0;
  std::string strong_hash;
};

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The weak and strong (MD5) hashes of one block.
  errors::Result<std::pair<uint32_t, std::string>> HashBlock(std::string_view block);
  // The MD5 digest of `data` into `out`.
  errors::Result<void> StrongHash(std::string_view data, std::span<unsigned char, kStrongHashSize> out);

  // Applies one operation, failing at the first problem.
  errors::Result<void> ApplySingle(io::Writer& writer, pools::Pool& pool, const Operation& op) {
    return ApplySingleFull(writer, pool, op, true);
  }
  // Without fail_fast, an old file that cannot be opened or read is replaced by zeros
  // of the length it should have supplied.
  errors::Result<void> ApplySingleFull(io::Writer& writer, pools::Pool& pool, const Operation& op, bool fail_fast);

  // Applies each operation in order, stopping at the first error.
  errors::Result<void> ApplyPatch(io::Writer& writer, pools::Pool& pool, std::span<const Operation> ops) {
    return ApplyPatchFull(writer, pool, ops, true);
  }
  errors::Result<void> ApplyPatchFull(io::Writer& writer, pools::Pool& pool, std::span<const Operation> ops,
                                      bool fail_fast);

 private:
  errors::Result<void> ApplyBlockRange(io::Writer& writer, pools::Pool& pool, const Operation& op, bool fail_fast);
  errors::Result<void> WriteZeros(io::Writer& writer, int64_t n);

  std::unique_ptr<char[]> buffer_;
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
};

}  // namespace wsync
