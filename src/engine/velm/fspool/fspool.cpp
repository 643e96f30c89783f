/*
 * Serves a container's files, by index, from a directory on disk. Reads go through GetReadSeeker,
 * which keeps one file open and reuses it while the same index is asked for; GetReader adds a
 * rewind. Writes take a separate route that opens the root afresh and clears whatever blocks the
 * path before creating the file. Close drops the cached reader and root, and a later read opens
 * them again.
 */
#include "engine/velm/fspool/fspool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/io/filemode.h"
#include "base/safepath/safepath.h"
#include "base/strfmt/strfmt.h"

namespace fspool {

FsPool::FsPool(std::shared_ptr<const tlc::Container> container, std::string base_path)
    : container_(std::move(container)), base_path_(std::move(base_path)) {}

FsPool::FsPool(tlc::Container container, std::string base_path)
    : FsPool(std::make_shared<const tlc::Container>(std::move(container)), std::move(base_path)) {}

errors::Result<const tlc::File*> FsPool::FileAt(int64_t i) const { return pools::FileAt(*container_, i); }

int64_t FsPool::GetSize(int64_t i) const {
  auto f = FileAt(i);
  // A failed lookup reads as size 0, so callers cannot tell it from an empty file.
  return f ? (*f)->size : 0;
}

std::string FsPool::GetRelativePath(int64_t i) const {
  auto f = FileAt(i);
  return f ? (*f)->path : std::string();
}

std::string FsPool::GetPath(int64_t i) const {
  std::string rel = GetRelativePath(i);
  // Base "out" and "a/b" give "out/a/b"; an empty base gives the relative path alone.
  if (base_path_.empty() || base_path_.back() == '/') return base_path_ + rel;
  return base_path_ + "/" + rel;
}

errors::Result<std::shared_ptr<io::ReadSeeker>> FsPool::GetReadSeeker(int64_t i) {
  if (unique_reader_) return unique_reader_;
  // -1 is also the "nothing open" marker, so an index is checked before the cache is trusted.
  if (i < 0 || !reader_ || i != file_index_) {
    // Switching index closes the shared file, so a reader handed out earlier for another index
    // stops being usable.
    if (reader_) {
      auto r = reader_->Close();
      reader_.reset();
      // The cache is reset before the close result is checked, so after a failure the next call
      // starts clean.
      file_index_ = -1;
      if (!r) return errors::Fail(r.error());
    }
    auto f = TRY(FileAt(i));
    if (!read_root_) read_root_.emplace(TRY(safepath::Root::Open(base_path_)));
    auto file = read_root_->OpenRead(f->path);
    if (!file) return errors::Fail(file.error());
    reader_ = std::shared_ptr<io::File>(std::move(*file));
    // Set only after a successful open, so file_index_ matches reader_.
    file_index_ = i;
  }
  return std::shared_ptr<io::ReadSeeker>(reader_);
}

errors::Result<std::shared_ptr<io::Reader>> FsPool::GetReader(int64_t i) {
  // A file opened just now already stands at its start.
  const bool opened = !unique_reader_ && (i < 0 || !reader_ || i != file_index_);
  // This call changes reader_ and file_index_, so the flag above has to be worked out first.
  auto r = TRY(GetReadSeeker(i));
  // A cached or unique reader may stand wherever its last user left it.
  if (!opened) {
    auto s = r->Seek(0, io::Whence::Start);
    if (!s) return errors::Fail(s.error());
  }
  return std::shared_ptr<io::Reader>(r);
}

errors::Result<std::unique_ptr<io::WriteCloser>> FsPool::GetWriter(int64_t i) {
  auto f = TRY(FileAt(i));
  const std::string& rel = f->path;
  // Refuse a hostile path before creating anything for it.
  if (auto ok = safepath::ValidateRelPath(rel); !ok) return errors::Fail(ok.error());
  auto root = safepath::Root::Open(base_path_);
  if (!root) return errors::Fail(root.error());
  if (auto ok = root->MkdirParents(rel, 0755); !ok) return errors::Fail(ok.error());
  // Looks at the entry itself, not a link's target, so that a link can be recognised and removed.
  auto st = root->Lstat(rel);
  if (st) {
    if (S_ISDIR(st->st_mode)) {
      if (auto ok = root->RemoveAll(rel); !ok) return errors::Fail(ok.error());
    } else if (S_ISLNK(st->st_mode) || (S_ISREG(st->st_mode) && st->st_nlink > 1)) {
      // A file with other names (a build sharing its unchanged files with the one before)
      // is unlinked, never cut: the other names keep their bytes.
      if (auto ok = root->Remove(rel); !ok) return errors::Fail(ok.error());
    }
  } else if (!io::IsNotExist(st.error())) {
    return errors::Fail(st.error());
  }
  // Owner write is always included: 0555 becomes 0755.
  auto mode = static_cast<mode_t>((f->mode & io::kModePerm) | 0644);
  auto file = root->Open(rel, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return errors::Fail(file.error());
  return std::unique_ptr<io::WriteCloser>(std::move(*file));
}

errors::Result<void> FsPool::Close() {
  // Released even when no file is open, as a failed open can leave the root held.
  read_root_.reset();
  if (!reader_) return {};
  auto r = reader_->Close();
  reader_.reset();
  file_index_ = -1;
  return r;
}

}  // namespace fspool
