// Confines paths that come from downloaded data to the tree they are applied to.
//
// A container path must be relative, slash-separated, free of empty, "." and ".."
// components and of NUL bytes. Everything is resolved beneath a root directory
// descriptor: writes never follow a symbolic link held by the tree (neither in a
// parent component nor at the final one), reads follow links only while they stay
// inside the tree. The kernel's openat2 (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS) does
// the resolving where it exists; elsewhere an openat walk, one component at a time
// with O_NOFOLLOW, does the same.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace safepath {

// Payload of every refusal; found with errors::As.
struct UnsafePath {
  std::string path;
  std::string reason;
};

// Fails with "unsafe path %q: <reason>" unless `rel` is a clean relative path of fewer
// than PATH_MAX bytes whose components are at most NAME_MAX bytes each.
errors::Result<void> ValidateRelPath(std::string_view rel);

// A directory that paths are resolved beneath. The root itself is trusted and opened
// as given (following links); only what lies under it is confined.
class Root {
 public:
  static errors::Result<Root> Open(const std::string& dir);
  Root(Root&& other) noexcept;
  Root& operator=(Root&& other) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // The root path joined with `rel` (for messages and callers that need a name).
  std::string Join(std::string_view rel) const;

  // Opens an existing entry for reading. Links inside the tree are followed while
  // they resolve beneath the root; an absolute link or one that climbs out fails.
  errors::Result<std::unique_ptr<io::File>> OpenRead(std::string_view rel) const;
  // Opens with `flags` (O_WRONLY, O_CREAT, O_TRUNC, …) following no link at all.
  errors::Result<std::unique_ptr<io::File>> Open(std::string_view rel, int flags, mode_t mode) const;
  // Creates every missing directory of `rel` (itself included) with `mode`. An existing
  // link or non-directory in the way fails.
  errors::Result<void> MkdirAll(std::string_view rel, mode_t mode) const;
  // MkdirAll of the parent of `rel`.
  errors::Result<void> MkdirParents(std::string_view rel, mode_t mode) const;
  // Creates the link `rel` holding `target` as its text (never resolved here). The parent
  // must exist.
  errors::Result<void> Symlink(std::string_view rel, std::string_view target) const;
  // Creates `rel` as another name of the open file `file` (a hard link to that very inode,
  // whatever its path is now). Fails with an io::OsError ("link") that keeps the errno:
  // EEXIST when `rel` is taken, EXDEV across file systems, EMLINK, EPERM.
  errors::Result<void> Link(std::string_view rel, const io::File& file) const;
  // Removes one entry (a file, a link or an empty directory).
  errors::Result<void> Remove(std::string_view rel) const;
  // Removes `rel` and everything under it without ever descending through a link.
  // Nothing there is not an error.
  errors::Result<void> RemoveAll(std::string_view rel) const;
  errors::Result<struct stat> Lstat(std::string_view rel) const;
  errors::Result<std::string> Readlink(std::string_view rel) const;

 private:
  Root(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Renames `from_rel` under `from` to `to_rel` under `to` (the roots may differ).
errors::Result<void> Rename(const Root& from, std::string_view from_rel, const Root& to, std::string_view to_rel);

// One-shot forms that open the root for the call.
errors::Result<std::unique_ptr<io::File>> OpenBeneath(const std::string& root, std::string_view rel, int flags,
                                                      mode_t mode);
errors::Result<std::unique_ptr<io::File>> OpenReadBeneath(const std::string& root, std::string_view rel);
errors::Result<void> MkdirAllBeneath(const std::string& root, std::string_view rel, mode_t mode);
errors::Result<void> SymlinkBeneath(const std::string& root, std::string_view rel, std::string_view target);
errors::Result<void> RemoveBeneath(const std::string& root, std::string_view rel);
errors::Result<void> RemoveAllBeneath(const std::string& root, std::string_view rel);
errors::Result<void> RenameBeneath(const std::string& from_root, std::string_view from_rel, const std::string& to_root,
                                   std::string_view to_rel);

}  // namespace safepath
