// A container's files stored under a base directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/safepath/safepath.h"
#include "engine/velm/pools/pool.h"
#include "engine/velm/tlc/tlc.h"

namespace fspool {

class FsPool final : public pools::WritablePool {
 public:
  FsPool(std::shared_ptr<const tlc::Container> container, std::string base_path);
  FsPool(tlc::Container container, std::string base_path);

  int64_t GetSize(int64_t file_index) const override;
  // The base path joined with the file's path, for messages and for callers that
  // resolve it themselves (through safepath).
  std::string GetPath(int64_t file_index) const;
  std::string GetRelativePath(int64_t file_index) const;

  // Opens the file beneath the base path (links inside the tree are followed while
  // they stay inside). An open error is returned as the system reported it.
  errors::Result<std::shared_ptr<io::ReadSeeker>> GetReadSeeker(int64_t file_index) override;
  errors::Result<std::shared_ptr<io::Reader>> GetReader(int64_t file_index) override;
  // Creates the parents, clears a directory or link in the way, and opens the file
  // truncated with the file's mode | 0644. Never follows a link held by the tree.
  errors::Result<std::unique_ptr<io::WriteCloser>> GetWriter(int64_t file_index) override;
  errors::Result<void> Close() override;

  // When set, serves every index (a pool over a single-file container).
  void SetUniqueReader(std::shared_ptr<io::ReadSeeker> r) { unique_reader_ = std::move(r); }
  const tlc::Container& GetContainer() const { return *container_; }
  const std::string& BasePath() const { return base_path_; }

 private:
  errors::Result<const tlc::File*> FileAt(int64_t file_index) const;

  std::shared_ptr<const tlc::Container> container_;
  std::string base_path_;
  int64_t file_index_ = -1;
  std::shared_ptr<io::File> reader_;
  // The base directory, held open between reads of one file after another (opened on the
  // first read, let go by Close).
  std::optional<safepath::Root> read_root_;
  std::shared_ptr<io::ReadSeeker> unique_reader_;
};

}  // namespace fspool
