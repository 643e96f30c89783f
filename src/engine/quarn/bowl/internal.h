// Pieces shared by the two bowls; not part of the package's interface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/io/progress.h"
#include "base/io/source.h"
#include "base/safepath/safepath.h"
#include "engine/quarn/bowl/bowl.h"

namespace bowl::internal {

// Serves copies the kernel cannot do between two files (a pool reading from an archive,
// file systems without copy_file_range).
inline constexpr size_t kCopyBufferSize = 256 * 1024;

// The two environment switches, read once per process.
struct Switches {
  bool overlay_verbose = false;  // BOWL_OVERLAY_VERBOSE=1
  bool broken_rename = false;    // BOWL_DEBUG_BROKEN_RENAME=1
};
const Switches& GetSwitches();

// Shared invalid-argument error ("invalid argument").
const errors::Error& ErrInvalid();

// "tried to write to source before Resume() was called"
errors::Error ErrWriteBeforeResume();

// Copies everything `src` yields into `dst` through `buf`.
errors::Result<int64_t> CopyAll(io::Writer& dst, io::Reader& src, std::span<char> buf);

// Copies the rest of `src` into `dst`, both from their current positions: inside the
// kernel (copy_file_range) where it can, through `buf` otherwise.
errors::Result<int64_t> CopyFile(io::File& dst, io::File& src, std::span<char> buf);

// CopyFile when `src` is a plain file, CopyAll otherwise.
errors::Result<int64_t> CopyReader(io::File& dst, io::Reader& src, std::span<char> buf);

// Opens `rel` beneath `root` with O_CREAT in `flags`, creating its parent directories
// (0755) when they are missing.
errors::Result<std::unique_ptr<io::File>> OpenCreatingParents(const safepath::Root& root, const std::string& rel,
                                                              int flags, mode_t mode);

// Writing into a file that has another name would change that name's bytes too: the
// build before an update shares its unchanged files with the new one. So no bowl writes
// into such a file in place; it gives the path an inode of its own first.

// OpenCreatingParents, but a regular file found there with other names is removed and
// made anew (empty): for writers that write the whole file.
errors::Result<std::unique_ptr<io::File>> OpenUnshared(const safepath::Root& root, const std::string& rel, int flags,
                                                       mode_t mode);

// Gives the regular file `rel` an inode of its own, holding the same bytes and mode, when
// it shares one (a copy beside it, renamed over it): for writers that change a file in
// place. Nothing to do, beyond one fstat, for a file with one name.
errors::Result<void> Unshare(const safepath::Root& root, const std::string& rel, std::span<char> buf);

// Suffix of the copy Unshare makes before renaming it into place.
inline constexpr const char* kUnshareSuffix = ".ostrel-unshare";

// Cuts `f` at `size` when an earlier run left it longer, and gives it `mode` (permission
// bits) when it has others; one fstat when there is nothing to do.
errors::Result<void> FinishFile(io::File& f, int64_t size, std::optional<mode_t> mode);

// Starts writing `f`'s dirty pages to disk without waiting for them, when it holds `size`
// bytes or more: the sync that later makes the tree durable then finds most of it written
// while the patch went on. Small files are left to that sync, which writes them in one
// batch rather than one request each.
inline constexpr int64_t kEarlyWritebackSize = 1 << 20;
void StartWriteback(io::File& f, int64_t size);

// Files finished since the last checkpoint, synced together at the next one or at the
// start of Commit rather than each when it is finished: a checkpoint still finds every
// file finished before it on disk, and a patch that takes none pays for one syncfs. One
// syncfs covers every file of a file system, so one descriptor per file system is all
// that is kept, however many files are finished.
class DeferredSyncs {
 public:
  // Takes `f` to sync later.
  errors::Result<void> Add(std::unique_ptr<io::File> f);
  // One syncfs per file system of the files added since the last call.
  errors::Result<void> SyncAll();

 private:
  std::vector<std::pair<dev_t, std::unique_ptr<io::File>>> held_;
};

// Writes one new file in full: the entry writer of the fresh bowl, and of the overlay
// bowl for files whose path is new. Resume opens the file once and never truncates it,
// so a resumed writer keeps what was written before its checkpoint; Finalize cuts it
// at its final length (a file an earlier, longer run left behind keeps no stale tail)
// and, with a `final_mode`, sets its permissions through the same descriptor. With
// `later`, the finished file is synced at the next checkpoint or Commit.
class FreshEntryWriter final : public EntryWriter {
 public:
  FreshEntryWriter(const safepath::Root* root, std::string rel, uint32_t mode, std::optional<mode_t> final_mode,
                   DeferredSyncs* later = nullptr)
      : root_(root), rel_(std::move(rel)), mode_(mode), final_mode_(final_mode), later_(later) {}
  ~FreshEntryWriter() override;

  errors::Result<size_t> Write(std::string_view data) override;
  int64_t Tell() const override { return offset_; }
  errors::Result<WriterCheckpoint> Save() override;
  errors::Result<int64_t> Resume(const WriterCheckpoint* checkpoint) override;
  errors::Result<void> Finalize() override;
  errors::Result<void> Close() override;
  errors::Result<std::optional<int64_t>> CopyRange(io::File& src, int64_t offset, int64_t len) override;

 private:
  const safepath::Root* root_;
  std::string rel_;
  uint32_t mode_;
  std::optional<mode_t> final_mode_;
  DeferredSyncs* later_;
  std::unique_ptr<io::File> f_;
  int64_t offset_ = 0;
};

}  // namespace bowl::internal
