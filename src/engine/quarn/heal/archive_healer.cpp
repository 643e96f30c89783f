/*
 * Repairs a damaged tree from a stream of wounds. Do deals with directory and symlink wounds at
 * once on the calling thread and queues file wounds, from which one heal thread copies whole files
 * out of the zip archive. That archive is opened for the first queued file and closed once the
 * thread has been joined. mu_ guards the totals, which both threads change, and archive_mu_ guards
 * the opened archive. SetConsumer and SetLockMap take no lock, so they belong before Do. An error
 * on either side fails the run.
 */
#include "engine/quarn/heal/archive_healer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/safepath/safepath.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/ctxcopy/ctxcopy.h"
#include "engine/velm/fspool/fspool.h"
#include "engine/velm/zippool/zippool.h"

namespace heal {

namespace {

using MaybeError = std::optional<errors::Error>;

// Passes writes on and tells after each one how many bytes went through.
class CountingWriter final : public io::Writer {
 public:
  CountingWriter(io::Writer& w, std::function<void(int64_t)> on_write) : w_(w), on_write_(std::move(on_write)) {}
  errors::Result<size_t> Write(std::string_view data) override {
    auto n = w_.Write(data);
    // Counts the bytes the writer accepted, not those offered; a failed write reports nothing.
    if (n) on_write_(static_cast<int64_t>(*n));
    return n;
  }

 private:
  io::Writer& w_;
  std::function<void(int64_t)> on_write_;
};

// ENOTDIR counts as missing too: if a/b is wanted and a is a regular file, the lookup fails that
// way and nothing exists at a/b.
bool IsMissing(const errors::Error& e) {
  const auto* os = errors::As<io::OsError>(e);
  return io::IsNotExist(e) || (os && (os->code == ENOENT || os->code == ENOTDIR));
}

}  // namespace

// Splits at the first comma only, so the location may hold commas itself: "archive,/data/a,b.zip"
// gives the type "archive" and the location "/data/a,b.zip". Nothing is opened here, so a wrong
// location shows up only when a file needs healing.
errors::Result<std::unique_ptr<Healer>> NewHealer(const std::string& spec, const std::string& target) {
  auto comma = spec.find(',');
  if (comma == std::string::npos) {
    return errors::Fail(errors::New(strfmt::Sprintf("Invalid healer spec: expected 'type,url' but got '%s'", spec)));
  }
  std::string type = spec.substr(0, comma);
  std::string location = spec.substr(comma + 1);
  if (type == "archive") return std::unique_ptr<Healer>(std::make_unique<ArchiveHealer>(target, location));
  if (type == "manifest") return errors::Fail(errors::New("Manifest healer: stub"));
  return errors::Fail(errors::New(strfmt::Sprintf("Unknown healer type %s", type)));
}

// The getters lock because a caller may poll them while Do and its heal thread are still changing
// the values.
bool ArchiveHealer::HasWounds() const {
  std::lock_guard lk(mu_);
  return has_wounds_;
}
int64_t ArchiveHealer::TotalCorrupted() const {
  std::lock_guard lk(mu_);
  return total_corrupted_;
}
int64_t ArchiveHealer::TotalHealed() const {
  std::lock_guard lk(mu_);
  return total_healed_;
}
int64_t ArchiveHealer::TotalHealthy() const {
  std::lock_guard lk(mu_);
  return total_healthy_;
}
int64_t ArchiveHealer::TotalHealing() const {
  std::lock_guard lk(mu_);
  return total_healing_;
}

// Called with mu_ held.
void ArchiveHealer::ReportProgress() {
  // Without a positive size there is no ratio to report. With 200 bytes in all, 100 healthy and 50
  // healed, the progress is 0.75. The consumer runs under mu_, so it must not call the getters,
  // which lock the same mutex.
  if (!container_ || container_->size <= 0) return;
  const double p = static_cast<double>(total_healthy_ + total_healed_) / static_cast<double>(container_->size);
  consumer_.Progress(std::clamp(p, 0.0, 1.0));
}

errors::Result<std::shared_ptr<const ziparchive::Archive>> ArchiveHealer::OpenArchive(const ctx::Context& c) {
  // Held through the whole open, so a second caller waits and then gets the first one's outcome.
  // CloseArchive does not clear archive_err_, so a failure lasts as long as the healer.
  std::lock_guard lk(archive_mu_);
  if (archive_) return archive_;
  if (archive_err_) return errors::Fail(*archive_err_);
  auto fail = [&](errors::Error e) -> errors::Result<std::shared_ptr<const ziparchive::Archive>> {
    archive_err_ = e;
    return errors::Fail(e);
  };
  archive_opened_ = true;
  auto opened = heal::OpenLocation(archive_path, c);
  if (!opened) return fail(errors::Wrap("opening archive", opened.error()));
  // Stored before the zip is read, so that CloseArchive can close the file even when reading it
  // fails.
  archive_file_ = opened->file;
  auto zip = ziparchive::Archive::OpenReader(archive_file_, opened->size);
  if (!zip) return fail(errors::Wrap("reading archive", zip.error()));
  archive_ = std::shared_ptr<const ziparchive::Archive>(std::move(*zip));
  return archive_;
}

void ArchiveHealer::CloseArchive() {
  // Call this only after the heal thread has been joined, because its pool reads through this
  // file.
  std::lock_guard lk(archive_mu_);
  archive_.reset();
  if (archive_file_) {
    (void)archive_file_->Close();
    archive_file_.reset();
  }
}

errors::Result<void> ArchiveHealer::Do(const ctx::Context& c, const tlc::Container& container,
                                       wounds::WoundChannel& wounds) {
  auto [hctx, cancel] = ctx::WithCancel(c);
  {
    std::lock_guard lk(mu_);
    // Only the address is kept, for ReportProgress, so the container must stay alive and unchanged
    // while Do runs.
    container_ = &container;
  }
  // Checked before the tree is touched, since these paths name what gets created, removed and
  // rewritten under target.
  TRY(container.ValidatePaths());
  auto root = TRY(safepath::Root::Open(target));

  const auto& files = container.files;
  auto shared_container = std::make_shared<const tlc::Container>(container);
  // A file is queued at most once, so with this capacity the Send in handle need not wait for the
  // heal thread. The minimum of 1 covers a container without files.
  ctx::Channel<int64_t> queue(std::max<size_t>(files.size(), 1));
  // These two vectors are used only by handle on the calling thread and so need no lock. The first
  // drops repeated wounds of one file, the second remembers whose size is already in
  // total_healthy_.
  std::vector<bool> queued(files.size(), false);
  std::vector<bool> counted_healthy(files.size(), false);
  fspool::FsPool target_pool(shared_container, target);
  // One place is enough: the heal thread sends a single outcome, and heal_error puts back only
  // what it has just taken out.
  ctx::Channel<MaybeError> result(1);

  std::jthread heal_thread([&, hctx = hctx] {
    auto run = [&]() -> MaybeError {
      std::unique_ptr<zippool::ZipPool> zpool;
      auto close_zip = [&]() -> MaybeError {
        if (zpool) {
          if (auto ok = zpool->Close(); !ok) return ok.error();
        }
        return {};
      };
      while (auto i = queue.Receive(hctx)) {
        // Opened only once a file has arrived, so a tree without file wounds needs no archive at
        // all.
        if (!zpool) {
          auto archive = OpenArchive(hctx);
          if (!archive) return archive.error();
          zpool = std::make_unique<zippool::ZipPool>(shared_container, *archive);
        }
        const int64_t index = *i;
        const auto& f = files[static_cast<size_t>(index)];
        // A file with no entry in the map, or a null one, is healed without waiting. Receive
        // returns on a value, on a closed channel and on cancellation alike, so hctx is what tells
        // whether healing may go on.
        if (static_cast<size_t>(index) < lock_map_.size() && lock_map_[static_cast<size_t>(index)]) {
          (void)lock_map_[static_cast<size_t>(index)]->Receive(hctx);
          if (hctx.Done()) {
            (void)close_zip();
            return hctx.Err().value_or(ctx::ErrCanceled());
          }
        }
        consumer_.Debug(strfmt::Sprintf("Healing (%s) %s", f.path, tlc::HumanSize(f.size)));
        auto reader = zpool->GetReader(index);
        if (!reader) {
          (void)close_zip();
          return errors::Wrap(strfmt::Sprintf("opening %s in archive", f.path), reader.error());
        }
        // Looked up for the debug output only; the file is rewritten whatever is found here.
        if (auto st = root.Lstat(f.path)) {
          if (S_ISREG(st->st_mode)) consumer_.Debug(strfmt::Sprintf("Was a file: %s", tlc::HumanSize(st->st_size)));
        } else if (!IsMissing(st.error())) {
          consumer_.Debug(strfmt::Sprintf("Was a file but can't stat: %+v", st.error()));
        }
        auto writer = target_pool.GetWriter(index);
        if (!writer) {
          (void)close_zip();
          return errors::Wrap(strfmt::Sprintf("opening %s for writing", f.path), writer.error());
        }
        // Progress grows with each write rather than each finished file, so a file that fails
        // halfway leaves its bytes in total_healed_.
        CountingWriter counting(**writer, [this](int64_t n) {
          std::lock_guard lk(mu_);
          total_healed_ += n;
          ReportProgress();
        });
        auto copied = ctxcopy::DoBuffer(hctx, counting, **reader);
        if (!copied.ok()) {
          (void)(*writer)->Close();
          (void)close_zip();
          if (errors::Is(*copied.error, ctx::ErrCanceled())) return *copied.error;
          return errors::Wrap(strfmt::Sprintf("healing %s", f.path), *copied.error);
        }
        // Some write errors come up only at close, so a file does not pass as healed before this
        // succeeds.
        if (auto ok = (*writer)->Close(); !ok) {
          (void)close_zip();
          return errors::Wrap(strfmt::Sprintf("closing %s", f.path), ok.error());
        }
        // The reader stops at the listed size; an entry that ends before it cannot heal.
        if (copied.written != f.size) {
          (void)close_zip();
          return errors::New(
              strfmt::Sprintf("healing %s: the archive holds %d of its %d bytes", f.path, copied.written, f.size));
        }
      }
      return close_zip();
    };
    result.Send(run());
  });
  // Runs before the thread is joined on every way out, so it never waits for more work.
  struct StopOnExit {
    ctx::Channel<int64_t>* queue;
    ctx::CancelFunc cancel;
    ArchiveHealer* self;
    ~StopOnExit() {
      // Locals are destroyed in reverse order, so this object must stay declared below
      // heal_thread, whose destructor joins. The usual ways out have closed the queue already, so
      // closing must bear repeating.
      queue->Close();
      cancel();
    }
  } stop_on_exit{&queue, cancel, this};
  // Polls without waiting; no value means the heal thread is still at work. An outcome without an
  // error is put back, or the final Receive would wait for a value that never comes.
  auto heal_error = [&]() -> MaybeError {
    auto r = result.TryReceive();
    if (!r) return {};
    if (*r) return *r;
    result.Send(MaybeError{});
    return {};
  };

  auto handle = [&](const pwr::Wound& w) -> errors::Result<void> {
    // Counted before the kind is looked at, so further wounds of a file already queued still add
    // to the corrupted total.
    if (!wounds::WoundHealthy(w)) {
      std::lock_guard lk(mu_);
      total_corrupted_ += wounds::WoundSize(w);
      has_wounds_ = true;
    }
    switch (w.kind) {
      case pwr::WoundKind::FILE: {
        if (w.index < 0 || static_cast<size_t>(w.index) >= files.size()) {
          return errors::Fail(
              errors::New(strfmt::Sprintf("wound for file %d, which the container does not list", w.index)));
        }
        const auto i = static_cast<size_t>(w.index);
        if (queued[i]) return {};
        consumer_.ProgressLabel(files[i].path);
        {
          std::lock_guard lk(mu_);
          // Take a 100-byte file counted healthy earlier: total_healthy_ falls by 100,
          // total_healing_ grows by 100, and total_healed_ climbs by 100 as it is written, so the
          // progress sum holds it once.
          total_healing_ += files[i].size;
          // Its last block looked intact (a file longer than listed), yet it is rewritten:
          // count it once, as healed.
          if (counted_healthy[i]) total_healthy_ -= files[i].size;
        }
        queued[i] = true;
        // A failed heal thread takes nothing more from the queue, so its error is raised at the
        // next file instead of after the last wound.
        if (auto err = heal_error()) return errors::Fail(errors::Wrap("healing", *err));
        queue.Send(w.index);
        return {};
      }
      case pwr::WoundKind::SYMLINK: {
        if (w.index < 0 || static_cast<size_t>(w.index) >= container.symlinks.size()) {
          return errors::Fail(
              errors::New(strfmt::Sprintf("wound for symlink %d, which the container does not list", w.index)));
        }
        const auto& link = container.symlinks[static_cast<size_t>(w.index)];
        // The link needs its parent directory, and its name must be free, because creating a
        // symlink does not replace an existing entry.
        if (auto ok = root.MkdirParents(link.path, 0755); !ok) return ok;
        if (auto st = root.Lstat(link.path)) {
          // Lstat looks at the entry itself, so a link to a directory is removed as a link and the
          // directory it points to is left alone.
          if (S_ISDIR(st->st_mode)) {
            consumer_.Debug(strfmt::Sprintf("For symlink wound, found dir (%s), doing RemoveAll", link.path));
            if (auto ok = root.RemoveAll(link.path); !ok) return ok;
          } else {
            consumer_.Debug(strfmt::Sprintf("For symlink wound, found file/symlink (%s), doing Remove", link.path));
            if (auto ok = root.Remove(link.path); !ok) return ok;
          }
        } else if (!IsMissing(st.error())) {
          return errors::Fail(st.error());
        }
        consumer_.Debug(strfmt::Sprintf("For symlink wound, doing Symlink (%s) => (%s)", link.path, link.dest));
        return root.Symlink(link.path, link.dest);
      }
      case pwr::WoundKind::DIR: {
        if (w.index < 0 || static_cast<size_t>(w.index) >= container.dirs.size()) {
          return errors::Fail(
              errors::New(strfmt::Sprintf("wound for dir %d, which the container does not list", w.index)));
        }
        const auto& dir = container.dirs[static_cast<size_t>(w.index)];
        if (auto st = root.Lstat(dir.path)) {
          // A symlink to a directory is not a directory to Lstat, so it is removed and a real
          // directory takes its place.
          if (S_ISDIR(st->st_mode)) {
            consumer_.Debug(strfmt::Sprintf("For dir wound, found existing dir (%s), all good", dir.path));
          } else {
            consumer_.Debug(strfmt::Sprintf("For dir wound, found file/symlink (%s), removing", dir.path));
            if (auto ok = root.Remove(dir.path); !ok) return ok;
          }
        } else if (!IsMissing(st.error())) {
          return errors::Fail(st.error());
        }
        consumer_.Debug(strfmt::Sprintf("For dir wound, doing MkdirAll (%s)", dir.path));
        return root.MkdirAll(dir.path, 0755);
      }
      case pwr::WoundKind::CLOSED_FILE: {
        if (w.index < 0 || static_cast<size_t>(w.index) >= files.size()) return {};
        const auto i = static_cast<size_t>(w.index);
        // Only a wound ending exactly at the listed size counts: for a 100-byte file an end of 64
        // adds nothing. The flag keeps a repeated wound from adding the size twice.
        if (!queued[i] && !counted_healthy[i] && w.end == files[i].size) {
          counted_healthy[i] = true;
          std::lock_guard lk(mu_);
          total_healthy_ += files[i].size;
          ReportProgress();
        }
        return {};
      }
      default:
        return errors::Fail(errors::New(strfmt::Sprintf("Unknown wound kind: %d", static_cast<int32_t>(w.kind))));
    }
  };

  MaybeError failure;
  for (;;) {
    auto w = wounds.Receive(hctx);
    if (!w) {
      // Receive gives nothing both for a closed channel and for an ended context; only the second
      // is a failure.
      if (hctx.Done()) failure = hctx.Err().value_or(ctx::ErrCanceled());
      break;
    }
    if (auto ok = handle(*w); !ok) {
      failure = ok.error();
      break;
    }
  }
  if (failure) {
    // The heal thread stops at its next file; wait for it before closing the archive.
    queue.Close();
    // Closing the queue does not wake a heal thread that waits on a file's lock channel or is in
    // the middle of a copy; cancelling does.
    cancel();
    if (heal_thread.joinable()) heal_thread.join();
    CloseArchive();
    return errors::Fail(*failure);
  }
  // Closed but not cancelled, so the heal thread can finish the files still queued before it sends
  // its outcome.
  queue.Close();
  auto r = result.Receive();
  if (heal_thread.joinable()) heal_thread.join();
  CloseArchive();
  if (r && *r) return errors::Fail(errors::Wrap("healing", **r));
  return {};
}

}  // namespace heal
