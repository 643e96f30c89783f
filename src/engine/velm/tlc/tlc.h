// Containers: the listing of one tree (files with sizes, directories, symbolic links,
// each with a mode), as carried inside patch, signature and wounds files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace pools {
class Pool;
}

namespace tlc {

// The common face of files, directories and links.
class Entry {
 public:
  virtual ~Entry() = default;
  virtual const std::string& GetPath() const = 0;
  virtual void SetPath(std::string path) = 0;
  virtual uint32_t GetMode() const = 0;
  virtual void SetMode(uint32_t mode) = 0;
};

// Field numbers: path 1, mode 2.
struct Dir final : Entry {
  std::string path;
  uint32_t mode = 0;

  Dir() = default;
  Dir(std::string p, uint32_t m) : path(std::move(p)), mode(m) {}
  const std::string& GetPath() const override { return path; }
  void SetPath(std::string p) override { path = std::move(p); }
  uint32_t GetMode() const override { return mode; }
  void SetMode(uint32_t m) override { mode = m; }

  void Encode(std::string& out) const;
  void Reset() {
    path.clear();
    mode = 0;
  }
  errors::Result<void> Merge(std::string_view data);
  bool operator==(const Dir& o) const { return path == o.path && mode == o.mode; }
};

// Field numbers: path 1, mode 2, size 3, offset 4.
struct File final : Entry {
  std::string path;
  uint32_t mode = 0;
  int64_t size = 0;
  // The sizes of every file listed before this one, summed.
  int64_t offset = 0;

  File() = default;
  File(std::string p, uint32_t m, int64_t s, int64_t off) : path(std::move(p)), mode(m), size(s), offset(off) {}
  const std::string& GetPath() const override { return path; }
  void SetPath(std::string p) override { path = std::move(p); }
  uint32_t GetMode() const override { return mode; }
  void SetMode(uint32_t m) override { mode = m; }

  void Encode(std::string& out) const;
  void Reset() {
    path.clear();
    mode = 0;
    size = 0;
    offset = 0;
  }
  errors::Result<void> Merge(std::string_view data);
  bool operator==(const File& o) const {
    return path == o.path && mode == o.mode && size == o.size && offset == o.offset;
  }
};

// Field numbers: path 1, mode 2, dest 3.
struct Symlink final : Entry {
  std::string path;
  uint32_t mode = 0;
  // The link's text as stored in the link.
  std::string dest;

  Symlink() = default;
  Symlink(std::string p, uint32_t m, std::string d) : path(std::move(p)), mode(m), dest(std::move(d)) {}
  const std::string& GetPath() const override { return path; }
  void SetPath(std::string p) override { path = std::move(p); }
  uint32_t GetMode() const override { return mode; }
  void SetMode(uint32_t m) override { mode = m; }

  void Encode(std::string& out) const;
  void Reset() {
    path.clear();
    mode = 0;
    dest.clear();
  }
  errors::Result<void> Merge(std::string_view data);
  bool operator==(const Symlink& o) const { return path == o.path && mode == o.mode && dest == o.dest; }
};

enum ForEachOutcome { ForEachContinue = 1, ForEachBreak = 2 };

// Field numbers: files 1, dirs 2, symlinks 3, size 16.
struct Container {
  std::vector<File> files;
  std::vector<Dir> dirs;
  std::vector<Symlink> symlinks;
  // The sum of all file sizes.
  int64_t size = 0;

  void Encode(std::string& out) const;
  // Back to empty; the lists keep their capacity.
  void Reset();
  // Reads fields into the container (entries are appended); unknown fields are skipped.
  // Decoding is protowire::Decode: Reset, then Merge.
  errors::Result<void> Merge(std::string_view data);
  bool operator==(const Container& o) const = default;

  // Creates the tree's skeleton under base_path: every directory, every file at its
  // listed size (existing content kept up to that size), every link. Every path is
  // checked before anything is written, and nothing is written outside base_path.
  errors::Result<void> Prepare(const std::string& base_path) const;
  // Compares this (expected) with `found`; the first difference is the error.
  errors::Result<void> EnsureEqual(const Container& found) const;
  // Lists every path that appears twice across the three lists.
  errors::Result<void> Validate() const;
  // Fails at the first two paths equal once lower-cased.
  errors::Result<void> AssertCaseInsensitiveSafe() const;
  // Fails at the first path that could leave the tree (absolute, "..", empty or "."
  // components, NUL bytes) or that no system could hold (PATH_MAX, NAME_MAX).
  errors::Result<void> ValidatePaths() const;
  // Fails when a path is listed twice (with Validate's report) or beneath a file or a
  // link of this container (a later write there would go through it). Takes time
  // linear in the total length of the paths, however deep they are.
  errors::Result<void> CheckLayout() const;
  // Adds the executable bits to files whose first bytes mark a program. Closes the pool.
  errors::Result<void> FixPermissions(pools::Pool& pool);
  // Dirs, then files, then symlinks, until the callback says ForEachBreak.
  void ForEachEntry(const std::function<ForEachOutcome(Entry&)>& cb);
  void ForEachEntry(const std::function<ForEachOutcome(const Entry&)>& cb) const;

  Container Clone() const { return *this; }
  bool IsSingleFile() const { return files.size() == 1 && dirs.empty() && symlinks.empty(); }
  // "%d files, %d dirs, %d symlinks".
  std::string Stats() const;
  // "<total size> (<Stats>)".
  std::string Format() const;
  std::string String() const { return Format(); }
  // One ls-like line per dir, symlink and file, in that order.
  void Print(const std::function<void(const std::string&)>& output) const;
};

// Text forms used by Print and Validate.
std::string DirLine(const Dir& d);
std::string FileLine(const File& f);
std::string SymlinkLine(const Symlink& s);

// Human-readable byte count ("512 B", "64.00 KiB", "1.50 GiB").
std::string HumanSize(int64_t bytes);

// ---- walks ----

enum FilterResult { FilterKeep = 1, FilterIgnore = 2 };
// Sees an entry's base name.
using FilterFunc = std::function<FilterResult(std::string_view name)>;
FilterResult KeepAll(std::string_view name);

struct WalkOpts {
  // When set, the walk starts at root/WrappedDir and lists entries under that prefix.
  std::string WrappedDir;
  FilterFunc Filter;
  // Follow symbolic links, listing what they point to in their place.
  bool Dereference = false;
};

}  // namespace tlc
