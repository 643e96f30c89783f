// A container's files with no content anywhere: readers yield as many (unwritten)
// bytes as the file is long, writers discard everything.
#pragma once

#include <memory>

#include "engine/velm/pools/pool.h"
#include "engine/velm/tlc/tlc.h"

namespace nullpool {

class NullPool final : public pools::WritablePool {
 public:
  explicit NullPool(std::shared_ptr<const tlc::Container> container);
  explicit NullPool(tlc::Container container);

  int64_t GetSize(int64_t) const override { return 0; }
  errors::Result<std::shared_ptr<io::Reader>> GetReader(int64_t file_index) override;
  errors::Result<std::shared_ptr<io::ReadSeeker>> GetReadSeeker(int64_t file_index) override;
  errors::Result<std::unique_ptr<io::WriteCloser>> GetWriter(int64_t file_index) override;
  errors::Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<const tlc::Container> container_;
};

// Reports `size` bytes read without touching the caller's buffer, then EOF; seeks freely.
class NullReader final : public io::ReadSeekCloser {
 public:
  explicit NullReader(int64_t size) : size_(size) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  errors::Result<void> Close() override { return {}; }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

class NullWriter final : public io::WriteCloser {
 public:
  errors::Result<size_t> Write(std::string_view data) override { return data.size(); }
  errors::Result<void> Close() override { return {}; }
};

}  // namespace nullpool
