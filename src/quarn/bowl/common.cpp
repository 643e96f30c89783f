/*
 * Checks the file lists a bowl is given, and supplies the copy loops, buffering, resumable file
 * reader and entry writer that bowls build on. CheckContainer comes before anything is written;
 * NewFreshBowl runs it on both containers before laying out the tree. Whole-file copies enter at
 * CopyReader, try the kernel through CopyFile and drop to CopyAll, which can finish a half-done
 * copy because both file positions have kept pace. FileByteSource and FreshEntryWriter each track
 * a logical offset that their checkpoints record. FreshEntryWriter needs Resume before Write,
 * CopyRange or Save.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "quarn/bowl/bowl.h"
#include "quarn/bowl/internal.h"
#include "strfmt/strfmt.h"

namespace bowl {

errors::Result<void> CheckContainer(const tlc::Container& c, std::string_view which) {
  auto wrap = [&](const errors::Error& e) { return errors::Wrap(strfmt::Sprintf("invalid %s container", which), e); };
  if (auto ok = c.ValidatePaths(); !ok) return errors::Fail(wrap(ok.error()));
  {
    // Validate formats every entry for its report; only a duplicate needs the report.
    std::unordered_set<std::string_view> seen;
    seen.reserve(c.files.size() + c.dirs.size() + c.symlinks.size());
    bool duplicate = false;
    c.ForEachEntry([&](const tlc::Entry& e) {
      // Breaking at the first repeat keeps the flag true; going on would let the next unique path
      // reset it.
      duplicate = !seen.insert(e.GetPath()).second;
      return duplicate ? tlc::ForEachBreak : tlc::ForEachContinue;
    });
    if (duplicate) {
      if (auto ok = c.Validate(); !ok) return errors::Fail(wrap(ok.error()));
    }
  }
  for (const auto& f : c.files) {
    if (f.size < 0)
      return errors::Fail(wrap(errors::New(strfmt::Sprintf("%s has negative size %d", strfmt::Quote(f.path), f.size))));
  }

  // Anything listed beneath a file or a link would be written through it later.
  std::unordered_set<std::string_view> leaves;
  // The set holds views into the container's own strings, so no paths are copied and the container
  // must stay unchanged while it is in use.
  leaves.reserve(c.files.size() + c.symlinks.size());
  for (const auto& f : c.files) leaves.insert(f.path);
  for (const auto& s : c.symlinks) leaves.insert(s.path);
  if (leaves.empty()) return {};
  errors::Result<void> res;
  c.ForEachEntry([&](const tlc::Entry& e) {
    std::string_view p = e.GetPath();
    // Tests each proper parent of the path: for "a/b/c" that is "a", then "a/b". The full path is
    // left out, so a file never matches its own entry.
    for (size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1)) {
      std::string_view prefix = p.substr(0, i);
      if (leaves.contains(prefix)) {
        // The callback's return value only steers the iteration, so the failure leaves through the
        // captured result.
        res = errors::Fail(wrap(errors::New(
            strfmt::Sprintf("%s lies beneath %s, which is not a directory", strfmt::Quote(p), strfmt::Quote(prefix)))));
        return tlc::ForEachBreak;
      }
    }
    return tlc::ForEachContinue;
  });
  return res;
}

}  // namespace bowl

namespace bowl::internal {

const Switches& GetSwitches() {
  static const Switches s = [] {
    Switches r;
    const char* v = std::getenv("BOWL_OVERLAY_VERBOSE");
    // Only the exact value "1" turns a switch on; unset, "0" and "true" all leave it off.
    r.overlay_verbose = v != nullptr && std::strcmp(v, "1") == 0;
    const char* b = std::getenv("BOWL_DEBUG_BROKEN_RENAME");
    r.broken_rename = b != nullptr && std::strcmp(b, "1") == 0;
    return r;
  }();
  return s;
}

const errors::Error& ErrInvalid() {
  static const errors::Error e = errors::New("invalid argument");
  return e;
}

errors::Error ErrWriteBeforeResume() { return errors::New("tried to write to source before Resume() was called"); }

// Reaching the end of the source is the successful way out. The buffer must not be empty: a reader
// such as FileByteSource answers an empty span with 0 bytes and no error, so the loop would not
// end.
errors::Result<int64_t> CopyAll(wire::Writer& dst, wire::Reader& src, std::span<char> buf) {
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), wire::ErrEOF())) return total;
      return errors::Fail(n.error());
    }
    auto w = dst.Write(std::string_view(buf.data(), *n));
    if (!w) return errors::Fail(w.error());
    total += static_cast<int64_t>(*n);
  }
}

errors::Result<int64_t> CopyFile(velm::File& dst, velm::File& src, std::span<char> buf) {
  int64_t total = 0;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, which the
    // fallback below depends on. Each call asks for at most 1 GiB, so larger files take several
    // rounds.
    ssize_t n = ::copy_file_range(src.Fd(), nullptr, dst.Fd(), nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) {
      // Some kernels report nothing to copy for files whose size they do not know;
      // a copy that has not started goes the ordinary way then.
      if (total > 0) return total;
      // A source already at its end also gets here with a non-zero size; CopyAll then meets the
      // end at once and adds 0.
      auto st = src.Stat();
      if (!st || st->st_size == 0) return total;
      break;
    }
    if (errno == EINTR) continue;
    // Across file systems on older kernels, or where the file system does not take part.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return errors::Fail(velm::MakeOsError("copy_file_range", dst.Name(), errno));
  }
  // Both positions moved with what was copied, so the rest continues from there.
  auto rest = CopyAll(dst, src, buf);
  if (!rest) return errors::Fail(rest.error());
  // If the kernel moved 1000 bytes before refusing and CopyAll moved 24 more, the result is 1024.
  return total + *rest;
}

errors::Result<int64_t> CopyReader(velm::File& dst, wire::Reader& src, std::span<char> buf) {
  if (auto* f = dynamic_cast<velm::File*>(&src)) return CopyFile(dst, *f, buf);
  return CopyAll(dst, src, buf);
}

// ---- BufferedWriter ----

errors::Result<size_t> BufferedWriter::Write(std::string_view data) {
  // What is already buffered must go out first, or a large piece written directly would overtake
  // it. With a capacity of 65536 and 65000 bytes held, a 1000-byte piece flushes first and is then
  // buffered.
  if (len_ + data.size() > cap_) {
    if (auto ok = Flush(); !ok) return errors::Fail(ok.error());
  }
  // The buffer is empty whenever this branch is taken: either the flush above ran, or nothing was
  // held and the piece is exactly the capacity.
  if (data.size() >= cap_) return out_->Write(data);
  std::memcpy(buf_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return data.size();
}

errors::Result<void> BufferedWriter::Flush() {
  if (len_ == 0) return {};
  auto n = out_->Write(std::string_view(buf_.get(), len_));
  // Emptied whether or not the write worked, so a failed piece is not sent a second time.
  len_ = 0;
  if (!n) return errors::Fail(n.error());
  return {};
}

// ---- FileByteSource ----

namespace {
constexpr size_t kSourceBufSize = 64 * 1024;
}

FileByteSource::FileByteSource(std::unique_ptr<velm::File> f)
    : file_(std::move(f)), buf_(std::make_unique_for_overwrite<char[]>(kSourceBufSize)) {
  // The size serves only Progress; if Stat fails it stays 0 and Progress reports 0.
  if (auto st = file_->Stat(); st) size_ = st->st_size;
}

errors::Result<int64_t> FileByteSource::Resume(const wire::ByteSourceCheckpoint* checkpoint) {
  int64_t at = checkpoint ? checkpoint->offset : 0;
  auto r = file_->Seek(at, velm::Whence::Start);
  if (!r) return errors::Fail(r.error());
  pos_ = at;
  // Buffered bytes belong to the old position and must not be served after the seek.
  buf_pos_ = buf_len_ = 0;
  return at;
}

// Overwrites the whole buffer, so callers refill only once every buffered byte has been consumed.
errors::Result<void> FileByteSource::Fill() {
  auto n = file_->Read(std::span<char>(buf_.get(), kSourceBufSize));
  if (!n) return errors::Fail(n.error());
  buf_pos_ = 0;
  buf_len_ = *n;
  return {};
}

errors::Result<size_t> FileByteSource::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (buf_pos_ == buf_len_) {
    if (auto ok = Fill(); !ok) return errors::Fail(ok.error());
  }
  // Serves only what is buffered, so a read may be short: with 10 bytes left, a request for 100
  // returns 10.
  size_t n = std::min(buf.size(), buf_len_ - buf_pos_);
  std::memcpy(buf.data(), buf_.get() + buf_pos_, n);
  buf_pos_ += n;
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<uint8_t> FileByteSource::ReadByte() {
  if (buf_pos_ == buf_len_) {
    if (auto ok = Fill(); !ok) return errors::Fail(ok.error());
  }
  ++pos_;
  return static_cast<uint8_t>(buf_[buf_pos_++]);
}

void FileByteSource::WantSave() {
  // Reports the logical position, not the descriptor's, which read-ahead can put up to 64 KiB
  // further on.
  if (consumer_) consumer_(wire::ByteSourceCheckpoint{pos_, {}});
}

double FileByteSource::Progress() const {
  if (size_ <= 0) return 0;
  return static_cast<double>(pos_) / static_cast<double>(size_);
}

// ---- FreshEntryWriter ----

FreshEntryWriter::~FreshEntryWriter() = default;

errors::Result<std::unique_ptr<velm::File>> OpenCreatingParents(const safepath::Root& root, const std::string& rel,
                                                                int flags, mode_t mode) {
  // The parents usually exist (a fresh bowl laid them out), so try the file first.
  auto f = root.Open(rel, flags, mode);
  // Only a missing path is worth a second try; any other failure goes back unchanged.
  if (f || !velm::IsNotExist(f.error())) return f;
  if (auto ok = root.MkdirParents(rel, 0755); !ok) return errors::Fail(ok.error());
  return root.Open(rel, flags, mode);
}

errors::Result<int64_t> FreshEntryWriter::Resume(const WriterCheckpoint* checkpoint) {
  if (f_) f_.reset();
  // Keeps the permission bits and adds read for all and write for the owner: 0100755 becomes 0755,
  // 0400 becomes 0644. The mode counts only if this call creates the file.
  auto f = OpenCreatingParents(*root_, rel_, O_WRONLY | O_CREAT, static_cast<mode_t>((mode_ & 0777) | 0644));
  if (!f) return errors::Fail(f.error());
  f_ = std::move(*f);
  offset_ = 0;
  if (checkpoint && checkpoint->Offset > 0) {
    auto r = f_->Seek(checkpoint->Offset, velm::Whence::Start);
    if (!r) return errors::Fail(r.error());
    offset_ = checkpoint->Offset;
  }
  return offset_;
}

errors::Result<size_t> FreshEntryWriter::Write(std::string_view data) {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  auto n = f_->Write(data);
  if (!n) return errors::Fail(n.error());
  offset_ += static_cast<int64_t>(*n);
  return *n;
}

errors::Result<std::optional<int64_t>> FreshEntryWriter::CopyRange(velm::File& src, int64_t offset, int64_t len) {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  loff_t at = offset;
  int64_t done = 0;
  while (done < len) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(len - done, int64_t{1} << 30));
    // The source is read at an explicit offset, leaving its own position alone, while the output's
    // position advances so that a later Write continues after the copied range.
    ssize_t n = ::copy_file_range(src.Fd(), &at, f_->Fd(), nullptr, chunk, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) break;  // the old file ends here
    if (errno == EINTR) continue;
    // An empty optional means nothing was copied, so the caller can supply the bytes another way.
    // Once some have been copied, the same errors are real failures.
    if (done == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
      return std::optional<int64_t>();
    }
    return errors::Fail(velm::MakeOsError("copy_file_range", f_->Name(), errno));
  }
  offset_ += done;
  return std::optional<int64_t>(done);
}

errors::Result<WriterCheckpoint> FreshEntryWriter::Save() {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  // Syncing comes before the offset is handed out, so a checkpoint does not claim bytes that were
  // never flushed to disk.
  if (auto ok = f_->Sync(); !ok) return errors::Fail(ok.error());
  return WriterCheckpoint{offset_, {}};
}

errors::Result<void> FreshEntryWriter::Close() {
  if (!f_) return {};
  // Giving up the handle first makes a second Close a no-op, even if this one fails, and makes
  // later writes fail until Resume.
  auto f = std::move(f_);
  return f->Close();
}

}  // namespace bowl::internal
