// Pieces shared by the two bowls; not part of the package's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "quarn/bowl/bowl.h"
#include "quarn/pwr/progress.h"
#include "quarn/wire/source.h"
#include "velm/io/io.h"
#include "velm/safepath/safepath.h"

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
errors::Result<int64_t> CopyAll(wire::Writer& dst, wire::Reader& src, std::span<char> buf);

// Copies the rest of `src` into `dst`, both from their current positions: inside the
// kernel (copy_file_range) where it can, through `buf` otherwise.
errors::Result<int64_t> CopyFile(velm::File& dst, velm::File& src, std::span<char> buf);

// CopyFile when `src` is a plain file, CopyAll otherwise.
errors::Result<int64_t> CopyReader(velm::File& dst, wire::Reader& src, std::span<char> buf);

// Gathers small writes (the framing of overlay ops comes a few bytes at a time) into
// fewer system calls; large writes go through directly. Flush before syncing.
class BufferedWriter final : public wire::Writer {
 public:
  explicit BufferedWriter(wire::Writer* out, size_t capacity = 64 * 1024)
      : out_(out), buf_(std::make_unique_for_overwrite<char[]>(capacity)), cap_(capacity) {}
  errors::Result<size_t> Write(std::string_view data) override;
  errors::Result<void> Flush();

 private:
  wire::Writer* out_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t len_ = 0;
};

// Opens `rel` beneath `root` with O_CREAT in `flags`, creating its parent directories
// (0755) when they are missing.
errors::Result<std::unique_ptr<velm::File>> OpenCreatingParents(const safepath::Root& root, const std::string& rel,
                                                                int flags, mode_t mode);

// A byte source over a file opened beneath a root, for reading staged overlay patches.
// It can checkpoint anywhere, so a requested checkpoint is delivered at once.
class FileByteSource final : public wire::ByteSource {
 public:
  explicit FileByteSource(std::unique_ptr<velm::File> f);
  errors::Result<int64_t> Resume(const wire::ByteSourceCheckpoint* checkpoint) override;
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<uint8_t> ReadByte() override;
  void WantSave() override;
  void SetSourceSaveConsumer(wire::SourceSaveConsumer consumer) override { consumer_ = std::move(consumer); }
  double Progress() const override;
  errors::Result<void> Close() { return file_->Close(); }

 private:
  errors::Result<void> Fill();

  std::unique_ptr<velm::File> file_;
  int64_t size_ = 0;
  int64_t pos_ = 0;  // logical position
  std::unique_ptr<char[]> buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  wire::SourceSaveConsumer consumer_;
};

// Writes one new file in full: the entry writer of the fresh bowl, and of the overlay
// bowl for files whose path is new. The file is not truncated, so a resumed writer
// keeps what was written before its checkpoint.
class FreshEntryWriter final : public EntryWriter {
 public:
  FreshEntryWriter(const safepath::Root* root, std::string rel, uint32_t mode)
      : root_(root), rel_(std::move(rel)), mode_(mode) {}
  ~FreshEntryWriter() override;

  errors::Result<size_t> Write(std::string_view data) override;
  int64_t Tell() const override { return offset_; }
  errors::Result<WriterCheckpoint> Save() override;
  errors::Result<int64_t> Resume(const WriterCheckpoint* checkpoint) override;
  errors::Result<void> Finalize() override { return {}; }
  errors::Result<void> Close() override;
  errors::Result<std::optional<int64_t>> CopyRange(velm::File& src, int64_t offset, int64_t len) override;

 private:
  const safepath::Root* root_;
  std::string rel_;
  uint32_t mode_;
  std::unique_ptr<velm::File> f_;
  int64_t offset_ = 0;
};

}  // namespace bowl::internal
