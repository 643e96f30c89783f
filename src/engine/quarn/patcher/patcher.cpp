/*
 * Rebuilds a new file tree from a patch stream and an old tree, one file series after another. In
 * these names "target" is the old tree, which is read, and "source" is the new one, which is
 * written. New opens the stream and reads both listings; Resume then walks the new files in index
 * order, and each series goes to the rsync path, the bsdiff path or the skipping path. All three
 * pull messages from one shared reader, so each must consume its series up to the terminator or
 * the next file would start in the wrong place. Output passes through a size-checking writer, and
 * checkpoints are taken only between two applied operations.
 */
#include "engine/quarn/patcher/patcher.h"

#include <algorithm>
#include <limits>

#include "base/ctx/ctx.h"
#include "base/io/io.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/bsdiff/bsdiff.h"
#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wsync/wsync.h"

namespace patcher {

// The error is built on the first call and then shared, so the returned reference stays valid for
// later calls.
const errors::Error& ErrStop() {
  // A stop is how a patch is cancelled, so it is also ctx::ErrCanceled.
  static const errors::Error e = errors::WithCause("patching was stopped after save!", ctx::ErrCanceled());
  return e;
}

namespace {

constexpr int64_t kReportEvery = 256 * 1024;

// Stands in when no consumer is set. Because ShouldSave answers false, SavePoint returns before it
// asks the reader for a checkpoint, so an unsaved patch pays one virtual call per operation.
class NopSaveConsumer final : public SaveConsumer {
 public:
  bool ShouldSave() override { return false; }
  errors::Result<AfterSaveAction> Save(const Checkpoint&) override { return AfterSaveAction::Continue; }
};

// Adds sizes without signed overflow: a sum too large stays at the int64 maximum, so adding 10 to
// a total 5 below the maximum gives the maximum rather than a negative number. The callers here
// pass only non-negative values.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return r;
}

errors::Error Corrupted(std::string text) { return errors::New("corrupted patch: " + std::move(text)); }

// Wraps the entry writer of one file: refuses to grow the file past its declared size
// (a hostile series could otherwise fill the disk, and progress would pass 1), and
// reports progress at most every 256 KiB.
class ProgressTrackingWriter final : public io::Writer {
 public:
  // The count starts at the writer's current position, so the entry writer must already have been
  // resumed. A file of 1000 bytes resumed at 400 has 600 left. `path` is kept by reference and
  // must outlive this object.
  ProgressTrackingWriter(bowl::EntryWriter* writer, const std::string& path, int64_t total, double base, double end,
                         const io::ProgressConsumer* consumer)
      : writer_(writer),
        path_(path),
        bytes_written_(writer->Tell()),
        total_bytes_(total),
        base_progress_(base),
        end_progress_(end),
        consumer_(consumer),
        last_reported_(bytes_written_) {}

  errors::Result<size_t> Write(std::string_view data) override {
    // Checked before writing, so a piece that does not fit is refused whole and none of it reaches
    // the file. A piece that fills the file exactly passes.
    if (static_cast<int64_t>(data.size()) > Remaining()) {
      return errors::Fail(Corrupted(strfmt::Sprintf("'%s' grows past its size of %s (%d bytes)", path_,
                                                    tlc::HumanSize(total_bytes_), total_bytes_)));
    }
    auto n = writer_->Write(data);
    // Counts what the entry writer accepted, which may be less than what was offered.
    if (n && *n > 0) Advance(static_cast<int64_t>(*n));
    return n;
  }

  // Bytes the file may still take.
  int64_t Remaining() const { return total_bytes_ - bytes_written_; }

  // Counts `n` bytes the entry writer received without passing through here.
  void Advance(int64_t n) {
    if (n <= 0) return;
    bytes_written_ += n;
    // The second condition makes the end of the file reported even when the last step is small.
    // With 100 KiB writes into a 400 KiB file, nothing is reported at 100 or 200, then a report
    // comes at 300 (past 256) and another at 400 (file complete).
    if (bytes_written_ - last_reported_ >= kReportEvery || bytes_written_ >= total_bytes_) {
      if (consumer_) {
        double frac = total_bytes_ > 0 ? static_cast<double>(bytes_written_) / static_cast<double>(total_bytes_) : 1;
        // Maps progress within this file onto its share of the whole patch: halfway through a file
        // that spans 0.2 to 0.6 reports 0.4.
        consumer_->Progress(base_progress_ + frac * (end_progress_ - base_progress_));
      }
      last_reported_ = bytes_written_;
    }
  }

 private:
  bowl::EntryWriter* writer_;
  const std::string& path_;
  int64_t bytes_written_;
  int64_t total_bytes_;
  double base_progress_;
  double end_progress_;
  const io::ProgressConsumer* consumer_;
  int64_t last_reported_;
};

// Closes an entry writer exactly once, however the file ends; a close error counts only
// when nothing else failed.
errors::Result<void> CloseInto(std::unique_ptr<bowl::EntryWriter>& w, errors::Result<void> res) {
  // A null writer means there is nothing left to close. The reset below leaves the pointer null,
  // so passing it here again does no second close.
  if (!w) return res;
  auto closed = w->Close();
  w.reset();
  // An earlier error wins over the close error, so a stop after a save still reaches the caller as
  // ErrStop.
  if (res && !closed) return closed;
  return res;
}

// Holds the reader, both listings and the scratch messages for the life of the patch, while the
// state of a single Resume call lives in Run. Without a checkpoint the reader is not repositioned:
// the run begins where the reader stands, which after New is just behind the two listings.
class SavingPatcher final : public Patcher {
 public:
  SavingPatcher(std::unique_ptr<wire::ReadContext> rctx, const io::ProgressConsumer* consumer, pwr::PatchHeader header,
                tlc::Container target, tlc::Container source)
      : rctx_(std::move(rctx)),
        consumer_(consumer),
        header_(std::move(header)),
        target_(std::move(target)),
        source_(std::move(source)) {
    for (const auto& f : source_.files)
      total_output_bytes_ = SaturatingAdd(total_output_bytes_, std::max<int64_t>(0, f.size));
  }

  // The consumer is not owned and must stay alive while Resume runs. DoResume picks it once at its
  // start, so a change made during a run takes effect at the next Resume.
  void SetSaveConsumer(SaveConsumer* sc) override { sc_ = sc; }
  double Progress() const override {
    // Negative values mean there is no position to report: -2 without a reader, -1 when the reader
    // has no source.
    if (!rctx_) return -2;
    if (!rctx_->GetSource()) return -1;
    return rctx_->GetSource()->Progress();
  }
  const tlc::Container& GetSourceContainer() const override { return source_; }
  const tlc::Container& GetTargetContainer() const override { return target_; }
  int64_t GetTouchedFiles() const override { return touched_files_; }
  void SetSourceIndexWhitelist(std::optional<IndexWhitelist> whitelist) override { whitelist_ = std::move(whitelist); }

  errors::Result<void> Resume(const Checkpoint* checkpoint, pools::Pool& target_pool, bowl::Bowl& bowl) override {
    // The work sits in its own method so that its many early returns all pass through the one pool
    // close below. An error from that close is dropped, and the result of the patch stands.
    auto res = DoResume(checkpoint, target_pool, bowl);
    (void)target_pool.Close();
    return res;
  }

 private:
  // State of one Resume call. `c` is a working copy that moves on from file to file, so the
  // caller's checkpoint is never changed; the pointers are borrowed for the duration of the call.
  struct Run {
    Checkpoint c;
    pools::Pool* pool;
    bowl::Bowl* bowl;
    SaveConsumer* sc;
  };

  // Formatting is skipped when nobody listens, but the arguments are still evaluated by the
  // caller, so they should stay cheap in code that runs per operation.
  template <class... A>
  void Debug(std::string_view fmt, const A&... a) const {
    if (consumer_ && consumer_->on_message) consumer_->Debug(strfmt::Sprintf(fmt, a...));
  }

  // Measures finished output bytes, unlike Progress(), which follows the position in the patch
  // file. With a total of zero nothing is reported, which also avoids a division by zero.
  void ReportProgress() const {
    if (consumer_ && total_output_bytes_ != 0) {
      consumer_->Progress(static_cast<double>(done_output_bytes_) / static_cast<double>(total_output_bytes_));
    }
  }

  // Share of the total output. With 300 of 1000 bytes done and a 200 byte file next, that file
  // reports between 0.3 and 0.5.
  double Fraction(int64_t bytes) const {
    return total_output_bytes_ > 0 ? static_cast<double>(bytes) / static_cast<double>(total_output_bytes_) : 0;
  }

  int64_t SourceSize(int64_t i) const { return std::max<int64_t>(0, source_.files[static_cast<size_t>(i)].size); }

  errors::Result<void> DoResume(const Checkpoint* checkpoint, pools::Pool& target_pool, bowl::Bowl& bowl) {
    Run run{Checkpoint{}, &target_pool, &bowl, sc_ ? sc_ : &nop_};
    if (checkpoint) {
      run.c = *checkpoint;
      // Without a stream position the reader could not be matched to the file index and writer
      // state, so such a checkpoint is refused before the bowl is touched.
      if (!run.c.message_checkpoint) return errors::Fail(errors::New("invalid checkpoint: no message checkpoint"));
      TRY(rctx_->Resume(&*run.c.message_checkpoint));
    }
    const bowl::BowlCheckpoint* bc = run.c.bowl_checkpoint ? &*run.c.bowl_checkpoint : nullptr;
    TRY(bowl.Resume(bc), "while resuming bowl");

    const int64_t n = static_cast<int64_t>(source_.files.size());
    Debug("↺ Resuming from file %d / %d", run.c.file_index, n);
    done_output_bytes_ = 0;
    // The finished bytes are not part of a checkpoint; they are summed again from the listing. For
    // sizes 100, 50 and 200 and file index 2 the sum is 150. The min keeps an index past the end
    // from reading outside the list.
    for (int64_t i = 0; i < std::min(run.c.file_index, n); ++i)
      done_output_bytes_ = SaturatingAdd(done_output_bytes_, SourceSize(i));
    ReportProgress();

    pwr::SyncHeader sh;
    while (run.c.file_index < n) {
      const int64_t i = run.c.file_index;
      // A header kept in the checkpoint was already consumed from the stream. Reading one here
      // would swallow the next operation of the series instead. The file kind comes from the
      // checkpoint too.
      if (run.c.sync_header) {
        Debug("...from checkpoint");
        sh = *run.c.sync_header;
      } else {
        TRY(rctx_->ReadMessage(sh));
        // Series must come in listing order with none left out, including those of files that will
        // be skipped.
        if (sh.fileIndex != i) {
          return errors::Fail(errors::New(
              strfmt::Sprintf("corrupted patch or internal error: expected file %d, got file %d", i, sh.fileIndex)));
        }
        switch (sh.type) {
          case pwr::SyncHeader::Type::RSYNC:
            run.c.kind = FileKind::Rsync;
            break;
          case pwr::SyncHeader::Type::BSDIFF:
            run.c.kind = FileKind::Bsdiff;
            break;
          default:
            return errors::Fail(
                errors::New(strfmt::Sprintf("unknown patch series kind %d for '%s'", static_cast<int32_t>(sh.type),
                                            source_.files[static_cast<size_t>(i)].path)));
        }
        run.c.sync_header = sh;
      }

      // With no whitelist every file is wanted. With one, an index that is absent counts the same
      // as one mapped to false.
      bool wanted = !whitelist_ || [&] {
        auto it = whitelist_->find(sh.fileIndex);
        return it != whitelist_->end() && it->second;
      }();
      if (wanted) {
        TRY(ProcessFile(run, sh));
        // Reached only when the file is complete, so a file interrupted by a stop is counted once,
        // by the run that finishes it. Files placed whole by the bowl count as well.
        ++touched_files_;
      } else {
        TRY(SkipFile(run));
      }

      // Skipped files are added too, so progress still reaches the end when a whitelist leaves
      // files out.
      done_output_bytes_ = SaturatingAdd(done_output_bytes_, SourceSize(i));
      ReportProgress();
      // The per-file state must be cleared with the index. A leftover header would keep the next
      // one from being read, and a leftover rsync or bsdiff part would send the next file down the
      // resume path with the wrong writer position.
      ++run.c.file_index;
      run.c.message_checkpoint.reset();
      run.c.sync_header.reset();
      run.c.rsync.reset();
      run.c.bsdiff.reset();
    }
    return {};
  }

  // Reads the series and drops it, without asking the bowl for a writer, so that the reader ends
  // at the next file's header.
  errors::Result<void> SkipFile(Run& run) {
    const int64_t i = run.c.file_index;
    io::ProgressLabel(consumer_, source_.files[static_cast<size_t>(i)].path);
    if (run.c.kind == FileKind::Bsdiff) {
      // Skipped by its structure: a header decoded as a sync op could pass for the terminator.
      if (!run.c.bsdiff) {
        pwr::BsdiffHeader bh;
        TRY(rctx_->ReadMessage(bh));
      }
      pwr::BsdiffControl ctrl;
      do {
        TRY(rctx_->ReadMessage(ctrl));
      } while (!ctrl.eof);
      return ReadBsdiffSentinel();
    }
    pwr::SyncOp op;
    do {
      TRY(rctx_->ReadMessage(op));
    } while (op.type != pwr::SyncOp::Type::HEY_YOU_DID_IT);
    return {};
  }

  errors::Result<void> ProcessFile(Run& run, const pwr::SyncHeader& sh) {
    io::ProgressLabel(consumer_, source_.files[static_cast<size_t>(run.c.file_index)].path);
    switch (run.c.kind) {
      case FileKind::Rsync:
        return ProcessRsync(run, sh);
      case FileKind::Bsdiff:
        return ProcessBsdiff(run, sh);
    }
    // Reached when the kind holds a value outside the enum, which a checkpoint supplied by the
    // caller can carry.
    return errors::Fail(errors::New(strfmt::Sprintf("unknown file kind %d", static_cast<int32_t>(run.c.kind))));
  }

  // A save point between two operations: when the consumer wants one and the source has
  // delivered a checkpoint, save bowl and writer and hand the whole checkpoint over.
  template <class Fill>
  errors::Result<void> SavePoint(Run& run, const pwr::SyncHeader& sh, bowl::EntryWriter& w, Fill fill) {
    // Asked first because it decides whether any of the saving work below is needed.
    if (!run.sc->ShouldSave()) return {};
    rctx_->WantSave();
    // WantSave is only a request, and the checkpoint may not be there yet. In that case patching
    // goes on, and the question is asked again before the next message is read.
    auto mc = rctx_->PopCheckpoint();
    if (!mc) return {};
    // No operation is applied between these two saves, so the bowl and the writer describe the
    // same moment.
    auto bc = TRY(run.bowl->Save());
    auto wc = TRY(w.Save());
    Checkpoint cp;
    cp.message_checkpoint = std::move(*mc);
    cp.file_index = run.c.file_index;
    cp.kind = run.c.kind;
    cp.bowl_checkpoint = std::move(bc);
    cp.sync_header = sh;
    // The caller adds the part for its own kind of series. Which of the two parts is present later
    // tells the Process methods to resume instead of starting the file.
    fill(cp, std::move(wc));
    auto action = TRY(run.sc->Save(cp));
    // Stop travels as an error so that it leaves through CloseInto: the writer is closed but not
    // finalized, and the checkpoint is already in the consumer's hands.
    if (action == AfterSaveAction::Stop) return errors::Fail(ErrStop());
    return {};
  }

  // Indexes read from a patch or checkpoint must pass here before they are used on the old listing
  // or the pool. With 3 files, 0 to 2 are accepted.
  errors::Result<void> CheckTargetIndex(int64_t ti) const {
    if (ti < 0 || ti >= static_cast<int64_t>(target_.files.size())) {
      return errors::Fail(Corrupted(strfmt::Sprintf("no such target file %d (%d files)", ti, target_.files.size())));
    }
    return {};
  }

  // A block range copied by the entry writer straight from the old file, when the old
  // file is a plain file and the writer can (it writes a plain file too); no value
  // otherwise. Same lengths as the block-copy context: up to the span, less the missing
  // part of a short last block, and less again where the old file ends early.
  errors::Result<std::optional<int64_t>> CopyBlockRange(const pwr::SyncOp& op, const ProgressTrackingWriter& out,
                                                        bowl::EntryWriter& w, pools::Pool& pool) {
    const auto extent = pwr::BlockRangeExtent(pool.GetSize(op.fileIndex), op.blockIndex, op.blockSpan);
    // An invalid range is the context's to report; one that may pass the file's size
    // goes through the writer that stops it there.
    if (!extent || extent->length > out.Remaining()) return std::optional<int64_t>();
    auto rs = pool.GetReadSeeker(op.fileIndex);
    // A failure to open the old file is not reported here. Having no value sends the operation to
    // the block-copy context, which works from the same pool.
    if (!rs || !*rs) return std::optional<int64_t>();
    auto* old = dynamic_cast<io::File*>(rs->get());
    if (!old) return std::optional<int64_t>();
    auto n = w.CopyRange(*old, extent->offset, extent->length);
    if (!n) {
      // The message names the full span, not the shorter length left after a short last block. The
      // product is taken unsigned because signed overflow would be undefined.
      const int64_t nominal = static_cast<int64_t>(static_cast<uint64_t>(op.blockSpan) * pwr::BlockSize);
      return errors::Fail(errors::Wrap(strfmt::Sprintf("While copying %d bytes", nominal), n.error()));
    }
    return *n;
  }

  errors::Result<void> ApplyOp(const pwr::SyncOp& op, ProgressTrackingWriter& out, bowl::EntryWriter& w,
                               pools::Pool& pool) {
    switch (op.type) {
      case pwr::SyncOp::Type::BLOCK_RANGE: {
        TRY(CheckTargetIndex(op.fileIndex));
        // An empty result means nothing was copied directly, and the same range then goes through
        // the context below.
        auto copied = TRY(CopyBlockRange(op, out, w, pool));
        if (copied) {
          // These bytes went around the tracking writer. Without this call its remaining space
          // would be too large and progress would lag behind.
          out.Advance(*copied);
          return {};
        }
        block_op_.type = wsync::OpType::BlockRange;
        block_op_.file_index = op.fileIndex;
        block_op_.block_index = op.blockIndex;
        block_op_.block_span = op.blockSpan;
        // Needs rsync_ctx_, which ProcessRsync creates before it applies its first operation.
        return rsync_ctx_->ApplySingle(out, pool, block_op_);
      }
      case pwr::SyncOp::Type::DATA: {
        // A literal needs no copy into an Operation: write it as it is.
        if (op.data.empty()) return {};
        TRY(out.Write(op.data));
        return {};
      }
      default:
        return errors::Fail(errors::New(strfmt::Sprintf("unknown sync op type: %s", pwr::ToString(op.type))));
    }
  }

  // A fresh file reads its first operation early, to see whether the bowl can place an old file
  // whole. A resumed one skips that test, since its writer already holds output and its next
  // operation is still in the stream.
  errors::Result<void> ProcessRsync(Run& run, const pwr::SyncHeader& sh) {
    const int64_t i = run.c.file_index;
    const tlc::File& file = source_.files[static_cast<size_t>(i)];
    const int64_t size = SourceSize(i);
    std::unique_ptr<bowl::EntryWriter> w;
    bool have_pending = false;

    if (run.c.rsync) {
      auto got = TRY(run.bowl->GetWriter(i));
      w = std::move(got);
      // From here on the writer exists, so failures go through CloseInto; a plain TRY would return
      // without calling Close.
      if (auto r = w->Resume(&run.c.rsync->writer_checkpoint); !r) return CloseInto(w, errors::Fail(r.error()));
      Debug("↺ Resuming rsync entry @ %s / %s", tlc::HumanSize(w->Tell()), tlc::HumanSize(size));
    } else {
      TRY(rctx_->ReadMessage(op_));
      // All conditions are needed for a whole-file match: the range starts at block 0, covers
      // every block, and both files have the same size. Equal block counts alone would let through
      // an old file whose last block has another length.
      if (op_.type == pwr::SyncOp::Type::BLOCK_RANGE && op_.blockIndex == 0) {
        TRY(CheckTargetIndex(op_.fileIndex));
        const auto& old = target_.files[static_cast<size_t>(op_.fileIndex)];
        if (old.size == file.size && op_.blockSpan == pwr::BlockCount(size)) {
          // The whole file is an old one: no operations, the bowl places it.
          TRY(run.bowl->Transpose({op_.fileIndex, i}));
          // The series must still be read to its terminator. Operations after the full-file one
          // are logged and dropped, because the bowl has already been told where the content comes
          // from.
          for (;;) {
            TRY(rctx_->ReadMessage(op_));
            if (op_.type == pwr::SyncOp::Type::HEY_YOU_DID_IT) return {};
            Debug("%s has trailing %s op after full-file op", file.path, pwr::ToString(op_.type));
          }
        }
      }
      Debug("→ Patching (RSync) (%s)", file.path);
      auto got = TRY(run.bowl->GetWriter(i));
      w = std::move(got);
      if (auto r = w->Resume(nullptr); !r) return CloseInto(w, errors::Fail(r.error()));
      // The operation read for the test above has not been applied; the body does that first.
      have_pending = true;
    }

    // Created for the first file that needs it and then reused for later ones.
    if (!rsync_ctx_) rsync_ctx_ = std::make_unique<wsync::Context>();
    ProgressTrackingWriter ptw(w.get(), file.path, size, Fraction(done_output_bytes_),
                               Fraction(SaturatingAdd(done_output_bytes_, size)), consumer_);

    // Written as a lambda so that each error return inside it, those of TRY included, still ends
    // in CloseInto.
    auto body = [&]() -> errors::Result<void> {
      if (have_pending) {
        // Must come before the first save point. The reader is already past this operation, so a
        // checkpoint taken now would lose it on resume.
        TRY(ApplyOp(op_, ptw, *w, *run.pool));
      }
      for (;;) {
        TRY(SavePoint(run, sh, *w,
                      [](Checkpoint& cp, bowl::WriterCheckpoint wc) { cp.rsync = RsyncCheckpoint{std::move(wc)}; }));
        if (auto ok = rctx_->ReadMessage(op_); !ok) return ok;
        if (op_.type == pwr::SyncOp::Type::HEY_YOU_DID_IT) {
          // The length is checked before Finalize, so a file of the wrong size is closed without
          // being finalized.
          if (auto ok = CheckFinalSize(file, *w); !ok) return ok;
          return w->Finalize();
        }
        if (auto ok = ApplyOp(op_, ptw, *w, *run.pool); !ok) return ok;
      }
    };
    return CloseInto(w, body());
  }

  // Every series must make its file exactly as long as the container says.
  static errors::Result<void> CheckFinalSize(const tlc::File& file, const bowl::EntryWriter& w) {
    // The tracking writer stops a file that grows too long; this catches one that ends short, such
    // as 900 bytes written for a declared 1000.
    if (w.Tell() == file.size) return {};
    return errors::Fail(errors::New(
        strfmt::Sprintf("corrupted patch: expected '%s' to be %s (%d bytes) after patching, but it's %s (%d bytes)",
                        file.path, tlc::HumanSize(file.size), file.size, tlc::HumanSize(w.Tell()), w.Tell())));
  }

  // A bsdiff series ends twice: with a control marked eof, then with the ordinary sync terminator
  // read here. Leaving the second unread would make it pass for the next file's header.
  errors::Result<void> ReadBsdiffSentinel() {
    TRY(rctx_->ReadMessage(op_));
    if (op_.type != pwr::SyncOp::Type::HEY_YOU_DID_IT) {
      return errors::Fail(errors::New(strfmt::Sprintf(
          "corrupt patch: expected sentinel SyncOp after bsdiff series, got %s", pwr::ToString(op_.type))));
    }
    return {};
  }

  errors::Result<void> ProcessBsdiff(Run& run, const pwr::SyncHeader& sh) {
    const int64_t i = run.c.file_index;
    const tlc::File& file = source_.files[static_cast<size_t>(i)];
    const int64_t size = file.size;
    int64_t target_index = 0;
    int64_t old_offset = 0;
    // Held for the whole method, because the patch context and the direct copy below use the old
    // file through raw pointers.
    std::shared_ptr<io::ReadSeeker> old;
    std::unique_ptr<bowl::EntryWriter> w;

    if (run.c.bsdiff) {
      // The bsdiff header was consumed before the checkpoint was taken, so the old file's index
      // comes from the checkpoint and not from the stream.
      target_index = run.c.bsdiff->target_index;
      TRY(CheckTargetIndex(target_index));
      auto rs = TRY(run.pool->GetReadSeeker(target_index));
      old = std::move(rs);
      auto got = TRY(run.bowl->GetWriter(i));
      w = std::move(got);
      if (auto r = w->Resume(&run.c.bsdiff->writer_checkpoint); !r) return CloseInto(w, errors::Fail(r.error()));
      Debug("↺ Resuming bsdiff entry @ %s / %s", tlc::HumanSize(w->Tell()), tlc::HumanSize(size));
      old_offset = run.c.bsdiff->old_offset;
    } else {
      pwr::BsdiffHeader bh;
      TRY(rctx_->ReadMessage(bh));
      target_index = bh.targetIndex;
      TRY(CheckTargetIndex(target_index));
      auto rs = TRY(run.pool->GetReadSeeker(target_index));
      old = std::move(rs);
      Debug("→ Patching (BSDiff) (%s)", file.path);
      auto got = TRY(run.bowl->GetWriter(i));
      w = std::move(got);
      if (auto r = w->Resume(nullptr); !r) return CloseInto(w, errors::Fail(r.error()));
    }

    if (!bsdiff_ctx_) bsdiff_ctx_ = std::make_unique<bsdiff::PatchContext>();
    ProgressTrackingWriter ptw(w.get(), file.path, std::max<int64_t>(0, size), Fraction(done_output_bytes_),
                               Fraction(SaturatingAdd(done_output_bytes_, std::max<int64_t>(0, size))), consumer_);

    auto body = [&]() -> errors::Result<void> {
      // Made anew for each file because it carries the position in the old file: 0 for a fresh
      // series, the saved offset for a resumed one.
      auto ipc = TRY(bsdiff_ctx_->NewIndividualPatchContext(old.get(), old_offset, &ptw));
      // Old bytes the series leaves as they are go to the entry writer directly, as block
      // ranges do: copied in the kernel when fresh, kept where they are in place.
      if (auto* old_file = dynamic_cast<io::File*>(old.get())) {
        ipc.SetDirectCopy([&, old_file](int64_t offset, int64_t len) -> errors::Result<std::optional<int64_t>> {
          // Declining leaves the range to the context, whose output goes through the tracking
          // writer and its size check.
          if (len > ptw.Remaining()) return std::optional<int64_t>();
          auto n = TRY(w->CopyRange(*old_file, offset, len));
          if (n) ptw.Advance(*n);
          return n;
        });
      }
      for (;;) {
        // The offset is read when the save happens, after the last applied control, so a resumed
        // series goes on from the matching place in the old file.
        auto saved = SavePoint(run, sh, *w, [&](Checkpoint& cp, bowl::WriterCheckpoint wc) {
          cp.bsdiff = BsdiffCheckpoint{std::move(wc), ipc.old_offset, target_index};
        });
        if (!saved) return saved;
        if (auto ok = rctx_->ReadMessage(ctrl_); !ok) return ok;
        if (!ctrl_.eof) {
          if (auto ok = ipc.Apply(ctrl_); !ok) return ok;
          continue;
        }
        // The order matters: the terminator confirms that the series is complete, the length check
        // confirms the content's size, and only then is the file finalized.
        if (auto ok = ReadBsdiffSentinel(); !ok) return ok;
        if (auto ok = CheckFinalSize(file, *w); !ok) return ok;
        return w->Finalize();
      }
    };
    return CloseInto(w, body());
  }

  std::unique_ptr<wire::ReadContext> rctx_;
  const io::ProgressConsumer* consumer_;
  SaveConsumer* sc_ = nullptr;
  NopSaveConsumer nop_;
  pwr::PatchHeader header_;
  tlc::Container target_;
  tlc::Container source_;
  int64_t touched_files_ = 0;
  std::unique_ptr<wsync::Context> rsync_ctx_;
  std::unique_ptr<bsdiff::PatchContext> bsdiff_ctx_;
  std::optional<IndexWhitelist> whitelist_;
  int64_t total_output_bytes_ = 0;
  // Covers finished files only. The file in progress is reported by its tracking writer, which
  // starts from this value.
  int64_t done_output_bytes_ = 0;

  // Reused for every message, so a patch of millions of operations allocates no
  // message per operation.
  pwr::SyncOp op_;
  pwr::BsdiffControl ctrl_;
  // Filled again for each block range; literal data does not pass through it.
  wsync::Operation block_op_;
};

}  // namespace

// Leaves the reader just behind the two listings, where the first file's series begins.
errors::Result<std::unique_ptr<Patcher>> New(io::SeekableByteSource& source, const io::ProgressConsumer* consumer) {
  auto at = source.Resume(nullptr);
  if (!at) return errors::Fail(at.error());
  // The listings are read from the front of the stream, so a source that starts anywhere else is
  // refused.
  if (*at != 0) return errors::Fail(errors::New(strfmt::Sprintf("expected source to resume at 0, got %d", *at)));

  pwr::PatchHeader header;
  auto rctx = TRY(pwr::OpenPatchStream(source, header));

  tlc::Container target;
  // The old tree's listing comes first in the stream and the new one second; swapping the two
  // reads would exchange their roles.
  TRY(rctx->ReadMessage(target), "reading target container");
  tlc::Container source_container;
  TRY(rctx->ReadMessage(source_container), "reading source container");
  // Refuse hostile listings before a bowl is built from them.
  TRY(bowl::CheckContainer(target, "target"));
  TRY(bowl::CheckContainer(source_container, "source"));

  // The listings are described here because the construction below moves them away.
  if (consumer) {
    consumer->Debug("→ Created patcher");
    consumer->Debug(strfmt::Sprintf("before: %s", target.Stats()));
    consumer->Debug(strfmt::Sprintf(" after: %s", source_container.Stats()));
  }
  return std::unique_ptr<Patcher>(std::make_unique<SavingPatcher>(std::move(rctx), consumer, std::move(header),
                                                                  std::move(target), std::move(source_container)));
}

}  // namespace patcher
