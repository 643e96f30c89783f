/*
 * Opens a zip archive through libzip from a path, a seekable reader or a byte string, and serves
 * its entries as streams. The open functions build a shared State, wrap the bytes in a libzip
 * source and meet in FromSource, which lists the entries. Readers made later hold that State too,
 * so the libzip handle closes when the last holder goes. They stack: a plain one decompresses, a
 * second enforces a listed size, and a third adds seeking by opening the entry again.
 */
#include "base/ziparchive/ziparchive.h"

#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

#include "base/io/filemode.h"
#include "base/strfmt/strfmt.h"

namespace ziparchive {

namespace {

// The text belongs to `err`, so callers must come here before they call zip_error_fini.
errors::Error ZipError(std::string_view what, zip_error_t* err) {
  return errors::New(strfmt::Sprintf("zip: %s: %s", what, zip_error_strerror(err)));
}

// A libzip source that pulls the archive's bytes from a seekable reader.
struct ReaderSource {
  std::shared_ptr<io::ReadSeeker> reader;
  int64_t size = 0;
  int64_t pos = 0;
  zip_error_t error;
};

// libzip calls this for each operation on the source. After a -1 it asks for the cause with
// ZIP_SOURCE_ERROR, so a failing branch first leaves one in s->error.
zip_int64_t ReaderSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ReaderSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->pos >= s->size || len == 0) return 0;
      // Stops at the stated size even when libzip asks for more: with size 100, pos 90 and len 64,
      // want is 10.
      uint64_t want = std::min<uint64_t>(len, static_cast<uint64_t>(s->size - s->pos));
      // Seeks every time, since the reader is shared and another holder may have moved it.
      auto sk = s->reader->Seek(s->pos, io::Whence::Start);
      if (!sk) {
        zip_error_set(&s->error, ZIP_ER_SEEK, EIO);
        return -1;
      }
      char* out = static_cast<char*>(data);
      uint64_t got = 0;
      while (got < want) {
        auto n = s->reader->Read(std::span<char>(out + got, static_cast<size_t>(want - got)));
        if (!n) {
          if (errors::Is(n.error(), io::ErrEOF())) break;
          zip_error_set(&s->error, ZIP_ER_READ, EIO);
          return -1;
        }
        got += *n;
      }
      s->pos += static_cast<int64_t>(got);
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // Nothing to free: State owns this ReaderSource and deletes it after the handle is gone.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t off = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->pos),
                                                       static_cast<zip_uint64_t>(s->size), data, len, &s->error);
      if (off < 0) return -1;
      s->pos = off;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return s->pos;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

constexpr uint8_t kOsDos = 0, kOsUnix = 3, kOsNtfs = 10, kOsNtfsAlt = 11, kOsVfat = 14, kOsMac = 19;

}  // namespace

struct Archive::State {
  zip_t* za = nullptr;
  std::string bytes;  // backing data for OpenBytes
  std::unique_ptr<ReaderSource> rs;
  // The handle goes first: libzip may still call into rs or refer to bytes, and both members
  // outlive this body.
  ~State() {
    if (za != nullptr) zip_discard(za);
    if (rs) zip_error_fini(&rs->error);
  }
};

bool Entry::IsDir() const { return (mode & io::kModeDir) != 0; }
bool Entry::IsSymlink() const { return (mode & io::kModeSymlink) != 0; }

Archive::Archive(std::shared_ptr<State> st) : st_(std::move(st)) {}
Archive::~Archive() = default;

errors::Result<std::unique_ptr<Archive>> Archive::OpenPath(const std::string& path) {
  auto f = TRY(io::File::Open(path, O_RDONLY));
  auto st = TRY(f->Stat());
  std::shared_ptr<io::ReadSeeker> r(std::move(f));
  return OpenReader(std::move(r), st.st_size);
}

errors::Result<std::unique_ptr<Archive>> Archive::OpenReader(std::shared_ptr<io::ReadSeeker> reader, int64_t size) {
  auto st = std::make_shared<State>();
  st->rs = std::make_unique<ReaderSource>();
  st->rs->reader = std::move(reader);
  st->rs->size = size;
  zip_error_init(&st->rs->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(ReaderSourceCallback, st->rs.get(), &err);
  if (src == nullptr) {
    auto e = ZipError("creating source", &err);
    zip_error_fini(&err);
    return errors::Fail(e);
  }
  return FromSource(std::move(st), src, err);
}

errors::Result<std::unique_ptr<Archive>> Archive::OpenBytes(std::string data) {
  auto st = std::make_shared<State>();
  st->bytes = std::move(data);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 means libzip does not free the buffer. It reads straight from bytes, so that string is
  // moved into State before its address is taken and must not change while the handle lives.
  zip_source_t* src = zip_source_buffer_create(st->bytes.data(), st->bytes.size(), 0, &err);
  if (src == nullptr) {
    auto e = ZipError("creating source", &err);
    zip_error_fini(&err);
    return errors::Fail(e);
  }
  return FromSource(std::move(st), src, err);
}

// Opens the archive over `src` (taken over on success) and reads its directory.
errors::Result<std::unique_ptr<Archive>> Archive::FromSource(std::shared_ptr<State> st, zip_source_t* src,
                                                             zip_error_t& err) {
  st->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (st->za == nullptr) {
    // A failed open leaves the source with us. It is freed while st still holds the data it points
    // to.
    zip_source_free(src);
    auto e = ZipError("opening archive", &err);
    zip_error_fini(&err);
    return errors::Fail(e);
  }
  zip_error_fini(&err);
  std::unique_ptr<Archive> a(new Archive(std::move(st)));
  TRY(a->LoadEntries());
  return a;
}

errors::Result<void> Archive::LoadEntries() {
  zip_int64_t n = zip_get_num_entries(st_->za, 0);
  if (n < 0) return errors::Fail(errors::New("zip: cannot count entries"));
  entries_.clear();
  entries_.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t zs;
    zip_stat_init(&zs);
    // ZIP_FL_ENC_RAW gives names as stored bytes, without conversion to UTF-8. One entry that
    // cannot be examined fails the whole open.
    if (zip_stat_index(st_->za, idx, ZIP_FL_ENC_RAW, &zs) < 0) {
      return errors::Fail(ZipError(strfmt::Sprintf("entry %d", i), zip_get_error(st_->za)));
    }
    Entry e;
    e.index = idx;
    e.name = (zs.valid & ZIP_STAT_NAME) && zs.name != nullptr ? zs.name : "";
    e.size = (zs.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(zs.size) : 0;
    // A size of 2^63 or more turns negative in the cast: 2^63 becomes INT64_MIN and then INT64_MAX
    // here.
    if (e.size < 0) e.size = INT64_MAX;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(st_->za, idx, 0, &opsys, &attr) == 0) {
      switch (opsys) {
        case kOsUnix:
        case kOsMac:
          // Unix modes sit in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 100644, a regular
          // file with permissions 644.
          e.mode = io::FileModeFromUnix(attr >> 16);
          break;
        case kOsDos:
        case kOsNtfs:
        case kOsNtfsAlt:
        case kOsVfat:
          e.mode = io::FileModeFromMsdos(attr);
          break;
        default:
          break;
      }
    }
    // The trailing slash marks a directory even where the attributes gave no flag: "lib/" with
    // mode 0 still becomes one.
    if (!e.name.empty() && e.name.back() == '/') e.mode |= io::kModeDir;
    entries_.push_back(std::move(e));
  }
  return {};
}

namespace {

class EntryReader final : public io::ReadCloser {
 public:
  EntryReader(std::shared_ptr<Archive::State> st, zip_file_t* zf, std::string name)
      : st_(std::move(st)), zf_(zf), name_(std::move(name)) {}
  ~EntryReader() override {
    if (zf_ != nullptr) zip_fclose(zf_);
  }

  errors::Result<size_t> Read(std::span<char> buf) override {
    if (zf_ == nullptr) return errors::Fail(errors::Wrap("read " + name_, io::ErrClosed()));
    // Without this, a 0 from zip_fread for an empty buffer would be taken for the end below.
    if (buf.empty()) return size_t{0};
    zip_int64_t n = zip_fread(zf_, buf.data(), buf.size());
    if (n < 0) return errors::Fail(ZipError("reading " + name_, zip_file_get_error(zf_)));
    if (n == 0) return errors::Fail(io::ErrEOF());
    return static_cast<size_t>(n);
  }

  errors::Result<void> Close() override {
    if (zf_ == nullptr) return {};
    zip_file_t* zf = zf_;
    zf_ = nullptr;
    zip_fclose(zf);
    return {};
  }

 private:
  std::shared_ptr<Archive::State> st_;  // keeps the archive open while we read
  zip_file_t* zf_;
  std::string name_;
};

}  // namespace

namespace {

// Looks the entry up by index alone, the name serving only for messages, so `e` must come from
// this same archive. Takes the State instead of an Archive so that EntrySeeker can reopen an entry
// after the Archive is gone.
errors::Result<std::unique_ptr<io::ReadCloser>> OpenEntry(const std::shared_ptr<Archive::State>& st, const Entry& e) {
  zip_file_t* zf = zip_fopen_index(st->za, e.index, 0);
  if (zf == nullptr) return errors::Fail(ZipError("opening " + e.name, zip_get_error(st->za)));
  return std::unique_ptr<io::ReadCloser>(std::make_unique<EntryReader>(st, zf, e.name));
}

}  // namespace

errors::Result<std::unique_ptr<io::ReadCloser>> Archive::Open(const Entry& e) const { return OpenEntry(st_, e); }

namespace {

// Stops at the listed size: the archive's own sizes come from the same untrusted file.
class SizedReader final : public io::ReadCloser {
 public:
  SizedReader(std::unique_ptr<io::ReadCloser> r, int64_t size, std::string name)
      : r_(std::move(r)), size_(size), name_(std::move(name)) {}

  errors::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (done_ >= size_) {
      // One byte more tells a clean end from an entry longer than listed.
      char probe;
      // TRY returns the inner reader's error, so a clean end leaves here as ErrEOF and a checksum
      // failure as itself. Only a successful read goes on to the error below.
      TRY(r_->Read(std::span<char>(&probe, 1)));
      return errors::Fail(
          errors::New(strfmt::Sprintf("zip: %s: entry holds more than its listed %d bytes", name_, size_)));
    }
    const auto room = static_cast<uint64_t>(size_ - done_);
    if (buf.size() > room) buf = buf.first(static_cast<size_t>(room));
    auto n = r_->Read(buf);
    if (n) done_ += static_cast<int64_t>(*n);
    return n;
  }
  errors::Result<void> Close() override { return r_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> r_;
  const int64_t size_;
  const std::string name_;
  int64_t done_ = 0;
};

// Seek just records pos_, and the next Read brings the stream there. at_ is the decompressed
// offset of r_; the two are equal after a successful non-empty Read. The entry is not opened
// before the first such Read, so a failure to open it shows up there.
class EntrySeeker final : public io::ReadSeekCloser {
 public:
  EntrySeeker(std::shared_ptr<Archive::State> st, Entry e, int64_t size)
      : st_(std::move(st)), entry_(std::move(e)), size_(size) {}

  errors::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return errors::Fail(errors::Wrap("read " + entry_.name, io::ErrClosed()));
    if (buf.empty()) return size_t{0};
    // Decompression cannot run backwards: with at_ 5000 and pos_ 1000 the entry is opened again
    // and 1000 bytes are thrown away below.
    if (!r_ || pos_ < at_) {
      if (r_) (void)r_->Close();
      auto r = TRY(OpenEntry(st_, entry_));
      r_ = std::make_unique<SizedReader>(std::move(r), size_, entry_.name);
      at_ = 0;
    }
    char skip[16 * 1024];
    // Skips at most 16384 bytes a step, so 40000 bytes take at least three. When pos_ lies beyond
    // the end, the inner reader's error ends the Read here.
    while (at_ < pos_) {
      const auto want = static_cast<size_t>(std::min<int64_t>(pos_ - at_, static_cast<int64_t>(sizeof skip)));
      auto n = TRY(r_->Read(std::span<char>(skip, want)));
      at_ += static_cast<int64_t>(n);
    }
    auto n = r_->Read(buf);
    if (!n) return n;
    at_ += static_cast<int64_t>(*n);
    pos_ = at_;
    return n;
  }

  errors::Result<int64_t> Seek(int64_t offset, io::Whence whence) override {
    int64_t base = whence == io::Whence::Start ? 0 : whence == io::Whence::Current ? pos_ : size_;
    int64_t to;
    // A target past the end is accepted; overflow or a negative result is refused and leaves pos_
    // as it was. With size_ 100, an offset of -10 from the end gives 90.
    if (__builtin_add_overflow(base, offset, &to) || to < 0) {
      return errors::Fail(errors::New(strfmt::Sprintf("seek %s: invalid offset %d", entry_.name, offset)));
    }
    pos_ = to;
    return pos_;
  }

  errors::Result<void> Close() override {
    // Needed besides emptying r_, since Read takes an empty r_ as its cue to open the entry.
    closed_ = true;
    if (!r_) return {};
    auto r = std::move(r_);
    return r->Close();
  }

 private:
  std::shared_ptr<Archive::State> st_;  // keeps the archive open while we read
  const Entry entry_;
  const int64_t size_;
  std::unique_ptr<io::ReadCloser> r_;
  int64_t at_ = 0;   // where r_ is
  int64_t pos_ = 0;  // where the next read starts
  bool closed_ = false;
};

}  // namespace

// A negative `size` counts as 0: the first read then just checks that the entry is empty.
errors::Result<std::unique_ptr<io::ReadCloser>> Archive::OpenSized(const Entry& e, int64_t size) const {
  auto r = TRY(Open(e));
  return std::unique_ptr<io::ReadCloser>(
      std::make_unique<SizedReader>(std::move(r), std::max<int64_t>(size, 0), e.name));
}

errors::Result<std::unique_ptr<io::ReadSeekCloser>> Archive::OpenSeekable(const Entry& e, int64_t size) const {
  return std::unique_ptr<io::ReadSeekCloser>(std::make_unique<EntrySeeker>(st_, e, std::max<int64_t>(size, 0)));
}

errors::Result<std::string> Archive::ReadAll(const Entry& e, int64_t limit) const {
  auto r = TRY(Open(e));
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r->Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF())) break;
      return errors::Fail(n.error());
    }
    // Counts the bytes that were really decompressed, not e.size, and checks before appending, so
    // `out` never outgrows the limit. Exactly `limit` bytes pass: with limit 40000, chunks of
    // 32768 and 7232 fit, and one byte more fails.
    if (static_cast<int64_t>(out.size() + *n) > limit) {
      return errors::Fail(errors::New(strfmt::Sprintf("zip: %s: entry larger than %d bytes", e.name, limit)));
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace ziparchive
