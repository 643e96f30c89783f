/*
 * Serves reads of a file from a fixed number of equally large slots in memory. Read cuts a request
 * at chunk borders, and GetChunk finds each chunk through ChunkMap or loads it, giving up the
 * least recently used slot when all are taken. The map, allocations_, filled_ and the recency list
 * describe the same slots, so GetChunk and Drop must change them together. Reset has to succeed
 * before Read, and it fixes the size that Seek and Read go by. Nothing here locks, and even a read
 * reorders the list, so one instance needs one user at a time.
 */
#include "engine/quarn/lrufile/lrufile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/strfmt/strfmt.h"

namespace lrufile {
namespace {

// Cannot clash with a real chunk, because offsets stay at 0 or above and so do the indexes derived
// from them.
constexpr int64_t kFree = -1;
constexpr int32_t kNone = -1;

// Open-addressed map from chunk index to slot with room for every entry the cache can
// hold, sized once so that lookups and misses never allocate.
class ChunkMap {
 public:
  explicit ChunkMap(int64_t entries) {
    // A power of two, so that mask_ can stand in for a modulo, and at least twice the entries, so
    // that half the keys stay free. For 10 entries, 16 is below 20, which gives 32 places and a
    // mask of 31.
    size_t cap = 16;
    while (cap < static_cast<size_t>(entries) * 2) cap <<= 1;
    keys_.assign(cap, kFree);
    slots_.assign(cap, kNone);
    mask_ = cap - 1;
  }

  int32_t Find(int64_t key) const {
    // Ends even for an unknown key, because a probe is bound to meet one of the free places.
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return slots_[i];
      if (keys_[i] == kFree) return kNone;
    }
  }

  void Put(int64_t key, int32_t slot) {
    size_t i = Home(key);
    while (keys_[i] != kFree && keys_[i] != key) i = (i + 1) & mask_;
    keys_[i] = key;
    slots_[i] = slot;
  }

  // Linear probing with backward-shift deletion, so no tombstones pile up.
  void Erase(int64_t key) {
    size_t i = Home(key);
    while (keys_[i] != key) {
      if (keys_[i] == kFree) return;
      i = (i + 1) & mask_;
    }
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      if (keys_[j] == kFree) break;
      size_t h = Home(keys_[j]);
      // Move j's entry into the hole at i unless its home lies cyclically in (i, j].
      bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
      // With the hole at 5 and j at 7, an entry whose home is 6 stays, while one whose home is 5
      // moves, since a probe from 5 would stop at the hole. Across the end of a 32-place table,
      // with the hole at 30 and j at 1, home 31 stays and home 29 moves.
      if (stays) continue;
      keys_[i] = keys_[j];
      slots_[i] = slots_[j];
      i = j;
    }
    keys_[i] = kFree;
    slots_[i] = kNone;
  }

  void Clear() {
    std::fill(keys_.begin(), keys_.end(), kFree);
    std::fill(slots_.begin(), slots_.end(), kNone);
  }

 private:
  size_t Home(int64_t key) const {
    // The low bits of the product depend only on the low bits of the key, so the shift drops them
    // before the mask picks a place.
    uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20) & mask_;
  }

  std::vector<int64_t> keys_;
  std::vector<int32_t> slots_;
  size_t mask_ = 0;
};

class LruFile final : public File {
 public:
  // Relies on New having checked that both numbers are positive and that their product fits. Slot
  // s takes up the chunk_size bytes of storage_ that start at s * chunk_size.
  LruFile(int64_t chunk_size, int64_t num_entries)
      : chunk_size_(chunk_size),
        num_entries_(num_entries),
        storage_(new char[static_cast<size_t>(chunk_size * num_entries)]),
        allocations_(static_cast<size_t>(num_entries), kFree),
        filled_(static_cast<size_t>(num_entries), 0),
        prev_(static_cast<size_t>(num_entries), kNone),
        next_(static_cast<size_t>(num_entries), kNone),
        map_(num_entries) {}

  errors::Result<void> Reset(io::ReadSeeker* rs) override {
    // Cleared first, so that after a failed measurement Read refuses to work instead of going on
    // with the former file.
    rs_ = nullptr;
    auto end = TRY(rs->Seek(0, io::Whence::End), "lrufile: measuring file");
    rs_ = rs;
    size_ = end;
    offset_ = 0;
    std::fill(allocations_.begin(), allocations_.end(), kFree);
    std::fill(filled_.begin(), filled_.end(), 0);
    map_.Clear();
    head_ = tail_ = kNone;
    used_ = 0;
    stats_ = {};
    return {};
  }

  lrufile::Stats Stats() const override { return stats_; }

  errors::Result<int64_t> Seek(int64_t offset, io::Whence whence) override {
    int64_t base = 0;
    switch (whence) {
      case io::Whence::Start:
        base = 0;
        break;
      case io::Whence::Current:
        base = offset_;
        break;
      case io::Whence::End:
        base = size_;
        break;
      default:
        return errors::Fail(errors::New(strfmt::Sprintf("invalid whence: %d", static_cast<int>(whence))));
    }
    int64_t target = 0;
    bool overflow = __builtin_add_overflow(base, offset, &target);
    // Seeking to size_ itself is allowed, and the next Read then reports the end. A refused seek
    // moves the position to 0: in a file of 100 bytes, going 70 on from 40 asks for 110, fails and
    // leaves the offset at 0.
    if (overflow || target < 0 || target > size_) {
      offset_ = 0;
      // An overflowing sum is reported with the wrapped value Go would have computed.
      if (overflow) target = static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(offset));
      return errors::Fail(
          errors::New(strfmt::Sprintf("invalid seek to %d, must be in [%d,%d]", target, int64_t{0}, size_)));
    }
    offset_ = target;
    return offset_;
  }

  errors::Result<size_t> Read(std::span<char> p) override {
    if (rs_ == nullptr) return errors::Fail(errors::New("lrufile: Read before Reset"));
    if (p.empty()) return size_t{0};
    if (offset_ >= size_) return errors::Fail(io::ErrEOF());
    size_t done = 0;
    // With 16-byte chunks, a 40-byte file and offset 30, a 10-byte read takes the last 2 bytes of
    // chunk 1 and then the 8 valid bytes of chunk 2.
    while (done < p.size() && offset_ < size_) {
      int64_t c = offset_ / chunk_size_;
      auto slot = GetChunk(c);
      if (!slot) {
        // Bytes already copied are handed out first. The offset stands right behind them, so the
        // next Read tries the same chunk again and can report the error then.
        if (done > 0) return done;
        return errors::Fail(slot.error());
      }
      int64_t o = offset_ - c * chunk_size_;
      int64_t valid = std::min(size_, (c + 1) * chunk_size_) - c * chunk_size_;
      if (filled_[*slot] < valid) {
        // The file shrank under us: never hand out bytes the slot does not hold.
        int64_t have = filled_[*slot];
        // Dropped so that a later read loads the chunk anew instead of finding the short one.
        Drop(*slot);
        if (done > 0) return done;
        return errors::Fail(errors::WithCause(strfmt::Sprintf("lrufile: chunk %d holds %d of %d bytes: %s", c, have,
                                                              valid, io::ErrUnexpectedEOF().Message()),
                                              io::ErrUnexpectedEOF()));
      }
      size_t n = static_cast<size_t>(std::min<int64_t>(valid - o, static_cast<int64_t>(p.size() - done)));
      std::memcpy(p.data() + done, storage_.get() + static_cast<size_t>(*slot) * chunk_size_ + o, n);
      done += n;
      offset_ += static_cast<int64_t>(n);
    }
    return done;
  }

 private:
  errors::Result<int32_t> GetChunk(int64_t c) {
    int32_t s = map_.Find(c);
    if (s != kNone) {
      ++stats_.hits;
      Unlink(s);
      PushFront(s);
      return s;
    }
    ++stats_.misses;
    // Makes exactly one slot free when the cache is full, which the search below then finds.
    if (used_ >= num_entries_) Drop(tail_);
    s = kNone;
    for (int64_t i = 0; i < num_entries_; ++i) {
      if (allocations_[i] == kFree) {
        s = static_cast<int32_t>(i);
        break;
      }
    }
    if (s == kNone) return errors::Fail(errors::New("internal error: could not find room in lrufile cache"));
    // The slot is entered everywhere before it is loaded, so a single Drop undoes all of it if the
    // seek or a read fails.
    map_.Put(c, s);
    allocations_[s] = c;
    filled_[s] = 0;
    PushFront(s);
    ++used_;

    auto pos = rs_->Seek(c * chunk_size_, io::Whence::Start);
    if (!pos) {
      Drop(s);
      return errors::Fail(pos.error());
    }
    // Fill the whole slot: a short read is not the end of the file.
    char* dst = storage_.get() + static_cast<size_t>(s) * chunk_size_;
    int64_t got = 0;
    while (got < chunk_size_) {
      auto n = rs_->Read(std::span<char>(dst + got, static_cast<size_t>(chunk_size_ - got)));
      if (!n) {
        // Normal for the last chunk, which may be shorter than a slot; Read compares filled_ with
        // what the size promises.
        if (errors::Is(n.error(), io::ErrEOF())) break;
        Drop(s);
        return errors::Fail(n.error());
      }
      got += static_cast<int64_t>(*n);
    }
    filled_[s] = got;
    return s;
  }

  void Drop(int32_t s) {
    if (s == kNone || allocations_[s] == kFree) return;
    // Needs the chunk index, so it comes before allocations_ is cleared.
    map_.Erase(allocations_[s]);
    allocations_[s] = kFree;
    filled_[s] = 0;
    Unlink(s);
    --used_;
  }

  void Unlink(int32_t s) {
    if (prev_[s] != kNone) next_[prev_[s]] = next_[s];
    if (next_[s] != kNone) prev_[next_[s]] = prev_[s];
    // The ends of the list take over the neighbours of s, so its own links are cleared only
    // afterwards.
    if (head_ == s) head_ = next_[s];
    if (tail_ == s) tail_ = prev_[s];
    prev_[s] = next_[s] = kNone;
  }

  void PushFront(int32_t s) {
    prev_[s] = kNone;
    // Expects s to be out of the list already; GetChunk unlinks a slot it has found before pushing
    // it.
    next_[s] = head_;
    if (head_ != kNone) prev_[head_] = s;
    head_ = s;
    if (tail_ == kNone) tail_ = s;
  }

  int64_t chunk_size_;
  int64_t num_entries_;
  std::unique_ptr<char[]> storage_;
  std::vector<int64_t> allocations_;  // chunk held by each slot, or kFree
  std::vector<int64_t> filled_;       // bytes loaded into each slot
  std::vector<int32_t> prev_, next_;  // recency list over slots, head most recent
  int32_t head_ = kNone, tail_ = kNone;
  int64_t used_ = 0;
  ChunkMap map_;

  io::ReadSeeker* rs_ = nullptr;
  int64_t size_ = 0;
  int64_t offset_ = 0;
  lrufile::Stats stats_;
};

}  // namespace

errors::Result<std::unique_ptr<File>> New(int64_t chunk_size, int64_t num_entries) {
  if (num_entries <= 0 || chunk_size <= 0) return errors::Fail(errors::New("must provide a positive size"));
  int64_t total = 0;
  // Slots are numbered with int32_t, and the limit on entries keeps those numbers in range.
  if (__builtin_mul_overflow(chunk_size, num_entries, &total) || num_entries > (int64_t{1} << 30)) {
    return errors::Fail(
        errors::New(strfmt::Sprintf("lrufile: cache of %d chunks of %d bytes is too large", num_entries, chunk_size)));
  }
  try {
    return std::unique_ptr<File>(new LruFile(chunk_size, num_entries));
  } catch (const std::bad_alloc&) {
    return errors::Fail(errors::New(strfmt::Sprintf("lrufile: cannot allocate %d bytes", total)));
  }
}

}  // namespace lrufile
