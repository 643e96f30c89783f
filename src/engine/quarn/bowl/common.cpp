#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/bowl/internal.h"

namespace bowl {

errors::Result<void> CheckContainer(const tlc::Container& c, std::string_view which) {
  auto wrap = [&](const errors::Error& e) { return errors::Wrap(strfmt::Sprintf("invalid %s container", which), e); };
  if (auto ok = c.ValidatePaths(); !ok) return errors::Fail(wrap(ok.error()));
  if (auto ok = c.CheckLayout(); !ok) return errors::Fail(wrap(ok.error()));
  for (const auto& f : c.files) {
    if (f.size < 0)
      return errors::Fail(wrap(errors::New(strfmt::Sprintf("%s has negative size %d", strfmt::Quote(f.path), f.size))));
  }
  return {};
}

}  // namespace bowl

namespace bowl::internal {

const Switches& GetSwitches() {
  static const Switches s = [] {
    Switches r;
    const char* v = std::getenv("BOWL_OVERLAY_VERBOSE");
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

errors::Result<int64_t> CopyAll(io::Writer& dst, io::Reader& src, std::span<char> buf) {
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF())) return total;
      return errors::Fail(n.error());
    }
    TRY(dst.Write(std::string_view(buf.data(), *n)));
    total += static_cast<int64_t>(*n);
  }
}

errors::Result<int64_t> CopyFile(io::File& dst, io::File& src, std::span<char> buf) {
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(src.Fd(), nullptr, dst.Fd(), nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) {
      // Some kernels report nothing to copy for files whose size they do not know;
      // a copy that has not started goes the ordinary way then.
      if (total > 0) return total;
      auto st = src.Stat();
      if (!st || st->st_size == 0) return total;
      break;
    }
    if (errno == EINTR) continue;
    // Across file systems on older kernels, or where the file system does not take part.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return errors::Fail(io::MakeOsError("copy_file_range", dst.Name(), errno));
  }
  // Both positions moved with what was copied, so the rest continues from there.
  auto rest = TRY(CopyAll(dst, src, buf));
  return total + rest;
}

errors::Result<int64_t> CopyReader(io::File& dst, io::Reader& src, std::span<char> buf) {
  if (auto* f = dynamic_cast<io::File*>(&src)) return CopyFile(dst, *f, buf);
  return CopyAll(dst, src, buf);
}

errors::Result<void> FinishFile(io::File& f, int64_t size, std::optional<mode_t> mode) {
  auto st = TRY(f.Stat());
  if (st.st_size > size) {
    if (auto ok = f.Truncate(size); !ok) return ok;
  }
  if (mode && (st.st_mode & 07777) != *mode) return f.Chmod(*mode);
  return {};
}

void StartWriteback(io::File& f, int64_t size) {
  if (size < kEarlyWritebackSize) return;
  // Only a hint: where the kernel refuses, the final sync does all the work as before.
  (void)::sync_file_range(f.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// ---- DeferredSyncs ----

errors::Result<void> DeferredSyncs::Add(std::unique_ptr<io::File> f) {
  auto st = TRY(f->Stat());
  for (const auto& [dev, held] : held_) {
    if (dev == st.st_dev) return f->Close();
  }
  held_.emplace_back(st.st_dev, std::move(f));
  return {};
}

errors::Result<void> DeferredSyncs::SyncAll() {
  // One syncfs per file system writes back and commits everything at once; an fsync per
  // file would wait for a journal commit and a cache flush each (about 3 ms apiece here,
  // against 13 ms for one syncfs covering 300 files).
  errors::Result<void> res;
  for (auto& [dev, f] : held_) {
    if (::syncfs(f->Fd()) != 0 && res) res = errors::Fail(io::MakeOsError("syncfs", f->Name(), errno));
    if (auto ok = f->Close(); res && !ok) res = ok;
  }
  held_.clear();
  return res;
}

// ---- FreshEntryWriter ----

FreshEntryWriter::~FreshEntryWriter() = default;

errors::Result<std::unique_ptr<io::File>> OpenCreatingParents(const safepath::Root& root, const std::string& rel,
                                                              int flags, mode_t mode) {
  // The parents usually exist (a fresh bowl laid them out), so try the file first.
  auto f = root.Open(rel, flags, mode);
  if (f || !io::IsNotExist(f.error())) return f;
  TRY(root.MkdirParents(rel, 0755));
  return root.Open(rel, flags, mode);
}

errors::Result<std::unique_ptr<io::File>> OpenUnshared(const safepath::Root& root, const std::string& rel, int flags,
                                                       mode_t mode) {
  auto f = TRY(OpenCreatingParents(root, rel, flags, mode));
  auto st = TRY(f->Stat());
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return f;
  TRY(f->Close());
  TRY(root.Remove(rel));
  return root.Open(rel, flags, mode);
}

errors::Result<void> Unshare(const safepath::Root& root, const std::string& rel, std::span<char> buf) {
  auto in = TRY(root.Open(rel, O_RDONLY | O_NONBLOCK, 0));
  auto st = TRY(in->Stat());
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return in->Close();
  const std::string tmp = rel + kUnshareSuffix;
  if (auto ok = root.Remove(tmp); !ok && !io::IsNotExist(ok.error())) return ok;
  const mode_t perm = st.st_mode & 07777;
  auto out = TRY(root.Open(tmp, O_WRONLY | O_CREAT | O_EXCL, perm));
  // The copy may well be a reflink: then this costs no more than the link did.
  auto copied = CopyFile(*out, *in, buf);
  errors::Result<void> done = copied ? out->Chmod(perm) : errors::Result<void>(errors::Fail(copied.error()));
  if (done) done = out->Close();
  (void)in->Close();
  if (done) done = safepath::Rename(root, tmp, root, rel);
  if (!done) (void)root.Remove(tmp);
  return done;
}

errors::Result<int64_t> FreshEntryWriter::Resume(const WriterCheckpoint* checkpoint) {
  if (f_) f_.reset();
  auto f = TRY(OpenUnshared(*root_, rel_, O_WRONLY | O_CREAT, static_cast<mode_t>((mode_ & 0777) | 0644)));
  f_ = std::move(f);
  offset_ = 0;
  if (checkpoint && checkpoint->offset > 0) {
    TRY(f_->Seek(checkpoint->offset, io::Whence::Start));
    offset_ = checkpoint->offset;
  }
  return offset_;
}

errors::Result<size_t> FreshEntryWriter::Write(std::string_view data) {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  auto n = TRY(f_->Write(data));
  offset_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<std::optional<int64_t>> FreshEntryWriter::CopyRange(io::File& src, int64_t offset, int64_t len) {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  loff_t at = offset;
  int64_t done = 0;
  while (done < len) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(len - done, int64_t{1} << 30));
    ssize_t n = ::copy_file_range(src.Fd(), &at, f_->Fd(), nullptr, chunk, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) break;  // the old file ends here
    if (errno == EINTR) continue;
    if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
      return std::optional<int64_t>();
    }
    return errors::Fail(io::MakeOsError("copy_file_range", f_->Name(), errno));
  }
  offset_ += done;
  return std::optional<int64_t>(done);
}

errors::Result<void> FreshEntryWriter::Finalize() {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  TRY(FinishFile(*f_, offset_, final_mode_));
  StartWriteback(*f_, offset_);
  if (later_) return later_->Add(std::move(f_));
  return {};
}

errors::Result<WriterCheckpoint> FreshEntryWriter::Save() {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  TRY(f_->Sync());
  return WriterCheckpoint{offset_, {}};
}

errors::Result<void> FreshEntryWriter::Close() {
  if (!f_) return {};
  auto f = std::move(f_);
  return f->Close();
}

}  // namespace bowl::internal
