/*
 * Indexes the hashed blocks of the old tree and turns a new file into copy and literal operations
 * against them. HashStream yields the hashes, BlockIndex sorts them and builds a filter, and
 * WriteRsyncSeries hands a reader to a Matcher. Its Run slides a window over the file: matched
 * blocks gather in a pending span, while unmatched bytes wait in the buffer from lit_ on.
 * Operations must come out in file order, so a pending span is written before the literal that
 * follows it. BlockIndex::Build has to run before matching, because the lookups rely on sorted
 * blocks.
 */
#include "engine/quarn/patchwriter/rsync.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/strfmt/strfmt.h"

namespace patchwriter {
namespace {

constexpr int64_t B = wsync::kBlockSize;
// Equal blocks looked at before taking the best so far: a tree full of identical
// blocks (zeros) must not make every match scan all of them.
constexpr size_t kMaxCandidates = 64;
// Free space that Fill is sure to find: it keeps less than max_data_ + B bytes, so a read never
// gets an empty buffer.
constexpr size_t kReadChunk = 1 << 20;

errors::Result<Md5> Strong(wsync::Context& hasher, std::string_view data) {
  Md5 out;
  if (auto ok = hasher.StrongHash(data, std::span<unsigned char, wsync::kStrongHashSize>(out.data(), out.size()));
      !ok) {
    return errors::Fail(ok.error());
  }
  return out;
}

bool WeakLess(const BlockIndex::Block& x, const BlockIndex::Block& y) { return x.weak < y.weak; }
// Size comes first so that Short can find one exact length and hash with a single equal_range.
bool ShortLess(const BlockIndex::Block& x, const BlockIndex::Block& y) {
  return x.size != y.size ? x.size < y.size : x.weak < y.weak;
}

// Reads until `buf` is full or the reader ends; returns the count and whether it ended.
errors::Result<std::pair<size_t, bool>> ReadSome(io::Reader& r, char* buf, size_t n) {
  size_t got = 0;
  // Short reads are joined here. Reaching the end is no failure: the bytes read before it are
  // returned along with true.
  while (got < n) {
    auto k = r.Read(std::span<char>(buf + got, n - got));
    if (!k) {
      if (errors::Is(k.error(), io::ErrEOF())) return std::pair<size_t, bool>{got, true};
      return errors::Fail(k.error());
    }
    got += *k;
  }
  return std::pair<size_t, bool>{got, false};
}

// Positions are offsets in the new file, with base_ <= lit_ <= p <= end_. Bytes before lit_ are
// written or belong to the pending span, which ends exactly at lit_. One Matcher serves one file,
// since Run neither resets the positions nor keeps stats_.
class Matcher {
 public:
  Matcher(const ctx::Context& c, wire::WriteContext& w, const OldTree& old, wsync::Context& hasher,
          const MatchOptions& opts)
      : c_(c),
        w_(w),
        old_(old),
        hasher_(hasher),
        max_data_(std::max<int64_t>(opts.max_data_op, 1)),
        preferred_(opts.preferred),
        record_literals_(opts.record_literals) {}

  errors::Result<RsyncStats> Run(io::Reader& r, int64_t size) {
    r_ = &r;
    buf_.resize(static_cast<size_t>(max_data_ + B) + kReadChunk);
    int64_t p = 0;
    RollingHash roll(static_cast<uint32_t>(B));
    bool rolling = false;
    const BlockIndex& index = old_.index;
    const bool any_full = index.FullCount() > 0;

    for (;;) {
      // A match needs a whole window. Once the reader has ended, the rest is left to Tail.
      if (end_ - p < B) {
        if (!eof_) {
          TRY(Fill());
          continue;
        }
        break;
      }
      if (!any_full) {
        // Nothing to find: everything up to the last window is literal.
        p = end_ - B + 1;
        // Less than a window now follows p, so the next pass refills or ends. Only whole chunks
        // are written; the remainder waits in the buffer.
        TRY(FlushLiteral(p, false));
        continue;
      }
      if (p - lit_ >= max_data_) {
        TRY(FlushLiteral(p, false));
      }
      // Biased so that d[p] is the byte at file position p. It is taken anew on each pass because
      // Fill moves the data and changes base_.
      const auto* d = reinterpret_cast<const uint8_t*>(buf_.data()) - base_;
      // Refills and literal flushes leave p where it is, so the hash stays valid across them. Only
      // a match jumps ahead and needs a fresh Reset.
      if (!rolling) {
        roll.Reset(d + p);
        rolling = true;
      }
      // The last position with a whole window buffered, or the one where the literal reaches
      // max_data_, whichever comes first. Rolling only below it keeps d[p + B] within the buffered
      // bytes.
      const int64_t stop = std::min(end_ - B, lit_ + max_data_);
      const BlockIndex::Block* found = nullptr;
      for (;;) {
        const uint32_t weak = roll.Weak();
        if (index.MaybeFull(weak)) {
          auto m = TRY(TryMatch(d + p, weak));
          if (m) {
            found = m;
            break;
          }
        }
        if (p >= stop) break;
        roll.Roll(d[p], d[p + B]);
        ++p;
      }
      if (found) {
        // With no literal pending this writes nothing, which leaves the span open for AddBlock to
        // extend.
        TRY(FlushLiteral(p));
        TRY(AddBlock(*found));
        p += B;
        lit_ = p;
        rolling = false;
        continue;
      }
      if (p - lit_ >= max_data_) continue;  // flushed at the top of the loop
      if (!eof_) {
        TRY(Fill());
        continue;
      }
      break;
    }

    // Operations may already have been written by now, so a failure here leaves an incomplete
    // series in w_.
    if (total_ != size) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("expected %d bytes, read %d (file changed while diffing?)", size, total_)));
    }
    // Tail may add a last block to the span, so FlushSpan comes after it, and only then do the
    // counts show whether anything was written.
    TRY(Tail());
    TRY(FlushSpan());
    if (stats_.block_ops == 0 && stats_.data_ops == 0) {
      // An empty file still needs one operation before its terminator.
      TRY(WriteData({}));
    }
    pwr::SyncOp done;
    done.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
    TRY(w_.WriteMessage(done));
    return std::move(stats_);
  }

 private:
  const uint8_t* At(int64_t pos) const { return reinterpret_cast<const uint8_t*>(buf_.data()) + (pos - base_); }

  // Slides the bytes from lit_ on to the front of the buffer, then reads until it is full or the
  // reader ends. With the default literal limit the buffer holds 1,376,256 bytes: if it is full
  // and lit_ is 1,100,000 past base_, 276,256 bytes are kept and up to 1,100,000 are read.
  // Cancellation is noticed only here, once per refill.
  errors::Result<void> Fill() {
    if (c_.Done()) return errors::Fail(c_.Err().value_or(ctx::ErrCanceled()));
    // Keep the pending literal; everything before it has been written.
    const int64_t keep_from = lit_;
    if (keep_from > base_) {
      const size_t drop = static_cast<size_t>(keep_from - base_);
      std::memmove(buf_.data(), buf_.data() + drop, static_cast<size_t>(end_ - keep_from));
      base_ = keep_from;
    }
    const size_t used = static_cast<size_t>(end_ - base_);
    auto got = TRY(ReadSome(*r_, buf_.data() + used, buf_.size() - used));
    end_ += static_cast<int64_t>(got.first);
    total_ += static_cast<int64_t>(got.first);
    if (got.second) eof_ = true;
    return {};
  }

  errors::Result<const BlockIndex::Block*> TryMatch(const uint8_t* window, uint32_t weak) {
    auto cands = old_.index.Full(weak);
    if (cands.empty()) return nullptr;
    // The filter lets some misses through, so the costly strong hash waits until the index really
    // has candidates.
    auto strong = TRY(Strong(hasher_, std::string_view(reinterpret_cast<const char*>(window), B)));

    // The block right after the current span keeps the span growing.
    if (span_len_ > 0) {
      const int64_t nb = span_block_ + span_len_;
      const auto& blocks = old_.blocks[static_cast<size_t>(span_file_)];
      // The size test keeps out a short last block, which cannot equal a full window. In an old
      // file of 150,000 bytes blocks 0 and 1 pass, but block 2 would need 196,608 bytes.
      if (nb < static_cast<int64_t>(blocks.size()) && (nb + 1) * B <= old_.sizes[static_cast<size_t>(span_file_)] &&
          blocks[static_cast<size_t>(nb)].weak == weak && blocks[static_cast<size_t>(nb)].strong == strong) {
        // The result points into this member and is overwritten by a later call, so Run uses it up
        // in AddBlock first.
        next_ = {weak, static_cast<int32_t>(B), span_file_, nb, strong};
        return &next_;
      }
    }
    const BlockIndex::Block* best = nullptr;
    int best_score = -1;
    size_t seen = 0;
    for (const auto& cand : cands) {
      if (cand.strong != strong) continue;
      // Staying with the file last copied from makes longer spans likelier; the preferred file
      // comes second. On a tie the candidate added to the index first wins.
      int score = cand.file == last_file_ ? 2 : cand.file == preferred_ ? 1 : 0;
      if (score > best_score) {
        best = &cand;
        best_score = score;
      }
      // Only candidates with an equal strong hash count towards the limit. A score of 2 cannot be
      // beaten, so the search ends there.
      if (++seen >= kMaxCandidates || best_score == 2) break;
    }
    return best;
  }

  errors::Result<void> AddBlock(const BlockIndex::Block& b) {
    if (span_len_ > 0 && b.file == span_file_ && b.block == span_block_ + span_len_) {
      ++span_len_;
      span_bytes_ += b.size;
      return {};
    }
    TRY(FlushSpan());
    span_file_ = b.file;
    span_block_ = b.block;
    span_len_ = 1;
    span_bytes_ = b.size;
    // Outlives the span, so later matches and Tail still favour this file after a literal has
    // broken the run.
    last_file_ = b.file;
    return {};
  }

  // Blocks 3, 4 and 5 of one old file become a single operation with blockIndex 3 and blockSpan 3.
  // Clearing span_len_ marks the span as empty; the other fields then no longer matter.
  errors::Result<void> FlushSpan() {
    if (span_len_ == 0) return {};
    pwr::SyncOp op;
    op.type = pwr::SyncOp::Type::BLOCK_RANGE;
    op.fileIndex = span_file_;
    op.blockIndex = span_block_;
    op.blockSpan = span_len_;
    TRY(w_.WriteMessage(op));
    ++stats_.block_ops;
    stats_.copied_bytes += span_bytes_;
    stats_.copied_from[span_file_] += span_bytes_;
    span_len_ = 0;
    span_bytes_ = 0;
    return {};
  }

  errors::Result<void> WriteData(std::string_view data) {
    op_.Reset();
    op_.type = pwr::SyncOp::Type::DATA;
    op_.data.assign(data);
    TRY(w_.WriteMessage(op_));
    ++stats_.data_ops;
    stats_.literal_bytes += static_cast<int64_t>(data.size());
    return {};
  }

  // Writes [lit_, upto) as DATA, after the pending span; unless `all`, only whole
  // chunks, so that a long literal is cut into equal pieces.
  errors::Result<void> FlushLiteral(int64_t upto, bool all = true) {
    // With a limit of 262,144 and 600,000 bytes pending, this rounds down to 524,288: two full
    // operations go out and 75,712 bytes stay pending.
    if (!all) upto = lit_ + (upto - lit_) / max_data_ * max_data_;
    if (upto <= lit_) return {};
    TRY(FlushSpan());
    if (record_literals_) {
      auto& spans = stats_.literal_spans;
      // A long literal is flushed over several calls; stretches that touch are joined, so each
      // unbroken literal is listed once.
      if (!spans.empty() && spans.back().first + spans.back().second == lit_) {
        spans.back().second += upto - lit_;
      } else {
        spans.emplace_back(lit_, upto - lit_);
      }
    }
    while (lit_ < upto) {
      const int64_t n = std::min(upto - lit_, max_data_);
      if (auto ok = WriteData(std::string_view(reinterpret_cast<const char*>(At(lit_)), static_cast<size_t>(n))); !ok) {
        return ok;
      }
      lit_ += n;
    }
    return {};
  }

  // Looks for a short last block of the old tree at `pos` spanning to the end.
  errors::Result<const BlockIndex::Block*> ShortAt(int64_t pos) {
    const int64_t n = end_ - pos;
    if (n <= 0 || n >= B) return nullptr;
    std::string_view data(reinterpret_cast<const char*>(At(pos)), static_cast<size_t>(n));
    const uint32_t weak = wsync::WeakHash(data);
    auto cands = old_.index.Short(static_cast<int32_t>(n), weak);
    if (cands.empty()) return nullptr;
    auto strong = TRY(Strong(hasher_, data));
    const BlockIndex::Block* best = nullptr;
    int best_score = -1;
    for (const auto& cand : cands) {
      if (cand.strong != strong) continue;
      // A block that continues the span needs no operation of its own, so it outranks the others.
      int score = (span_len_ > 0 && cand.file == span_file_ && cand.block == span_block_ + span_len_) ? 3
                  : cand.file == last_file_                                                           ? 2
                  : cand.file == preferred_                                                           ? 1
                                                                                                      : 0;
      if (score > best_score) {
        best = &cand;
        best_score = score;
      }
    }
    return best;
  }

  // The end of the file: the old files' short last blocks can only be matched here.
  errors::Result<void> Tail() {
    const int64_t n = end_ - lit_;
    if (n <= 0) return {};
    // What is left may be exactly a short last block, typically the one after the span.
    if (n < B) {
      auto m = TRY(ShortAt(lit_));
      if (m) {
        if (auto ok = AddBlock(*m); !ok) return ok;
        lit_ = end_;
        return {};
      }
    }
    // Or end with the short last block of the old file we copy from, after some literal.
    for (int64_t f : {last_file_, preferred_}) {
      if (f < 0) continue;
      // An old file of 150,000 bytes ends in a block of 18,928. With 20,000 bytes left, the first
      // 1,072 become a literal and the rest is compared with such blocks.
      const int64_t s = old_.sizes[static_cast<size_t>(f)] % B;
      // A remainder of 0 means there is no short block. One as long as all that is left was
      // already tried above.
      if (s == 0 || s >= n) continue;
      auto m = TRY(ShortAt(end_ - s));
      if (m) {
        if (auto ok = FlushLiteral(end_ - s); !ok) return ok;
        if (auto ok = AddBlock(*m); !ok) return ok;
        lit_ = end_;
        return {};
      }
    }
    return FlushLiteral(end_);
  }

  const ctx::Context& c_;
  wire::WriteContext& w_;
  const OldTree& old_;
  wsync::Context& hasher_;
  const int64_t max_data_;
  const int64_t preferred_;
  const bool record_literals_;

  io::Reader* r_ = nullptr;
  std::string buf_;
  int64_t base_ = 0;  // file position of buf_[0]
  int64_t end_ = 0;   // file position just past the buffered bytes
  int64_t total_ = 0;
  bool eof_ = false;
  int64_t lit_ = 0;  // start of the pending literal

  int64_t span_file_ = -1;
  int64_t span_block_ = 0;
  int64_t span_len_ = 0;
  int64_t span_bytes_ = 0;
  int64_t last_file_ = -1;
  BlockIndex::Block next_;

  pwr::SyncOp op_;
  RsyncStats stats_;
};

}  // namespace

errors::Result<size_t> ViewReader::Read(std::span<char> buf) {
  if (data_.empty()) return errors::Fail(io::ErrEOF());
  const size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

errors::Result<std::vector<BlockSig>> HashBlocks(wsync::Context& hasher, std::string_view data) {
  std::vector<BlockSig> out;
  ViewReader r(data);
  TRY(HashStream(hasher, r, out));
  return out;
}

errors::Result<int64_t> HashStream(wsync::Context& hasher, io::Reader& r, std::vector<BlockSig>& out, std::string* keep,
                                   const ctx::Context* c) {
  std::string block(static_cast<size_t>(B), '\0');
  int64_t total = 0;
  for (int64_t k = 0;; ++k) {
    if (c && c->Done()) return errors::Fail(c->Err().value_or(ctx::ErrCanceled()));
    auto got = TRY(ReadSome(r, block.data(), block.size()));
    const size_t n = got.first;
    // Empty input still yields one hash of no bytes. Input of exactly two blocks ends here on the
    // third read, without an extra entry.
    if (n == 0 && k > 0) break;
    std::string_view data(block.data(), n);
    BlockSig sig;
    sig.weak = wsync::WeakHash(data);
    auto strong = Strong(hasher, data);
    if (!strong) return errors::Fail(strong.error());
    sig.strong = *strong;
    out.push_back(sig);
    if (keep) keep->append(data);
    total += static_cast<int64_t>(n);
    if (got.second) break;
  }
  return total;
}

Md5 FileDigest(int64_t size, std::span<const BlockSig> blocks) {
  // Not a cryptographic construction: a key for a hash map, confirmed block by block.
  uint64_t h1 = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(size);
  uint64_t h2 = 0xC2B2AE3D27D4EB4Full + static_cast<uint64_t>(blocks.size());
  for (const auto& b : blocks) {
    uint64_t x, y;
    std::memcpy(&x, b.strong.data(), 8);
    std::memcpy(&y, b.strong.data() + 8, 8);
    // Rotating and multiplying at each step makes the order of the blocks matter, not just their
    // contents.
    h1 = std::rotl(h1 ^ x, 27) * 0x9E3779B97F4A7C15ull + b.weak;
    h2 = std::rotl(h2 ^ y, 31) * 0xC2B2AE3D27D4EB4Full + h1;
  }
  Md5 out;
  std::memcpy(out.data(), &h1, 8);
  std::memcpy(out.data() + 8, &h2, 8);
  return out;
}

// Full and short blocks are kept apart because they are searched by different keys; blocks of size
// 0 are dropped.
void BlockIndex::Add(const Block& b) {
  if (b.size == static_cast<int32_t>(B)) {
    full_.push_back(b);
  } else if (b.size > 0) {
    short_.push_back(b);
  }
}

void BlockIndex::Build() {
  // The stable sort keeps equal hashes in the order they were added, which settles ties between
  // equally good matches.
  std::stable_sort(full_.begin(), full_.end(), WeakLess);
  std::stable_sort(short_.begin(), short_.end(), ShortLess);
  // About 32 filter bits per block keeps false hits rare without leaving the cache.
  uint64_t bits = std::bit_ceil(std::max<uint64_t>(full_.size() * 32, 1 << 16));
  // 10,000 full blocks ask for 320,000 bits, rounded up to 524,288, which gives a shift of 13. The
  // cap of 2^27 bits holds the filter to 16 MiB.
  bits = std::min<uint64_t>(bits, uint64_t{1} << 27);
  const int log = std::countr_zero(bits);
  filter_shift_ = static_cast<uint32_t>(32 - log);
  filter_.assign(bits / 64, 0);
  for (const auto& b : full_) {
    // Must stay the same computation as in MaybeFull, or blocks that are present would be missed.
    const uint32_t h = (b.weak * 0x9E3779B1u) >> filter_shift_;
    filter_[h >> 6] |= uint64_t{1} << (h & 63);
  }
}

// The span points into full_, so a later Add or Build invalidates it, along with block pointers
// taken from it.
std::span<const BlockIndex::Block> BlockIndex::Full(uint32_t weak) const {
  Block key;
  key.weak = weak;
  auto [lo, hi] = std::equal_range(full_.begin(), full_.end(), key, WeakLess);
  return {lo, hi};
}

std::span<const BlockIndex::Block> BlockIndex::Short(int32_t size, uint32_t weak) const {
  Block key;
  key.weak = weak;
  key.size = size;
  auto [lo, hi] = std::equal_range(short_.begin(), short_.end(), key, ShortLess);
  return {lo, hi};
}

errors::Result<RsyncStats> WriteRsyncSeries(const ctx::Context& c, wire::WriteContext& w, io::Reader& r, int64_t size,
                                            const OldTree& old, wsync::Context& hasher, const MatchOptions& opts) {
  Matcher m(c, w, old, hasher, opts);
  return m.Run(r, size);
}

// Nothing here compares contents: the caller must already know that the new file equals old file
// `target`.
errors::Result<void> WriteFullFileSeries(wire::WriteContext& w, int64_t target, int64_t size) {
  pwr::SyncOp op;
  op.type = pwr::SyncOp::Type::BLOCK_RANGE;
  op.fileIndex = target;
  op.blockIndex = 0;
  op.blockSpan = pwr::BlockCount(size);
  TRY(w.WriteMessage(op));
  pwr::SyncOp done;
  done.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
  return w.WriteMessage(done);
}

// Writes the same operations as Run does for an empty file, without needing a reader or the index.
errors::Result<void> WriteEmptySeries(wire::WriteContext& w) {
  pwr::SyncOp op;
  op.type = pwr::SyncOp::Type::DATA;
  TRY(w.WriteMessage(op));
  pwr::SyncOp done;
  done.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
  return w.WriteMessage(done);
}

}  // namespace patchwriter
