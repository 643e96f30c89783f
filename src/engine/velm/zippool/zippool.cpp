/*
 * Serves the files of a container out of a zip archive, matching the two by cleaned path. An index
 * selects a container file, whose path finds the archive entry and whose size bounds the reader.
 * One sequential and one seekable reader are cached in separate slots, so both kinds can be open
 * at once, but asking either slot for another index closes the reader it held.
 */
#include "engine/velm/zippool/zippool.h"

#include <cstdio>
#include <cstdlib>

#include "base/io/io.h"
#include "base/strfmt/strfmt.h"

namespace zippool {

ZipPool::ZipPool(std::shared_ptr<const tlc::Container> container, std::shared_ptr<const ziparchive::Archive> archive)
    : container_(std::move(container)), archive_(std::move(archive)) {
  for (const auto& e : archive_->Entries()) {
    if (e.IsDir() || e.IsSymlink()) continue;
    // When two names clean to the same path, the later entry wins. The stored pointers refer to
    // the archive's entries, which the shared archive_ keeps alive.
    files_[io::CleanPath(e.name)] = &e;
  }
}

ZipPool::ZipPool(tlc::Container container, std::shared_ptr<const ziparchive::Archive> archive)
    : ZipPool(std::make_shared<const tlc::Container>(std::move(container)), std::move(archive)) {}

errors::Result<const tlc::File*> ZipPool::FileAt(int64_t i) const { return pools::FileAt(*container_, i); }

int64_t ZipPool::GetSize(int64_t i) const {
  auto f = FileAt(i);
  // A bad index also gives 0, so the result alone does not tell it from an empty file.
  return f ? (*f)->size : 0;
}

std::string ZipPool::GetRelativePath(int64_t i) const {
  auto f = FileAt(i);
  return f ? (*f)->path : std::string();
}

errors::Result<std::string> ZipPool::GetPath(int64_t) const {
  return errors::Fail(errors::New("ZipPool does not support GetPath"));
}

errors::Result<std::shared_ptr<io::Reader>> ZipPool::GetReader(int64_t i) {
  if (i != file_index_) {
    if (reader_) {
      auto r = reader_->Close();
      // The slot is emptied before a close error is returned, so the next call opens afresh
      // instead of reusing a closed reader.
      reader_.reset();
      file_index_ = -1;
      if (!r) return errors::Fail(r.error());
    }
    auto f = TRY(FileAt(i));
    auto it = files_.find(f->path);
    if (it == files_.end()) {
      const char* verbose = std::getenv("VERBOSE_ZIP_POOL");
      if (verbose != nullptr && std::string_view(verbose) == "1") {
        std::string list = "\nzip contents:\n";
        for (const auto& e : archive_->Entries()) list += strfmt::Sprintf("\n- %s", e.name);
        std::fwrite(list.data(), 1, list.size(), stdout);
        std::fflush(stdout);
      }
      return errors::Fail(errors::New(strfmt::Sprintf("file not found in zip: %s", f->path)));
    }
    auto r = TRY(archive_->OpenSized(*it->second, f->size));
    reader_ = std::shared_ptr<io::ReadCloser>(std::move(r));
    // Set only after a successful open, so a failed index is tried again on the next call.
    file_index_ = i;
  }
  return std::shared_ptr<io::Reader>(reader_);
}

errors::Result<std::shared_ptr<io::ReadSeeker>> ZipPool::GetReadSeeker(int64_t i) {
  if (i != seek_file_index_) {
    if (read_seeker_) {
      auto r = read_seeker_->Close();
      read_seeker_.reset();
      seek_file_index_ = -1;
      if (!r) return errors::Fail(r.error());
    }
    auto f = TRY(FileAt(i));
    auto it = files_.find(f->path);
    if (it == files_.end()) {
      return errors::Fail(
          errors::WithCause(strfmt::Sprintf("open %s: file does not exist", f->path), io::ErrNotExist()));
    }
    auto r = TRY(archive_->OpenSeekable(*it->second, f->size));
    read_seeker_ = std::shared_ptr<io::ReadSeekCloser>(std::move(r));
    seek_file_index_ = i;
  }
  return std::shared_ptr<io::ReadSeeker>(read_seeker_);
}

// Closes both readers even when the first close fails, and returns the first error. The slots end
// up empty, so a second Close has nothing to do.
errors::Result<void> ZipPool::Close() {
  errors::Result<void> res;
  if (reader_) {
    res = reader_->Close();
    reader_.reset();
  }
  file_index_ = -1;
  if (read_seeker_) {
    auto r = read_seeker_->Close();
    if (res && !r) res = r;
    read_seeker_.reset();
  }
  seek_file_index_ = -1;
  return res;
}

}  // namespace zippool
