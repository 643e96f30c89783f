// The fresh bowl: builds the new tree in an empty output folder; the old tree is only
// read. Directories and links are made up front; each file is created by whoever writes
// it (an entry writer or a transposition), which opens it once and sets its length and
// mode through that descriptor.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/safepath/safepath.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/bowl/internal.h"
#include "engine/velm/fspool/fspool.h"
#include "engine/velm/pools/pool.h"

namespace bowl {

namespace {

mode_t PermOf(uint32_t mode) { return static_cast<mode_t>(mode & 0777); }

// The process's file mode creation mask, read without changing it (umask(2) would, for
// a moment, for every thread); everything when the kernel does not tell.
mode_t ProcessUmask() {
  static const mode_t mask = [] {
    mode_t m = 0777;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned v = 0;
        if (std::sscanf(line, "Umask: %o", &v) == 1) {
          m = static_cast<mode_t>(v & 0777);
          break;
        }
      }
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

std::string_view ParentOf(std::string_view p) {
  size_t k = p.rfind('/');
  return k == std::string_view::npos ? std::string_view() : p.substr(0, k);
}

std::string_view BaseOf(std::string_view p) {
  size_t k = p.rfind('/');
  return k == std::string_view::npos ? p : p.substr(k + 1);
}

// Makes every directory of `c` beneath `root` with its mode, and every link. Containers
// list a directory's parents before it, so each directory is made with one mkdirat in
// its parent, kept open while its own subdirectories follow; a parent not made just
// before is reached from the root.
errors::Result<void> LayOut(const safepath::Root& root, const tlc::Container& c) {
  struct Made {
    std::string_view path;
    std::unique_ptr<io::File> dir;
  };
  // Bounded, so a hostile depth cannot exhaust the descriptors.
  constexpr size_t kMaxOpen = 32;
  std::vector<Made> open;
  const mode_t umask = ProcessUmask();
  for (const auto& d : c.dirs) {
    const std::string_view parent = ParentOf(d.path);
    while (!open.empty() && open.back().path != parent) open.pop_back();
    int at = root.Fd();
    if (!parent.empty()) {
      if (open.empty()) {
        TRY(root.MkdirAll(parent, 0755));
        auto f = TRY(root.Open(parent, O_RDONLY | O_DIRECTORY, 0));
        open.push_back({parent, std::move(f)});
      }
      at = open.back().dir->Fd();
    }
    const std::string base(BaseOf(d.path));
    const mode_t perm = PermOf(d.mode);
    const bool made = ::mkdirat(at, base.c_str(), perm) == 0;
    if (!made && errno != EEXIST) return errors::Fail(io::MakeOsError("mkdir", root.Join(d.path), errno));
    // No link is followed: whatever else stands there fails here.
    int fd = ::openat(at, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::Fail(io::MakeOsError("open", root.Join(d.path), errno));
    auto dir = std::make_unique<io::File>(fd, root.Join(d.path));
    // mkdir applied the umask; only a mode it cut needs setting again.
    if (!made || (perm & ~umask) != perm) {
      TRY(dir->Chmod(perm));
    }
    if (open.size() < kMaxOpen) open.push_back({d.path, std::move(dir)});
  }
  open.clear();
  for (const auto& s : c.symlinks) {
    TRY(root.RemoveAll(s.path));
    TRY(root.MkdirParents(s.path, 0755));
    TRY(root.Symlink(s.path, s.dest));
  }
  return {};
}

class FreshBowl final : public Bowl {
 public:
  FreshBowl(std::shared_ptr<const tlc::Container> target, std::shared_ptr<const tlc::Container> source,
            pools::Pool* target_pool, safepath::Root output)
      : target_(std::move(target)),
        source_(source),
        target_pool_(target_pool),
        output_pool_(source, output.Path()),
        output_(std::move(output)),
        written_(source_->files.size(), false) {}

  errors::Result<std::unique_ptr<EntryWriter>> GetWriter(int64_t i) override {
    if (i < 0 || i >= static_cast<int64_t>(source_->files.size())) {
      return errors::Fail(errors::New(strfmt::Sprintf("freshbowl: unknown source file %d", i)));
    }
    const tlc::File& f = source_->files[static_cast<size_t>(i)];
    written_[static_cast<size_t>(i)] = true;
    return std::unique_ptr<EntryWriter>(
        std::make_unique<internal::FreshEntryWriter>(&output_, f.path, f.mode, PermOf(f.mode)));
  }

  errors::Result<void> Transpose(const Transposition& t) override {
    if (t.target_index < 0 || t.target_index >= static_cast<int64_t>(target_->files.size()) || t.source_index < 0 ||
        t.source_index >= static_cast<int64_t>(source_->files.size())) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("freshbowl: invalid transposition %d -> %d", t.target_index, t.source_index)));
    }
    auto r = TRY(target_pool_->GetReader(t.target_index));
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(internal::kCopyBufferSize);
    std::span<char> buf(buf_.get(), internal::kCopyBufferSize);
    const tlc::File& f = source_->files[static_cast<size_t>(t.source_index)];
    written_[static_cast<size_t>(t.source_index)] = true;

    if (auto* old = dynamic_cast<io::File*>(r.get())) {
      if (TRY(Share(*old, f))) return {};
    }

    // Never truncated before writing: on ext4 a file cut to zero and written again is
    // flushed to disk when it is closed, which made every copied file wait for the disk.
    auto out = internal::OpenUnshared(output_, f.path, O_WRONLY | O_CREAT | O_NONBLOCK, PermOf(f.mode) | 0644);
    auto st = out ? (*out)->Stat() : errors::Result<struct stat>(errors::Fail(out.error()));
    if (!st || !S_ISREG(st->st_mode)) {
      // Something else is in the way: the pool's writer clears it and truncates.
      auto w = TRY(output_pool_.GetWriter(t.source_index));
      auto n = internal::CopyAll(*w, *r, buf);
      auto closed = w->Close();
      if (!n) return errors::Fail(n.error());
      return closed;
    }
    auto n = internal::CopyReader(**out, *r, buf);
    errors::Result<void> finished;
    if (n && st->st_size > *n) finished = (*out)->Truncate(*n);
    if (n && finished && (st->st_mode & 07777) != PermOf(f.mode)) finished = (*out)->Chmod(PermOf(f.mode));
    if (n && finished) internal::StartWriteback(**out, *n);
    auto closed = (*out)->Close();
    if (!n) return errors::Fail(n.error());
    if (!finished) return finished;
    return closed;
  }

  errors::Result<BowlCheckpoint> Save() override { return BowlCheckpoint{}; }
  errors::Result<void> Resume(const BowlCheckpoint*) override { return {}; }

  // Files no writer or transposition made here (skipped ones, or ones finished before a
  // stop in an earlier run) are made present at their size.
  errors::Result<void> Commit() override {
    for (size_t i = 0; i < source_->files.size(); ++i) {
      if (written_[i]) continue;
      const tlc::File& f = source_->files[i];
      const int flags = O_WRONLY | O_CREAT | O_NONBLOCK;
      auto out = TRY(internal::OpenCreatingParents(output_, f.path, flags, PermOf(f.mode) | 0644));
      auto st = TRY(out->Stat());
      const bool off = st.st_size != f.size || (st.st_mode & 07777) != PermOf(f.mode);
      if (off && S_ISREG(st.st_mode) && st.st_nlink > 1) {
        // Not this file's bytes anyway; its other names keep theirs.
        TRY(out->Close());
        out = TRY(internal::OpenUnshared(output_, f.path, flags, PermOf(f.mode) | 0644));
        st = TRY(out->Stat());
      }
      if (st.st_size != f.size) {
        if (auto ok = out->Truncate(f.size); !ok) return ok;
      }
      if ((st.st_mode & 07777) != PermOf(f.mode)) {
        if (auto ok = out->Chmod(PermOf(f.mode)); !ok) return ok;
      }
      if (auto ok = out->Close(); !ok) return ok;
      written_[i] = true;
    }
    return {};
  }

  errors::Result<void> Close() override { return {}; }

 private:
  // An unchanged file is not written again: the new tree gets a reflink of the old file
  // where the file system offers one (blocks shared, inodes apart), else a hard link to
  // it (the very inode: the bowls and the launcher never write into a file with another
  // name, see internal::Unshare), else the caller copies it. A hard link shares the mode
  // too, so a file whose mode or owner would differ is never linked. False: copy it.
  errors::Result<bool> Share(io::File& old, const tlc::File& f) {
    auto st = TRY(old.Stat());
    if (!S_ISREG(st.st_mode)) return false;
    if (can_clone_ && TRY(Clone(old, f))) return true;
    if (!can_link_ || (st.st_mode & 07777) != PermOf(f.mode) || st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      return false;
    }
    TRY(output_.MkdirParents(f.path, 0755));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto linked = output_.Link(f.path, old);
      if (linked) return true;
      const auto* os = errors::As<io::OsError>(linked.error());
      const int code = os ? os->code : 0;
      if (code == EEXIST && attempt == 0) {
        // Left by an earlier run: already this file, or cleared for the link.
        auto there = TRY(output_.Lstat(f.path));
        if (there.st_dev == st.st_dev && there.st_ino == st.st_ino) return true;
        if (S_ISDIR(there.st_mode)) return false;  // the copy clears it
        TRY(output_.Remove(f.path));
        continue;
      }
      // Across file systems, too many links, or links refused (protected_hardlinks, a
      // file system without them): a copy does.
      if (code == EXDEV || code == EPERM || code == EMLINK || code == EOPNOTSUPP || code == EACCES || code == ENOENT) {
        if (code == EXDEV || code == EOPNOTSUPP) can_link_ = false;
        return false;
      }
      return errors::Fail(linked.error());
    }
    return false;
  }

  // A reflink of `old` at f's path; false, with nothing left there, where the file system
  // has none, which is then not asked again.
  errors::Result<bool> Clone(io::File& old, const tlc::File& f) {
    auto out = TRY(internal::OpenUnshared(output_, f.path, O_WRONLY | O_CREAT | O_NONBLOCK, PermOf(f.mode) | 0644));
    if (::ioctl(out->Fd(), FICLONE, old.Fd()) == 0) {
      errors::Result<void> done;
      auto st = out->Stat();
      if (!st) done = errors::Fail(st.error());
      if (done && (st->st_mode & 07777) != PermOf(f.mode)) done = out->Chmod(PermOf(f.mode));
      auto closed = out->Close();
      if (!done) return errors::Fail(done.error());
      if (!closed) return errors::Fail(closed.error());
      return true;
    }
    const int code = errno;
    (void)out->Close();
    TRY(output_.Remove(f.path));
    if (code == EOPNOTSUPP || code == ENOTTY || code == EINVAL || code == EXDEV || code == EBADF || code == EPERM) {
      can_clone_ = false;
      return false;
    }
    return errors::Fail(io::MakeOsError("clone", output_.Join(f.path), code));
  }

  std::shared_ptr<const tlc::Container> target_;
  std::shared_ptr<const tlc::Container> source_;
  pools::Pool* target_pool_;
  fspool::FsPool output_pool_;
  safepath::Root output_;
  // Files made by this bowl, by source index.
  std::vector<bool> written_;
  std::unique_ptr<char[]> buf_;
  // Cleared once the output's file system has shown it has no reflinks, or no links to
  // the old tree.
  bool can_clone_ = true;
  bool can_link_ = true;
};

}  // namespace

errors::Result<std::unique_ptr<Bowl>> NewFreshBowl(const tlc::Container* target_container,
                                                   const tlc::Container* source_container, pools::Pool* target_pool,
                                                   const std::string& output_folder) {
  if (!target_container) return errors::Fail(errors::New("freshbowl: TargetContainer must not be nil"));
  if (!target_pool) return errors::Fail(errors::New("freshbowl: TargetPool must not be nil"));
  if (!source_container) return errors::Fail(errors::New("freshbowl: SourceContainer must not be nil"));
  if (output_folder.empty()) return errors::Fail(errors::New("freshbowl: must specify OutputFolder"));
  TRY(CheckContainer(*target_container, "target"));
  TRY(CheckContainer(*source_container, "source"));

  TRY(io::MkdirAll(output_folder, 0755));
  auto root = TRY(safepath::Root::Open(output_folder));
  TRY(LayOut(root, *source_container));
  return std::unique_ptr<Bowl>(std::make_unique<FreshBowl>(std::make_shared<const tlc::Container>(*target_container),
                                                           std::make_shared<const tlc::Container>(*source_container),
                                                           target_pool, std::move(root)));
}

}  // namespace bowl
