// A container's files stored inside a zip archive.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "base/ziparchive/ziparchive.h"
#include "engine/velm/pools/pool.h"
#include "engine/velm/tlc/tlc.h"

namespace zippool {

class ZipPool final : public pools::Pool {
 public:
  ZipPool(std::shared_ptr<const tlc::Container> container, std::shared_ptr<const ziparchive::Archive> archive);
  ZipPool(tlc::Container container, std::shared_ptr<const ziparchive::Archive> archive);

  int64_t GetSize(int64_t file_index) const override;
  std::string GetRelativePath(int64_t file_index) const;
  // Files in an archive have no path of their own: always "ZipPool does not support GetPath".
  errors::Result<std::string> GetPath(int64_t file_index) const;

  // A decompressing reader; a second call for the same index continues where the first
  // one left off. Readers end at the container's size for the file: an entry holding
  // more fails the read there.
  errors::Result<std::shared_ptr<io::Reader>> GetReader(int64_t file_index) override;
  // A seekable reader streaming the entry (nothing of it is kept in memory); seeking
  // backwards decompresses it again from its start.
  errors::Result<std::shared_ptr<io::ReadSeeker>> GetReadSeeker(int64_t file_index) override;
  errors::Result<void> Close() override;

 private:
  errors::Result<const tlc::File*> FileAt(int64_t file_index) const;

  std::shared_ptr<const tlc::Container> container_;
  std::shared_ptr<const ziparchive::Archive> archive_;
  std::unordered_map<std::string, const ziparchive::Entry*> files_;  // cleaned name -> entry
  int64_t file_index_ = -1;
  std::shared_ptr<io::ReadCloser> reader_;
  int64_t seek_file_index_ = -1;
  std::shared_ptr<io::ReadSeekCloser> read_seeker_;
};

}  // namespace zippool
