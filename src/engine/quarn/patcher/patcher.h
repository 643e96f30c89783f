// The patcher reads a patch file and turns the old tree into the new one, file by file:
// each new file's series (block copies and literal data, or bsdiff controls) is fed to
// an entry writer of a bowl, reading old data through a pool. Between two operations it
// can hand a checkpoint to a save consumer, which may tell it to stop; a later Resume
// continues from such a checkpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/errors/errors.h"
#include "base/io/progress.h"
#include "base/io/source.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"
#include "engine/velm/pools/pool.h"
#include "engine/velm/tlc/tlc.h"

namespace patcher {

enum class FileKind : int32_t { Rsync = 1, Bsdiff = 2 };

struct RsyncCheckpoint {
  bowl::WriterCheckpoint writer_checkpoint;
};

struct BsdiffCheckpoint {
  bowl::WriterCheckpoint writer_checkpoint;
  // Position in the old file.
  int64_t old_offset = 0;
  int64_t target_index = 0;
};

// Everything needed to continue a patch: the file in progress, the read position of
// the patch stream (a frame boundary), and the positions of the bowl and entry writer.
struct Checkpoint {
  std::optional<wire::MessageReaderCheckpoint> message_checkpoint;
  int64_t file_index = 0;
  FileKind kind = FileKind::Rsync;
  std::optional<bowl::BowlCheckpoint> bowl_checkpoint;
  std::optional<pwr::SyncHeader> sync_header;
  std::optional<RsyncCheckpoint> rsync;
  std::optional<BsdiffCheckpoint> bsdiff;
};

enum class AfterSaveAction : int32_t { Continue = 1, Stop = 2 };

class SaveConsumer {
 public:
  virtual ~SaveConsumer() = default;
  virtual bool ShouldSave() = 0;
  virtual errors::Result<AfterSaveAction> Save(const Checkpoint& checkpoint) = 0;
};

// "patching was stopped after save!": returned by Resume after a save answered Stop.
// It wraps ctx::ErrCanceled, the one cancellation error.
const errors::Error& ErrStop();

using IndexWhitelist = std::unordered_map<int64_t, bool>;

class Patcher {
 public:
  virtual ~Patcher() = default;
  // Runs the rest of the patch from `checkpoint` (null: from the first file). Closes
  // `target_pool` before returning. Committing the bowl is the caller's business.
  virtual errors::Result<void> Resume(const Checkpoint* checkpoint, pools::Pool& target_pool, bowl::Bowl& bowl) = 0;
  // Null restores the default, which never saves.
  virtual void SetSaveConsumer(SaveConsumer* sc) = 0;
  // How far through the patch file the reader is, 0..1.
  virtual double Progress() const = 0;
  virtual const tlc::Container& GetSourceContainer() const = 0;
  virtual const tlc::Container& GetTargetContainer() const = 0;
  virtual int64_t GetTouchedFiles() const = 0;
  // Only source files whose index maps to true are processed; the others are skipped.
  virtual void SetSourceIndexWhitelist(std::optional<IndexWhitelist> whitelist) = 0;
};

// Reads the header and both containers of the patch in `source`, which must outlive
// the patcher. `consumer` (optional, must outlive it too) receives progress, labels
// and debug messages.
errors::Result<std::unique_ptr<Patcher>> New(io::SeekableByteSource& source,
                                             const io::ProgressConsumer* consumer = nullptr);

}  // namespace patcher
