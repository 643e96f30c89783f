/*
 * Turns one range of a regular file, or of bytes in memory, into a sequential source that can stop
 * and resume at any offset. The file source keeps a logical position and adds its base offset only
 * when it calls pread, so the descriptor's own offset is never used and sections can share one
 * descriptor. Small reads and single bytes go through a lazily allocated buffer that Fill loads,
 * while large ones that miss it go straight to the caller's memory. The memory source follows the
 * same position, end and section rules over a string view. Sections share the underlying file or
 * bytes but have their own position.
 */
#include "base/io/filesource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors/format.h"

namespace io {

namespace {

// An offset equal to the length is accepted: it resumes a finished source, whose next read reports
// the end. A null checkpoint passes, meaning a start from zero.
errors::Result<void> CheckResume(const ByteSourceCheckpoint* c, int64_t length) {
  if (c && (c->offset < 0 || c->offset > length)) {
    return errors::Fail(errors::Errorf("cannot resume at offset %d: source holds %d bytes", c->offset, length));
  }
  return {};
}

// Subtracting instead of adding start and length keeps huge values from overflowing. With size 100
// and start 40, length 60 passes and 61 fails; start 100 with length 0 is a valid empty section.
errors::Result<std::pair<int64_t, int64_t>> CheckSection(int64_t start, int64_t length, int64_t size) {
  if (start < 0 || length < 0 || start > size || length > size - start) {
    return errors::Fail(errors::Errorf("invalid section [%d, +%d) of a %d-byte source", start, length, size));
  }
  return std::pair{start, length};
}

}  // namespace

// Shared by a source and its sections, so the descriptor closes when the last of them lets go.
struct FileSource::File {
  int fd = -1;
  std::string path;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

errors::Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Errorf("open %s: %s", path, std::strerror(errno)));
  return Adopt(fd, path);
}

// Release leaves the handle without a descriptor, so its destructor cannot close the one the
// source now owns.
errors::Result<std::unique_ptr<FileSource>> FileSource::Adopt(std::unique_ptr<io::File> f) {
  ORLITH_DCHECK(f && f->Fd() >= 0);
  const std::string name = f->Name();
  return Adopt(f->Release(), name);
}

errors::Result<std::unique_ptr<FileSource>> FileSource::Adopt(int fd, const std::string& path) {
  // The descriptor gets its owner before the checks below, so each failing return also closes it.
  auto file = std::make_shared<File>();
  file->fd = fd;
  file->path = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::Errorf("stat %s: %s", path, std::strerror(errno)));
  // The length comes from st_size and reads use pread, which suit regular files but not pipes or
  // directories.
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::Errorf("open %s: not a regular file", path));
  return std::unique_ptr<FileSource>(new FileSource(std::move(file), 0, st.st_size));
}

FileSource::FileSource(std::shared_ptr<File> file, int64_t base, int64_t length)
    : file_(std::move(file)), base_(base), length_(length) {}

FileSource::~FileSource() = default;

const std::string& FileSource::Path() const {
  // Static, so the reference returned after Close stays valid.
  static const std::string closed;
  return file_ ? file_->path : closed;
}

// The buffer is kept, because Read and ReadByte check whether the new position lies inside it. A
// rejected checkpoint leaves the position alone.
errors::Result<int64_t> FileSource::Resume(const ByteSourceCheckpoint* checkpoint) {
  TRY(CheckResume(checkpoint, length_));
  pos_ = checkpoint ? checkpoint->offset : 0;
  return pos_;
}

// Loads the buffer from the current position, up to its size or the end of the range. With length
// 100000 and position 65536 it asks for 34464 bytes.
errors::Result<void> FileSource::Fill() {
  if (!file_) return errors::Fail(errors::New("read from closed file source"));
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufSize);
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBufSize), length_ - pos_));
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(file_->fd, buf_.get() + got, want - got, base_ + pos_ + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds of the loop may have overwritten the old contents, so the buffer no longer
      // matches buf_start_ and must count as empty.
      buf_len_ = 0;
      return errors::Fail(errors::Errorf("read %s: %s", file_->path, std::strerror(errno)));
    }
    if (n == 0) break;  // the file shrank under us
    got += static_cast<size_t>(n);
  }
  buf_start_ = pos_;
  buf_len_ = got;
  // Bytes read before the file ran out are still served; only a fill that gets nothing while the
  // range promises more is an error.
  if (got == 0 && want > 0)
    return errors::Fail(errors::Wrap(strfmt::Sprintf("read %s", file_->path), ErrUnexpectedEOF()));
  return {};
}

errors::Result<size_t> FileSource::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  // The end is that of the range, so a section stops here even when the file goes on.
  if (pos_ >= length_) return errors::Fail(ErrEOF());
  // Serve from the buffer when our position lies inside it.
  if (pos_ < buf_start_ || pos_ >= buf_start_ + static_cast<int64_t>(buf_len_)) {
    // The buffer and its start stay untouched on this path, so they remain valid if a later Resume
    // moves back into them.
    if (buf.size() >= kBufSize) {
      // Large reads bypass the buffer.
      if (!file_) return errors::Fail(errors::New("read from closed file source"));
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length_ - pos_));
      for (;;) {
        ssize_t n = ::pread(file_->fd, buf.data(), want, base_ + pos_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errors::Fail(errors::Errorf("read %s: %s", file_->path, std::strerror(errno)));
        if (n == 0) return errors::Fail(errors::Wrap(strfmt::Sprintf("read %s", file_->path), ErrUnexpectedEOF()));
        pos_ += n;
        return static_cast<size_t>(n);
      }
    }
    TRY(Fill());
  }
  size_t off = static_cast<size_t>(pos_ - buf_start_);
  // May return less than asked at the buffer's edge: with 65536 bytes buffered from 0, position
  // 65000 and a request for 1000, it copies 536.
  size_t n = std::min(buf.size(), buf_len_ - off);
  std::memcpy(buf.data(), buf_.get() + off, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<uint8_t> FileSource::ReadByte() {
  if (pos_ >= buf_start_ && pos_ < buf_start_ + static_cast<int64_t>(buf_len_)) {
    return static_cast<uint8_t>(buf_[static_cast<size_t>(pos_++ - buf_start_)]);
  }
  if (pos_ >= length_) return errors::Fail(ErrEOF());
  // The position is below the length here, so a successful Fill has loaded at least one byte.
  TRY(Fill());
  return static_cast<uint8_t>(buf_[static_cast<size_t>(pos_++ - buf_start_)]);
}

void FileSource::WantSave() {
  if (consumer_) consumer_(ByteSourceCheckpoint{pos_, {}});
}

double FileSource::Progress() const {
  // An empty range reports 0 rather than dividing by zero.
  if (length_ == 0) return 0;
  return static_cast<double>(pos_) / static_cast<double>(length_);
}

errors::Result<std::unique_ptr<SeekableByteSource>> FileSource::Section(int64_t start, int64_t length) {
  if (!file_) return errors::Fail(errors::New("section of closed file source"));
  TRY(CheckSection(start, length, length_));
  // Bases add up for nested sections: start 20 within a source based at 100 gives base 120. The
  // save consumer is not passed on.
  return std::unique_ptr<SeekableByteSource>(new FileSource(file_, base_ + start, length));
}

errors::Result<void> FileSource::Close() {
  file_.reset();
  buf_.reset();
  // With no buffered bytes, later reads reach the check for a closed file instead of indexing the
  // freed buffer.
  buf_len_ = 0;
  return {};
}

// ---- MemorySource ----

MemorySource::MemorySource(std::string data) : owner_(std::make_shared<const std::string>(std::move(data))) {
  // The view must point into the shared string, since the parameter has been moved from.
  data_ = *owner_;
}

MemorySource::MemorySource(std::shared_ptr<const std::string> owner, std::string_view data)
    : owner_(std::move(owner)), data_(data) {}

// There is no owner, and sections of this source inherit that, so the caller's bytes must outlive
// them as well.
std::unique_ptr<MemorySource> MemorySource::View(std::string_view data) {
  return std::unique_ptr<MemorySource>(new MemorySource(nullptr, data));
}

errors::Result<int64_t> MemorySource::Resume(const ByteSourceCheckpoint* checkpoint) {
  TRY(CheckResume(checkpoint, Size()));
  pos_ = checkpoint ? static_cast<size_t>(checkpoint->offset) : 0;
  return static_cast<int64_t>(pos_);
}

errors::Result<size_t> MemorySource::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return errors::Fail(ErrEOF());
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

errors::Result<uint8_t> MemorySource::ReadByte() {
  if (pos_ >= data_.size()) return errors::Fail(ErrEOF());
  return static_cast<uint8_t>(data_[pos_++]);
}

void MemorySource::WantSave() {
  if (consumer_) consumer_(ByteSourceCheckpoint{static_cast<int64_t>(pos_), {}});
}

double MemorySource::Progress() const {
  if (data_.empty()) return 0;
  return static_cast<double>(pos_) / static_cast<double>(data_.size());
}

errors::Result<std::unique_ptr<SeekableByteSource>> MemorySource::Section(int64_t start, int64_t length) {
  // Checked before substr, which would throw on a start past the end and silently shorten an
  // excessive length.
  TRY(CheckSection(start, length, Size()));
  return std::unique_ptr<SeekableByteSource>(
      new MemorySource(owner_, data_.substr(static_cast<size_t>(start), static_cast<size_t>(length))));
}

}  // namespace io
