// Checkpointing sources over a file and over memory. Both can checkpoint at any byte,
// so they hand a checkpoint to the save consumer as soon as one is asked for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/io/source.h"

namespace io {

class FileSource final : public SeekableByteSource, public Closer {
 public:
  static errors::Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  // Over a file already open for reading (one opened beneath a root); takes it over.
  static errors::Result<std::unique_ptr<FileSource>> Adopt(std::unique_ptr<io::File> f);
  ~FileSource() override;

  errors::Result<int64_t> Resume(const ByteSourceCheckpoint* checkpoint) override;
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<uint8_t> ReadByte() override;
  void WantSave() override;
  void SetSourceSaveConsumer(SourceSaveConsumer consumer) override { consumer_ = std::move(consumer); }
  double Progress() const override;
  int64_t Tell() const override { return pos_; }
  int64_t Size() const override { return length_; }
  errors::Result<std::unique_ptr<SeekableByteSource>> Section(int64_t start, int64_t length) override;
  // Releases this source's hold on the file; sections keep their own.
  errors::Result<void> Close() override;

  const std::string& Path() const;

 private:
  struct File;
  FileSource(std::shared_ptr<File> file, int64_t base, int64_t length);
  static errors::Result<std::unique_ptr<FileSource>> Adopt(int fd, const std::string& path);
  errors::Result<void> Fill();

  static constexpr size_t kBufSize = 64 * 1024;

  std::shared_ptr<File> file_;
  int64_t base_ = 0;    // absolute file offset of our position 0
  int64_t length_ = 0;  // bytes in our range
  int64_t pos_ = 0;     // logical position: bytes handed out since position 0
  std::unique_ptr<char[]> buf_;
  int64_t buf_start_ = 0;  // logical position of buf_[0]
  size_t buf_len_ = 0;
  SourceSaveConsumer consumer_;
};

// The same over bytes in memory: either owned, or a view the caller keeps alive.
class MemorySource final : public SeekableByteSource {
 public:
  explicit MemorySource(std::string data);
  static std::unique_ptr<MemorySource> View(std::string_view data);

  errors::Result<int64_t> Resume(const ByteSourceCheckpoint* checkpoint) override;
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<uint8_t> ReadByte() override;
  void WantSave() override;
  void SetSourceSaveConsumer(SourceSaveConsumer consumer) override { consumer_ = std::move(consumer); }
  double Progress() const override;
  int64_t Tell() const override { return static_cast<int64_t>(pos_); }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  errors::Result<std::unique_ptr<SeekableByteSource>> Section(int64_t start, int64_t length) override;

 private:
  MemorySource(std::shared_ptr<const std::string> owner, std::string_view data);

  std::shared_ptr<const std::string> owner_;
  std::string_view data_;
  size_t pos_ = 0;
  SourceSaveConsumer consumer_;
};

}  // namespace io
