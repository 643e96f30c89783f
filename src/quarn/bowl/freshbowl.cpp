// The fresh bowl: lays out the new tree in an empty output folder and writes every new
// file there; the old tree is only read.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>

#include "quarn/bowl/bowl.h"
#include "quarn/bowl/internal.h"
#include "strfmt/strfmt.h"
#include "velm/fspool/fspool.h"
#include "velm/pools/pool.h"
#include "velm/safepath/safepath.h"

namespace bowl {

namespace {

class FreshBowl final : public Bowl {
 public:
  FreshBowl(std::shared_ptr<const tlc::Container> target, std::shared_ptr<const tlc::Container> source,
            velm::Pool* target_pool, safepath::Root output)
      : target_(std::move(target)),
        source_(source),
        target_pool_(target_pool),
        output_pool_(source, output.Path()),
        output_(std::move(output)) {}

  errors::Result<std::unique_ptr<EntryWriter>> GetWriter(int64_t i) override {
    if (i < 0 || i >= static_cast<int64_t>(source_->files.size())) {
      return errors::Fail(errors::New(strfmt::Sprintf("freshbowl: unknown source file %d", i)));
    }
    const tlc::File& f = source_->files[static_cast<size_t>(i)];
    return std::unique_ptr<EntryWriter>(std::make_unique<internal::FreshEntryWriter>(&output_, f.path, f.mode));
  }

  errors::Result<void> Transpose(const Transposition& t) override {
    if (t.TargetIndex < 0 || t.TargetIndex >= static_cast<int64_t>(target_->files.size()) || t.SourceIndex < 0 ||
        t.SourceIndex >= static_cast<int64_t>(source_->files.size())) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("freshbowl: invalid transposition %d -> %d", t.TargetIndex, t.SourceIndex)));
    }
    auto r = target_pool_->GetReader(t.TargetIndex);
    if (!r) return errors::Fail(r.error());
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(internal::kCopyBufferSize);
    std::span<char> buf(buf_.get(), internal::kCopyBufferSize);

    auto laid = OpenLaidOut(source_->files[static_cast<size_t>(t.SourceIndex)].path);
    if (!laid) {
      // Something else is in the way: the pool's writer clears it and truncates.
      auto w = output_pool_.GetWriter(t.SourceIndex);
      if (!w) return errors::Fail(w.error());
      auto n = internal::CopyAll(**w, **r, buf);
      auto closed = (*w)->Close();
      if (!n) return errors::Fail(n.error());
      return closed;
    }
    auto& [out, laid_size] = *laid;
    auto n = internal::CopyReader(*out, **r, buf);
    errors::Result<void> cut;
    if (n && *n < laid_size) cut = out->Truncate(*n);
    auto closed = out->Close();
    if (!n) return errors::Fail(n.error());
    if (!cut) return cut;
    return closed;
  }

  // The regular file Prepare laid out at `rel`, opened for writing without truncating it,
  // with its current size. Rewriting it in place instead of truncating it first matters
  // on ext4: a file cut to zero and written again is flushed to disk when it is closed,
  // which made every copied file wait for the disk. Nothing when anything else is there.
  std::optional<std::pair<std::unique_ptr<velm::File>, int64_t>> OpenLaidOut(const std::string& rel) const {
    auto f = output_.Open(rel, O_WRONLY | O_NONBLOCK, 0);
    if (!f) return std::nullopt;
    auto st = (*f)->Stat();
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return std::make_pair(std::move(*f), static_cast<int64_t>(st->st_size));
  }

  errors::Result<BowlCheckpoint> Save() override { return BowlCheckpoint{}; }
  errors::Result<void> Resume(const BowlCheckpoint*) override { return {}; }
  errors::Result<void> Commit() override { return {}; }
  errors::Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<const tlc::Container> target_;
  std::shared_ptr<const tlc::Container> source_;
  velm::Pool* target_pool_;
  fspool::FsPool output_pool_;
  safepath::Root output_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

errors::Result<std::unique_ptr<Bowl>> NewFreshBowl(const tlc::Container* target_container,
                                                   const tlc::Container* source_container, velm::Pool* target_pool,
                                                   const std::string& output_folder) {
  if (!target_container) return errors::Fail(errors::New("freshbowl: TargetContainer must not be nil"));
  if (!target_pool) return errors::Fail(errors::New("freshbowl: TargetPool must not be nil"));
  if (!source_container) return errors::Fail(errors::New("freshbowl: SourceContainer must not be nil"));
  if (output_folder.empty()) return errors::Fail(errors::New("freshbowl: must specify OutputFolder"));
  if (auto ok = CheckContainer(*target_container, "target"); !ok) return errors::Fail(ok.error());
  if (auto ok = CheckContainer(*source_container, "source"); !ok) return errors::Fail(ok.error());

  if (auto ok = source_container->Prepare(output_folder); !ok) return errors::Fail(ok.error());
  auto root = safepath::Root::Open(output_folder);
  if (!root) return errors::Fail(root.error());
  return std::unique_ptr<Bowl>(std::make_unique<FreshBowl>(std::make_shared<const tlc::Container>(*target_container),
                                                           std::make_shared<const tlc::Container>(*source_container),
                                                           target_pool, std::move(*root)));
}

}  // namespace bowl
