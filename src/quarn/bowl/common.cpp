#include <fcntl.h>
#include <sys/stat.h>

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
  if (auto ok = c.Validate(); !ok) return errors::Fail(wrap(ok.error()));
  for (const auto& f : c.files) {
    if (f.size < 0)
      return errors::Fail(wrap(errors::New(strfmt::Sprintf("%s has negative size %d", strfmt::Quote(f.path), f.size))));
  }

  // Anything listed beneath a file or a link would be written through it later.
  std::unordered_set<std::string_view> leaves;
  leaves.reserve(c.files.size() + c.symlinks.size());
  for (const auto& f : c.files) leaves.insert(f.path);
  for (const auto& s : c.symlinks) leaves.insert(s.path);
  if (leaves.empty()) return {};
  errors::Result<void> res;
  c.ForEachEntry([&](const tlc::Entry& e) {
    std::string_view p = e.GetPath();
    for (size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1)) {
      std::string_view prefix = p.substr(0, i);
      if (leaves.contains(prefix)) {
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

// ---- FileByteSource ----

namespace {
constexpr size_t kSourceBufSize = 64 * 1024;
}

FileByteSource::FileByteSource(std::unique_ptr<velm::File> f)
    : file_(std::move(f)), buf_(std::make_unique<char[]>(kSourceBufSize)) {
  if (auto st = file_->Stat(); st) size_ = st->st_size;
}

errors::Result<int64_t> FileByteSource::Resume(const wire::ByteSourceCheckpoint* checkpoint) {
  int64_t at = checkpoint ? checkpoint->offset : 0;
  auto r = file_->Seek(at, velm::Whence::Start);
  if (!r) return errors::Fail(r.error());
  pos_ = at;
  buf_pos_ = buf_len_ = 0;
  return at;
}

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
  if (consumer_) consumer_(wire::ByteSourceCheckpoint{pos_, {}});
}

double FileByteSource::Progress() const {
  if (size_ <= 0) return 0;
  return static_cast<double>(pos_) / static_cast<double>(size_);
}

// ---- FreshEntryWriter ----

FreshEntryWriter::~FreshEntryWriter() = default;

errors::Result<int64_t> FreshEntryWriter::Resume(const WriterCheckpoint* checkpoint) {
  if (auto ok = root_->MkdirParents(rel_, 0755); !ok) return errors::Fail(ok.error());
  if (f_) f_.reset();
  auto f = root_->Open(rel_, O_WRONLY | O_CREAT, static_cast<mode_t>((mode_ & 0777) | 0644));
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

errors::Result<WriterCheckpoint> FreshEntryWriter::Save() {
  if (!f_) return errors::Fail(ErrWriteBeforeResume());
  if (auto ok = f_->Sync(); !ok) return errors::Fail(ok.error());
  return WriterCheckpoint{offset_, {}};
}

errors::Result<void> FreshEntryWriter::Close() {
  if (!f_) return {};
  auto f = std::move(f_);
  return f->Close();
}

}  // namespace bowl::internal
