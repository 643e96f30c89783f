/*
 * Writes a list of entries to disk as a gzip-compressed tar through libarchive or as a zip through
 * libzip. Both writers walk the list once, map each entry's kind to a Unix file type and pass
 * names, link targets and modes on as given. An archive that cannot be opened raises
 * std::runtime_error.
 */
#include "install/extract/fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace fixtures {

void WriteTarGz(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    struct archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.name.c_str());
    archive_entry_set_perm(h, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(h, AE_IFREG);
        // The size goes into the tar header, so it is set before archive_write_header.
        archive_entry_set_size(h, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(h, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink(h, e.data.c_str());
        break;
    }
    archive_write_header(a, h);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(h);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t idx;
    mode_t type = S_IFREG;
    if (e.kind == Entry::Dir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      type = S_IFDIR;
    } else {
      // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
      // entries must stay unchanged until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (e.kind == Entry::Symlink) type = S_IFLNK;
    }
    if (idx < 0) throw std::runtime_error(zip_strerror(z));
    // A zip keeps the Unix mode in the upper 16 bits: a 0644 file gives 0100644 << 16, or
    // 0x81A40000. A symlink is stored like a file, so these bits alone mark it.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace fixtures
