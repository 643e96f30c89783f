// The archive healer: recreates missing directories and wrong links on the spot and
// rewrites every wounded file in full from a zip archive holding the intact tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ziparchive/ziparchive.h"
#include "engine/quarn/heal/healer.h"
#include "engine/quarn/heal/location.h"

namespace heal {

class ArchiveHealer final : public Healer {
 public:
  ArchiveHealer(std::string target, std::string archive_path)
      : target(std::move(target)), archive_path(std::move(archive_path)) {}

  errors::Result<void> Do(const ctx::Context& c, const tlc::Container& container,
                          wounds::WoundChannel& wounds) override;
  bool HasWounds() const override;
  int64_t TotalCorrupted() const override;
  int64_t TotalHealed() const override;
  void SetConsumer(io::ProgressConsumer consumer) override { consumer_ = std::move(consumer); }
  void SetLockMap(LockMap lock_map) override { lock_map_ = std::move(lock_map); }

  // Bytes of files known intact (their last block was healthy and nothing was wrong).
  int64_t TotalHealthy() const;
  // Bytes of the files queued for healing.
  int64_t TotalHealing() const;
  // Whether the archive was opened (it is only when some file needs healing).
  bool ArchiveOpened() const { return archive_opened_; }

  const std::string target;
  const std::string archive_path;

 private:
  struct Run;
  // Opens the archive once; later calls give the same archive or the same error.
  errors::Result<std::shared_ptr<const ziparchive::Archive>> OpenArchive(const ctx::Context& c);
  void CloseArchive();
  void ReportProgress();

  std::mutex archive_mu_;
  std::atomic<bool> archive_opened_{false};
  std::optional<errors::Error> archive_err_;
  std::shared_ptr<io::ReadSeekCloser> archive_file_;
  std::shared_ptr<const ziparchive::Archive> archive_;

  io::ProgressConsumer consumer_;
  LockMap lock_map_;

  mutable std::mutex mu_;
  int64_t total_corrupted_ = 0;
  int64_t total_healing_ = 0;
  int64_t total_healed_ = 0;
  int64_t total_healthy_ = 0;
  bool has_wounds_ = false;
  const tlc::Container* container_ = nullptr;
};

}  // namespace heal
