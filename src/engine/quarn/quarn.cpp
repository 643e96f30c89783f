/*
 * Puts a patcher, a bowl that writes the new tree and a signature validator together to apply
 * patches, check trees and list damage. Apply opens the patch, reads the optional signature, runs
 * the patcher into the bowl and commits. With both a signature and an output directory, the bowl
 * pushes finished files into a feed that a second thread validates, and damage found there stops
 * the patcher through its save consumer. The two threads share that feed, an atomic failure flag
 * and a result read after the join. An in-place apply is validated after its commit instead.
 */
#include "engine/quarn/quarn.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/format.h"
#include "base/io/filesource.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/validate/validator.h"
#include "engine/quarn/wounds/wounds.h"
#include "engine/velm/pools/pools.h"

namespace quarn {
namespace {

// The public calls that read a patch or a signature run this first; call_once also holds
// concurrent callers back until the registration is finished.
void RegisterDecompressors() {
  static std::once_flag once;
  std::call_once(once, [] { brotli::Register(); });
}

errors::Result<std::unique_ptr<bowl::Bowl>> MakeBowl(const ApplyOptions& o, const tlc::Container& oldTree,
                                                     const tlc::Container& newTree, pools::Pool& pool) {
  if (!o.outDir.empty()) return bowl::NewFreshBowl(&oldTree, &newTree, &pool, o.outDir);
  if (o.stageDir.empty()) return errors::Fail(errors::New("an in-place apply needs a stage directory"));
  return bowl::NewOverlayBowl(&oldTree, &newTree, o.oldDir, o.stageDir, o.progress);
}

// Keeps the message and the cause of e and adds the InvalidTree type, which callers of Apply look
// for with errors::As.
errors::Error Invalid(const errors::Error& e) { return errors::Typed(InvalidTree{}, e.Message(), e); }

errors::Result<validate::SignatureInfo> ReadSignature(const ctx::Context& c, const std::string& file) {
  auto source = TRY(io::FileSource::Open(file));
  auto info = validate::ReadSignature(c, *source);
  if (!info) return errors::Fail(errors::Errorf("failed to read signature: %w", info.error()));
  return info;
}

// Directories, links and files of `dir` against the signature, stopping at the first damage.
errors::Result<void> CheckTree(const ctx::Context& c, const std::string& dir, const validate::SignatureInfo& info,
                               const io::ProgressConsumer* progress, validate::FileFeed* feed) {
  validate::ValidatorContext vc;
  vc.fail_fast = true;
  vc.consumer = progress;
  vc.feed = feed;
  if (auto valid = vc.Validate(c, dir, info); !valid) {
    return errors::Fail(errors::Errorf("validation error: %w", valid.error()));
  }
  return {};
}

errors::Result<void> CheckGhosts(const std::string& dir, const validate::SignatureInfo& info) {
  if (auto ghosts = validate::AssertNoGhosts(dir, info); !ghosts) {
    return errors::Fail(errors::Errorf("ghost file check failed: %w", ghosts.error()));
  }
  return {};
}

// Keeps the index of every file with a damaged block.
class DamageCollector final : public wounds::WoundsConsumer {
 public:
  errors::Result<void> Do(const ctx::Context& c, const tlc::Container&, wounds::WoundChannel& channel) override {
    while (auto w = channel.Receive(c)) {
      if (wounds::WoundHealthy(*w)) continue;
      total_corrupted_ += wounds::WoundSize(*w);
      // The other kinds count towards the total but leave no index, because FindDamage looks these
      // indices up in the container's file list.
      if (w->kind == pwr::WoundKind::FILE) files_.insert(w->index);
    }
    return {};
  }
  // A FILE wound of size 0 adds nothing to the total, so the set is consulted too: total 0 with
  // files {3} still reports wounds.
  bool HasWounds() const override { return total_corrupted_ > 0 || !files_.empty(); }
  int64_t TotalCorrupted() const override { return total_corrupted_; }
  // Read once the validation has returned, which joined the thread that ran Do.
  const std::set<int64_t>& Files() const { return files_; }

 private:
  std::set<int64_t> files_;
  int64_t total_corrupted_ = 0;
};

class FeedingBowl;

// Tells the bowl when its file is done: finalized, then closed.
class FeedingWriter final : public bowl::EntryWriter {
 public:
  FeedingWriter(std::unique_ptr<bowl::EntryWriter> inner, FeedingBowl& bowl, int64_t index)
      : inner_(std::move(inner)), bowl_(bowl), index_(index) {}
  errors::Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  int64_t Tell() const override { return inner_->Tell(); }
  errors::Result<bowl::WriterCheckpoint> Save() override { return inner_->Save(); }
  errors::Result<int64_t> Resume(const bowl::WriterCheckpoint* checkpoint) override {
    // More bytes may follow a resume, so an earlier Finalize no longer counts and the file has to
    // be finalized again before Close reports it.
    finalized_ = false;
    return inner_->Resume(checkpoint);
  }
  errors::Result<void> Finalize() override {
    TRY(inner_->Finalize());
    finalized_ = true;
    return {};
  }
  errors::Result<void> Close() override;
  errors::Result<std::optional<int64_t>> CopyRange(io::File& src, int64_t offset, int64_t len) override {
    return inner_->CopyRange(src, offset, len);
  }

 private:
  std::unique_ptr<bowl::EntryWriter> inner_;
  FeedingBowl& bowl_;
  int64_t index_;
  bool finalized_ = false;
};

// A fresh bowl that hands each finished file to the validator's feed, and in Commit every
// file the patch did not write (they are only then made present).
class FeedingBowl final : public bowl::Bowl {
 public:
  FeedingBowl(std::unique_ptr<bowl::Bowl> inner, validate::FileFeed& feed, size_t files)
      : inner_(std::move(inner)), feed_(feed), given_(files, false) {}

  errors::Result<std::unique_ptr<bowl::EntryWriter>> GetWriter(int64_t i) override {
    auto w = TRY(inner_->GetWriter(i));
    return std::unique_ptr<bowl::EntryWriter>(std::make_unique<FeedingWriter>(std::move(w), *this, i));
  }
  errors::Result<void> Transpose(const bowl::Transposition& t) override {
    TRY(inner_->Transpose(t));
    Give(t.source_index);
    return {};
  }
  errors::Result<void> Commit() override {
    TRY(inner_->Commit());
    // Offers every index and lets Give drop the ones already pushed: of three files with 0 and 2
    // written, just 1 is pushed here.
    for (size_t i = 0; i < given_.size(); i++) Give(static_cast<int64_t>(i));
    return {};
  }
  errors::Result<void> Close() override { return inner_->Close(); }
  errors::Result<bowl::BowlCheckpoint> Save() override { return inner_->Save(); }
  errors::Result<void> Resume(const bowl::BowlCheckpoint* checkpoint) override { return inner_->Resume(checkpoint); }

  // Pushes an index at most once and ignores one outside the file list, so Commit can repeat files
  // that were written earlier. given_ has no lock, so calls must not overlap.
  void Give(int64_t i) {
    if (i < 0 || i >= static_cast<int64_t>(given_.size()) || given_[static_cast<size_t>(i)]) return;
    given_[static_cast<size_t>(i)] = true;
    feed_.Push(i);
  }

 private:
  std::unique_ptr<bowl::Bowl> inner_;
  validate::FileFeed& feed_;
  std::vector<bool> given_;
};

// Defined after FeedingBowl because Give needs the complete class. A file closed without a
// successful Finalize may be partial, so it is kept from the checker, which would take it for
// damage.
errors::Result<void> FeedingWriter::Close() {
  TRY(inner_->Close());
  if (finalized_) bowl_.Give(index_);
  return {};
}

// The validation that runs beside a fresh apply, fed by its bowl.
class Checker {
 public:
  // The context derives from the caller's, so the caller's cancel reaches the check, while
  // stop_.second ends the check alone. The thread starts in the body, once every member is
  // constructed, because it uses result_ and failed_, which are declared after thread_. It refers
  // to o and info, so both must outlive the Checker.
  Checker(const ApplyOptions& o, const validate::SignatureInfo& info) : stop_(ctx::WithCancel(o.cancel)) {
    thread_ = std::thread([this, &o, &info] {
      result_ = CheckTree(stop_.first, o.outDir, info, o.validationProgress, &feed_);
      if (!result_) failed_ = true;
    });
  }
  ~Checker() { (void)Finish(false); }

  validate::FileFeed& Feed() { return feed_; }
  // Damage found so far: the apply can stop.
  bool Failed() const { return failed_; }
  // Waits for the check of everything given; with `complete` false the rest is not wanted.
  errors::Result<void> Finish(bool complete) {
    if (!thread_.joinable()) return result_;
    // If the apply failed for a reason of its own, the check is cancelled and marked, so that
    // Apply does not report the resulting error as damage. Damage already found leaves the mark
    // off and is reported.
    if (!complete && !failed_) {
      abandoned_ = true;
      stop_.second();
    }
    // Closing the feed tells the check that no more files will come; without it the thread could
    // keep waiting and the join would hang.
    feed_.Close();
    thread_.join();
    return result_;
  }
  bool Abandoned() const { return abandoned_; }

 private:
  std::pair<ctx::Context, ctx::CancelFunc> stop_;
  validate::FileFeed feed_;
  std::thread thread_;
  errors::Result<void> result_;
  // Atomic because the patching side asks Failed while the check runs. result_ needs no such care,
  // since Finish reads it after the join.
  std::atomic<bool> failed_ = false;
  bool abandoned_ = false;
};

// Stops the patcher at its next save point once the caller cancels or the checker has
// found damage.
class StopWhenDoneOrInvalid final : public patcher::SaveConsumer {
 public:
  StopWhenDoneOrInvalid(const ctx::Context& c, const Checker* checker) : ctx_(c), checker_(checker) {}
  // A save is asked for merely as a chance to stop: the checkpoint is dropped, and Apply starts
  // its patcher from nullptr.
  bool ShouldSave() override { return Stop(); }
  errors::Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint&) override {
    return Stop() ? patcher::AfterSaveAction::Stop : patcher::AfterSaveAction::Continue;
  }

 private:
  bool Stop() const { return ctx_.Done() || (checker_ && checker_->Failed()); }
  const ctx::Context& ctx_;
  const Checker* checker_;
};

}  // namespace

errors::Result<Applied> Apply(const ApplyOptions& o) {
  RegisterDecompressors();
  auto source = TRY(io::FileSource::Open(o.patchFile));
  auto p = TRY(patcher::New(*source, o.progress));
  // The patcher calls the old tree the target and the new tree the source, so the source indices
  // in the whitelist and in a Transposition count files of newTree.
  const tlc::Container& oldTree = p->GetTargetContainer();
  const tlc::Container& newTree = p->GetSourceContainer();
  if (o.check) TRY(o.check(oldTree, newTree));

  std::optional<validate::SignatureInfo> sig;
  if (!o.signatureFile.empty()) {
    auto info = ReadSignature(o.cancel, o.signatureFile);
    if (!info) return errors::Fail(Invalid(info.error()));
    sig = std::move(*info);
  }

  auto pool = TRY(pools::New(oldTree, o.oldDir.empty() ? std::string("/dev/null") : o.oldDir));
  auto b = TRY(MakeBowl(o, oldTree, newTree, *pool));
  // Declared after sig, which the check thread refers to, so that on return the Checker joins its
  // thread before sig is destroyed.
  std::optional<Checker> checker;
  if (sig && !o.outDir.empty()) {
    checker.emplace(o, *sig);
    b = std::make_unique<FeedingBowl>(std::move(b), checker->Feed(), newTree.files.size());
  }
  StopWhenDoneOrInvalid stopper(o.cancel, checker ? &*checker : nullptr);
  p->SetSaveConsumer(&stopper);
  if (o.onlyFiles) {
    patcher::IndexWhitelist only;
    for (size_t i = 0; i < newTree.files.size(); i++) {
      // A path that the new tree does not hold matches nothing here and is dropped without an
      // error.
      if (o.onlyFiles->contains(newTree.files[i].path)) only[static_cast<int64_t>(i)] = true;
    }
    p->SetSourceIndexWhitelist(std::move(only));
  }

  auto ran = p->Resume(nullptr, *pool, *b);
  // Save points lie only inside files: a cancel after the last one, or during a patch of
  // whole-file copies, lets the patcher run to its end. Nothing is committed then.
  if (ran && (o.cancel.Done() || (checker && checker->Failed()))) ran = errors::Fail(patcher::ErrStop());
  // A failed commit turns ran into an error, so Finish below gets false and gives the check up.
  // After a good commit the feed has the remaining files, and Finish waits for them.
  if (ran) ran = b->Commit();
  errors::Result<void> checked;
  if (checker) checked = checker->Finish(ran.has_value());
  auto closed = b->Close();
  if (!ran && o.cancel.Done()) return errors::Fail(ran.error());
  // Damage the checker found stopped the patcher: it is the cause to report.
  if (!checked && !checker->Abandoned()) return errors::Fail(Invalid(checked.error()));
  if (!ran) return errors::Fail(ran.error());
  if (!closed) return errors::Fail(closed.error());

  // Reached once the patch, the commit, the check beside it and the close have succeeded. In place
  // there was no checker, so the content is checked here, now that the commit has changed oldDir.
  if (sig) {
    if (!checker) {
      if (auto valid = CheckTree(o.cancel, o.oldDir, *sig, o.validationProgress, nullptr); !valid) {
        return errors::Fail(Invalid(valid.error()));
      }
    }
    if (auto ghosts = CheckGhosts(o.outDir.empty() ? o.oldDir : o.outDir, *sig); !ghosts) {
      return errors::Fail(Invalid(ghosts.error()));
    }
  }
  return Applied{.newTree = newTree, .touchedFiles = p->GetTouchedFiles()};
}

const errors::Error& ErrStop() { return patcher::ErrStop(); }

errors::Result<void> Validate(const ValidateOptions& o) {
  RegisterDecompressors();
  auto info = TRY(ReadSignature(o.cancel, o.signatureFile));
  TRY(CheckTree(o.cancel, o.dir, info, o.progress, nullptr));
  return CheckGhosts(o.dir, info);
}

errors::Result<Damage> FindDamage(const ValidateOptions& o) {
  RegisterDecompressors();
  auto info = TRY(ReadSignature(o.cancel, o.signatureFile));
  auto collector = std::make_shared<DamageCollector>();
  validate::ValidatorContext vc;
  vc.consumer = o.progress;
  // With fail_fast left unset, damage goes to the collector and the run continues past it, so an
  // error from Validate here is not the usual way to learn of damage.
  vc.wounds_consumer = collector;
  if (auto valid = vc.Validate(o.cancel, o.dir, info); !valid) {
    if (o.cancel.Done()) return errors::Fail(valid.error());
    return errors::Fail(errors::Errorf("validation error: %w", valid.error()));
  }
  Damage damage{.tree = std::move(info.container), .files = {}};
  for (int64_t i : collector->Files()) {
    // An index outside the list is skipped: with 2 files, index 2 is dropped. The container has
    // been moved out of info, so paths are looked up in damage.tree.
    if (i >= 0 && i < static_cast<int64_t>(damage.tree.files.size())) {
      damage.files.insert(damage.tree.files[static_cast<size_t>(i)].path);
    }
  }
  return damage;
}

errors::Result<tlc::Container> SignedTree(const std::string& signatureFile) {
  RegisterDecompressors();
  // Reads the hash list as well, without a way to cancel, so a malformed hash fails this call
  // although it returns just the container.
  auto info = TRY(ReadSignature(ctx::Context::Background(), signatureFile));
  return std::move(info.container);
}

}  // namespace quarn
