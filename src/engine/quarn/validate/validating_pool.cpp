/*
 * Wraps another pool so that what is written to a file is checked, block by block, against a
 * signature. GetWriter builds the chain for one file: a block-cutting writer with the check, then
 * a writer with close callbacks, then the pool's own writer. Without a wound channel a mismatch is
 * an error of the check; with one, each block becomes a wound that travels through an optional
 * filter and a relay thread to the shared channel. Writers share the hash runs, which are computed
 * once under a lock.
 */
#include "engine/quarn/validate/validating_pool.h"

#include <thread>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/drip/drip.h"
#include "engine/quarn/onclose/onclose.h"

namespace validate {

namespace {

class blockValidator final : public BlockValidator {
 public:
  explicit blockValidator(std::shared_ptr<const HashInfo> hi) : hash_info_(std::move(hi)) {}

  // For a file of 150000 bytes, block 1 ends at 131072 and is full, while block 2 would end at
  // 196608 and gets the remainder, 18928. A file of exactly 131072 bytes keeps a full block 1, as
  // the comparison is strict.
  int64_t BlockSize(int64_t file_index, int64_t block_index) const override {
    const int64_t size = ListedSize(file_index);
    if (size < (block_index + 1) * wsync::kBlockSize) return size % wsync::kBlockSize;
    return wsync::kBlockSize;
  }

  errors::Result<pwr::Wound> ValidateAsWound(int64_t file_index, int64_t block_index, std::string_view data) override {
    auto h = TRY(ctx_.HashBlock(data));
    pwr::Wound w;
    w.index = file_index;
    w.start = block_index * wsync::kBlockSize;
    w.end = w.start + BlockSize(file_index, block_index);
    auto group = hash_info_->Group(file_index);
    // A block past the listed end has no hash to compare with and counts as damage, not as an
    // error; this call fails only if hashing does.
    bool ok = block_index >= 0 && static_cast<uint64_t>(block_index) < group.size();
    if (ok) {
      const auto& want = group[static_cast<size_t>(block_index)];
      ok = want.weak_hash == h.first && want.strong_hash == h.second;
    }
    w.kind = ok ? pwr::WoundKind::CLOSED_FILE : pwr::WoundKind::FILE;
    return w;
  }

  errors::Result<void> ValidateAsError(int64_t file_index, int64_t block_index, std::string_view data) override {
    // The range is checked before hashing, so a file that grew too long is reported as such. The
    // weak hash is compared first, and the strong one decides when the weak ones agree.
    auto group = hash_info_->Group(file_index);
    if (block_index < 0 || static_cast<uint64_t>(block_index) >= group.size()) {
      return errors::Fail(errors::New(strfmt::Sprintf("%s: too large (%d blocks, tried to look up hash %d)",
                                                      Path(file_index), group.size(), block_index)));
    }
    auto h = TRY(ctx_.HashBlock(data));
    const auto& want = group[static_cast<size_t>(block_index)];
    if (want.weak_hash != h.first) {
      return errors::Fail(errors::New(strfmt::Sprintf("(%s) at block %d, expected weak hash %x, got %x",
                                                      Path(file_index), block_index, want.weak_hash, h.first)));
    }
    if (want.strong_hash != h.second) {
      return errors::Fail(errors::New(strfmt::Sprintf("(%s) at block %d, expected strong hash %x, got %x",
                                                      Path(file_index), block_index, want.strong_hash, h.second)));
    }
    return {};
  }

 private:
  const tlc::File* FileAt(int64_t i) const {
    const auto& files = hash_info_->container.files;
    if (i < 0 || static_cast<uint64_t>(i) >= files.size()) return nullptr;
    return &files[static_cast<size_t>(i)];
  }
  int64_t ListedSize(int64_t i) const {
    const auto* f = FileAt(i);
    return f ? f->size : 0;
  }
  std::string Path(int64_t i) const {
    const auto* f = FileAt(i);
    return f ? f->path : strfmt::Sprintf("<file %d>", i);
  }

  std::shared_ptr<const HashInfo> hash_info_;
  wsync::Context ctx_;
};

// One file's wound plumbing: the filter in front of the file's channel and the relay
// from that channel to the shared one. Tearing it down closes the filter's input and
// waits for both threads, so no wound of the file is still travelling afterwards.
struct FileWounds {
  std::shared_ptr<wounds::WoundChannel> file_channel;
  wounds::WoundsPipe filter;
  std::jthread relay;

  // The order matters: closing the input lets the filter thread end, and the relay is joined last
  // because it carries what the filter still sends. Without a filter the input is the file's
  // channel itself, so the close ends the relay directly. The destructor covers a GetWriter that
  // fails after the relay has started.
  void Finish() {
    if (filter.input) filter.input->Close();
    if (filter.thread.joinable()) filter.thread.join();
    if (relay.joinable()) relay.join();
  }
  ~FileWounds() { Finish(); }
};

}  // namespace

std::unique_ptr<BlockValidator> NewBlockValidator(std::shared_ptr<const HashInfo> hash_info) {
  return std::make_unique<blockValidator>(std::move(hash_info));
}

errors::Result<std::unique_ptr<io::WriteCloser>> ValidatingPool::GetWriter(int64_t file_index) {
  std::shared_ptr<FileWounds> plumbing;
  if (wounds) {
    plumbing = std::make_shared<FileWounds>();
    plumbing->file_channel = std::make_shared<wounds::WoundChannel>(0);
    if (wounds_filter) {
      plumbing->filter = wounds_filter(plumbing->file_channel);
    } else {
      plumbing->filter.input = plumbing->file_channel;
    }
    // The thread captures the channels and not plumbing: a reference to plumbing would keep it
    // alive, and its destructor is what ends this thread.
    plumbing->relay = std::jthread([in = plumbing->file_channel, out = wounds] {
      while (auto w = in->Receive()) out->Send(*w);
    });
  }

  std::shared_ptr<const HashInfo> hi;
  {
    // The first writer computes the runs and later ones reuse them; a failure stores nothing, so
    // the next call tries again. The runs are views into the signature's hashes, so the signature
    // must outlive the writers.
    std::lock_guard lk(mu_);
    if (!hash_info_) {
      if (!signature) return errors::Fail(errors::New("ValidatingPool: no signature"));
      auto computed = TRY(ComputeHashInfo(*signature));
      hash_info_ = std::make_shared<const HashInfo>(std::move(computed));
    }
    hi = hash_info_;
  }

  auto downstream = TRY(pool->GetWriter(file_index));

  std::shared_ptr<BlockValidator> validator = NewBlockValidator(hi);
  drip::ValidateFunc check;
  if (plumbing) {
    // k numbers the blocks from 0, which is right only if they arrive in order from the start of
    // the file. A mismatch is sent as a wound and the write goes on.
    check = [validator, file_index, input = plumbing->filter.input,
             k = int64_t{0}](std::string_view block) mutable -> errors::Result<void> {
      auto w = TRY(validator->ValidateAsWound(file_index, k, block));
      input->Send(w);
      ++k;
      return {};
    };
  } else {
    check = [validator, file_index, k = int64_t{0}](std::string_view block) mutable -> errors::Result<void> {
      auto ok = validator->ValidateAsError(file_index, k, block);
      ++k;
      return ok;
    };
  }

  onclose::CloseCallback before;
  // The callback holds plumbing, which keeps the filter and the relay alive for as long as the
  // writer may still send wounds.
  if (plumbing) before = [plumbing] { plumbing->Finish(); };
  onclose::CloseCallback after;
  if (on_close) after = [cb = on_close, file_index] { cb(file_index); };

  auto closing = std::make_unique<onclose::Writer>(std::move(downstream), std::move(before), std::move(after));
  return std::unique_ptr<io::WriteCloser>(std::make_unique<drip::Writer>(std::move(closing), std::move(check)));
}

}  // namespace validate
