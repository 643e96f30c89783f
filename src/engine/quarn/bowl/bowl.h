// Bowls decide where the files a patch produces land: a fresh bowl builds the new tree
// in an empty directory next to the old one, sharing the old files it keeps unchanged
// (reflinks, else hard links); an overlay bowl stages everything and rewrites the old tree
// in place only in Commit. Neither writes into a file that has another name.
//
// Every path a bowl writes comes from a container read out of a downloaded patch, so
// all of them are resolved beneath the output (or stage) folder without following
// links: a hostile container can make a bowl fail, never write outside those folders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/io/progress.h"
#include "engine/velm/tlc/tlc.h"

namespace pools {
class Pool;
}  // namespace pools

namespace bowl {

// The new file source_index is an exact copy of the old file target_index.
struct Transposition {
  int64_t target_index = 0;
  int64_t source_index = 0;
  bool operator==(const Transposition&) const = default;
};

// What an overlay bowl must remember across a stop of the patcher.
struct OverlayBowlCheckpoint {
  std::vector<Transposition> transpositions;
  std::vector<int64_t> overlay_files;
  std::vector<int64_t> move_files;
  bool operator==(const OverlayBowlCheckpoint&) const = default;
};

// Data is owned by the bowl kind: empty for a fresh bowl.
struct BowlCheckpoint {
  std::variant<std::monostate, OverlayBowlCheckpoint> data;
};

struct OverlayEntryWriterCheckpoint {
  // Bytes of overlay patch written.
  int64_t overlay_offset = 0;
  // Bytes of the old file consumed.
  int64_t read_offset = 0;
  bool operator==(const OverlayEntryWriterCheckpoint&) const = default;
};

struct WriterCheckpoint {
  // Bytes of the new file written.
  int64_t offset = 0;
  // Owned by the writer kind: empty for a fresh entry writer.
  std::variant<std::monostate, OverlayEntryWriterCheckpoint> data;
};

// Receives the content of one new file. Resume must be called before the first Write.
class EntryWriter : public io::Writer {
 public:
  // Bytes of the new file written so far.
  virtual int64_t Tell() const = 0;
  virtual errors::Result<WriterCheckpoint> Save() = 0;
  // Continues at `checkpoint`, or starts the file when it is null; returns the offset.
  virtual errors::Result<int64_t> Resume(const WriterCheckpoint* checkpoint) = 0;
  virtual errors::Result<void> Finalize() = 0;
  virtual errors::Result<void> Close() = 0;
  // Appends up to `len` bytes of `src` read from `offset` (fewer when `src` ends first)
  // without them passing through the caller, and returns the count; no value when this
  // writer must see the bytes, and the caller writes them instead.
  virtual errors::Result<std::optional<int64_t>> CopyRange(io::File& src, int64_t offset, int64_t len) {
    return std::optional<int64_t>();
  }
};

class Bowl {
 public:
  virtual ~Bowl() = default;
  virtual errors::Result<std::unique_ptr<EntryWriter>> GetWriter(int64_t source_index) = 0;
  virtual errors::Result<void> Transpose(const Transposition& t) = 0;
  virtual errors::Result<void> Commit() = 0;
  virtual errors::Result<void> Close() = 0;
  virtual errors::Result<BowlCheckpoint> Save() = 0;
  // Null: starting afresh.
  virtual errors::Result<void> Resume(const BowlCheckpoint* checkpoint) = 0;
};

// Builds the new tree in `output_folder`, reading unchanged files through `target_pool`,
// which must outlive the bowl (the patcher closes it when it returns; the bowl reopens
// files through it as needed). The output folder is laid out (every directory, every
// file at its final size, every link) before this returns.
errors::Result<std::unique_ptr<Bowl>> NewFreshBowl(const tlc::Container* target_container,
                                                   const tlc::Container* source_container, pools::Pool* target_pool,
                                                   const std::string& output_folder);

// Updates `output_folder` (which holds the old tree) in place; until Commit only
// `stage_folder` is written. `consumer` (optional) receives the debug messages.
errors::Result<std::unique_ptr<Bowl>> NewOverlayBowl(const tlc::Container* target_container,
                                                     const tlc::Container* source_container,
                                                     const std::string& output_folder, const std::string& stage_folder,
                                                     const io::ProgressConsumer* consumer = nullptr);

// Suffix of the temporary paths that planned renames pass through ("%s.ostrel-rename-%d").
inline constexpr const char* kRenameSuffix = ".ostrel-rename-";

// Checks a container from a patch before anything is written after it: every path clean
// and relative, no path listed twice, and no entry beneath a file or a link of the same
// container (which would make a later write go through that link).
errors::Result<void> CheckContainer(const tlc::Container& c, std::string_view which);

}  // namespace bowl
