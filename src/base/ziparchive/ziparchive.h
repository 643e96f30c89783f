// Read access to zip archives (libzip underneath): the entries in archive order with
// their modes in container form, and decompressing readers over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/io.h"

// libzip handles, declared here so users need not include zip.h.
struct zip_source;
struct zip_error;

namespace ziparchive {

struct Entry {
  // The name as stored (raw bytes, "/"-separated; directories end in "/").
  std::string name;
  uint64_t index = 0;
  // Uncompressed size.
  int64_t size = 0;
  // Container-form mode: permission bits plus the directory or link flag.
  uint32_t mode = 0;

  bool IsDir() const;
  bool IsSymlink() const;
};

class Archive {
 public:
  static errors::Result<std::unique_ptr<Archive>> OpenPath(const std::string& path);
  // Reads the archive through `reader`, whose data is `size` bytes long.
  static errors::Result<std::unique_ptr<Archive>> OpenReader(std::shared_ptr<io::ReadSeeker> reader, int64_t size);
  static errors::Result<std::unique_ptr<Archive>> OpenBytes(std::string data);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::vector<Entry>& Entries() const { return entries_; }
  // A decompressing reader over one entry; it stays usable after the archive is gone.
  // A damaged entry fails on a read (checksums are verified at the end).
  errors::Result<std::unique_ptr<io::ReadCloser>> Open(const Entry& e) const;
  // The whole entry in memory; more than `limit` bytes fails.
  errors::Result<std::string> ReadAll(const Entry& e, int64_t limit) const;
  // A reader over an entry that is listed elsewhere as `size` bytes long: it ends at
  // `size`, and a read there fails when the entry holds more (never past the listed
  // size, whatever the archive says). An entry that ends early ends early.
  errors::Result<std::unique_ptr<io::ReadCloser>> OpenSized(const Entry& e, int64_t size) const;
  // The same, seekable, holding no more than a small buffer in memory: a seek forward
  // reads on, a seek backward decompresses the entry again from its start. The end is
  // the listed size.
  errors::Result<std::unique_ptr<io::ReadSeekCloser>> OpenSeekable(const Entry& e, int64_t size) const;

  struct State;

 private:
  explicit Archive(std::shared_ptr<State> st);
  errors::Result<void> LoadEntries();
  static errors::Result<std::unique_ptr<Archive>> FromSource(std::shared_ptr<State> st, ::zip_source* src,
                                                             ::zip_error& err);

  std::shared_ptr<State> st_;
  std::vector<Entry> entries_;
};

}  // namespace ziparchive
