// The hand-over of a new game build: the tree prepared in a work directory takes the place of
// "latest", the build that was there moves to its numbered directory, and the channel's
// record is replaced by one naming both. The new record is staged beside the state file,
// then a journal naming the new tree (by its inode) and the three directories is written;
// only then does anything move. While the journal exists the hand-over is unfinished: the
// next Load of the channel looks at which tree "latest" holds and finishes it (the new tree
// moved, or the record already published) or undoes it (nothing moved, nothing published).
//
// Renames are made durable in this order: the staged record and the journal are synced
// before any directory moves; the swap and the record's rename follow each other directly;
// both directories are synced before the old build leaves the work directory; the journal
// goes last. A file system that loses a later rename but keeps an earlier one is thus
// covered: whatever prefix survives, the journal is still there and the recovery completes
// the rest from what it finds.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace appstate {

struct HandOverPlan {
  std::string work;      // the new tree
  std::string latest;    // where it goes
  std::string demoteTo;  // where the build in "latest" goes; empty when none is kept
};

// The staged record: the state file's path with ".next".
std::string StagedPath(const std::string& channel);
// The journal of a hand-over in progress: the state file's path with ".handover".
std::string JournalPath(const std::string& channel);

// A hand-over running in this process. While one lives, Load leaves the channel's journal
// alone; destroying it leaves the journal file as it is (a failed hand-over may need the
// recovery).
class HandOver {
 public:
  // Marks the channel and writes the journal durably. The staged record must be on disk.
  [[nodiscard]] static errors::Result<HandOver> Begin(const std::string& channel, const HandOverPlan& plan);
  HandOver(HandOver&& o) noexcept : channel_(std::move(o.channel_)) { o.channel_.clear(); }
  HandOver& operator=(HandOver&&) = delete;
  ~HandOver();

  // Removes the journal durably: everything it describes is in place, or undone.
  [[nodiscard]] errors::Result<void> Finish();

 private:
  explicit HandOver(std::string channel) : channel_(std::move(channel)) {}
  std::string channel_;
};

// Finishes or undoes an interrupted hand-over of the channel; nothing without a journal. Load
// calls it before it reads the record.
[[nodiscard]] errors::Result<void> RecoverHandOver(const std::string& channel);

}  // namespace appstate
