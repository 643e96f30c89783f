/*
 * Unpacks a zip or a gzipped tar into a destination that is cleared first. Archive removes the old
 * directory, sets one byte budget from the archive's size and picks the format by file extension.
 * Both extractors then take entries through the same steps: the rewrite may rename or drop one,
 * SafePath refuses a name that leaves the destination, and files and directories are created
 * through a safepath::Root opened there. File data is charged to the budget before it is written,
 * and synced before the file is closed. The first error ends the extraction.
 */
#include "install/extract/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/errors/format.h"
#include "base/io/filemode.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/safepath/safepath.h"
#include "base/ziparchive/ziparchive.h"
#include "install/extract/internal.h"

namespace extract {

namespace {

constexpr size_t kCopyBuffer = 64 << 10;
constexpr mode_t kDirMode = 0755;
// Runtimes and launchers compress a few times over; a hundredfold is far beyond any real one.
constexpr int64_t kMaxExpansion = 100;
// Small archives get at least 64 MiB, so a tiny but highly compressible one still unpacks.
constexpr int64_t kMinLimit = int64_t{64} << 20;

// Bytes the extraction may still write.
class Budget {
 public:
  explicit Budget(int64_t limit) : limit_(limit), left_(limit) {}
  errors::Result<void> Take(size_t n) {
    // Checked before subtracting, so left_ does not drop below zero; using up the limit exactly is
    // allowed.
    if (static_cast<int64_t>(n) > left_) return errors::Fail(errors::Errorf("archive expands beyond %d bytes", limit_));
    left_ -= static_cast<int64_t>(n);
    return {};
  }

 private:
  const int64_t limit_;
  int64_t left_;
};

// The lower-cased text from the last "." of the last path element; empty without one.
std::string Extension(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  // "a/jre.tar.gz" gives ".gz".
  std::string base = path.substr(path.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = base.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The path of `full` (accepted by SafePath) below `dest`; empty for `dest` itself.
std::string RelativeTo(const std::string& dest, const std::string& full) {
  // Both are cleaned so that the lengths match up: dest "/d/jre/" and full "/d/jre/bin/java" give
  // "bin/java". Only "/" already ends in the separator, hence its own case.
  std::string d = internal::Clean(dest), f = internal::Clean(full);
  if (f == d) return {};
  return d == "/" ? f.substr(1) : f.substr(d.size() + 1);
}

// The target and its missing parents, 0755.
errors::Result<void> MkdirTarget(const std::string& dest) { return io::MkdirAll(dest); }

// ---- zip

errors::Result<void> CopyZipEntry(io::Reader& in, io::File& out, Budget& budget) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF())) return {};
      return errors::Fail(n.error());
    }
    // The end is reported as an EOF error, not as an empty read, so the loop asks again.
    if (*n == 0) continue;
    TRY(budget.Take(*n));
    TRY(out.Write(std::string_view(buf.data(), *n)));
  }
}

errors::Result<void> extractZipFile(const ziparchive::Archive& ar, const ziparchive::Entry& e,
                                    const safepath::Root& root, const std::string& rel, Budget& budget) {
  TRY(root.MkdirParents(rel, kDirMode));
  ASSIGN_OR_RETURN(auto in, ar.Open(e));
  auto out = root.Open(rel, O_WRONLY | O_CREAT | O_TRUNC, e.mode & io::kModePerm);
  if (!out) {
    (void)in->Close();  // the open failure is the error worth returning
    return errors::Fail(out.error());
  }
  // Sync and Close run even after a failed copy, so the file does not stay open; the checks below
  // then report the earliest failure.
  auto copied = CopyZipEntry(*in, **out, budget);
  auto synced = (*out)->Sync();
  auto closed = (*out)->Close();
  (void)in->Close();  // a damaged entry has already failed its reads
  TRY(copied);
  TRY(synced);
  TRY(closed);
  return {};
}

errors::Result<void> extractZip(const std::string& path, const std::string& dest, const Progress& progress,
                                const Rewrite& rewrite, Budget& budget) {
  ASSIGN_OR_RETURN(auto ar, ziparchive::Archive::OpenPath(path));
  TRY(MkdirTarget(dest));
  ASSIGN_OR_RETURN(auto root, safepath::Root::Open(dest));
  const auto& entries = ar->Entries();
  const int64_t n = static_cast<int64_t>(entries.size());
  for (int64_t i = 0; i < n; i++) {
    const auto& e = entries[i];
    std::string name = rewrite ? rewrite(e.name) : e.name;
    if (!name.empty()) {
      // Checked after the rewrite, because the rewritten name is the one that gets created.
      ASSIGN_OR_RETURN(auto full, internal::SafePath(dest, name));
      std::string rel = RelativeTo(dest, full);
      if (e.IsDir()) {
        // An entry for the destination itself, such as "./", has nothing left to create.
        if (!rel.empty()) TRY(root.MkdirAll(rel, e.mode & io::kModePerm));
      } else {
        TRY(extractZipFile(*ar, e, root, rel, budget));
      }
    }
    // Counts every entry, dropped ones and directories too, so the last call reports n of n.
    if (progress) progress(i + 1, n);
  }
  return {};
}

// ---- tar in gzip

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveFree>;

errors::Error ArchiveError(struct archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return errors::New(s && *s ? s : fallback);
}

// A tar reader over gzip from the start of `fd`.
errors::Result<Reader> OpenTarGz(int fd) {
  // Both passes share one descriptor, so the second would otherwise start where the counting pass
  // stopped reading.
  if (::lseek(fd, 0, SEEK_SET) < 0) return errors::Fail(errors::New(std::string("seek: ") + strerror(errno)));
  Reader a(archive_read_new());
  if (!a) return errors::Fail(errors::New("unable to create archive reader"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, kCopyBuffer) != ARCHIVE_OK)
    return errors::Fail(ArchiveError(a.get(), "gzip: invalid header"));
  // libarchive reads data without a filter too; this must be gzip.
  if (archive_filter_count(a.get()) < 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return errors::Fail(errors::New("gzip: invalid header"));
  return a;
}

// Next header; nothing at the end of the archive.
errors::Result<struct archive_entry*> NextHeader(struct archive* a) {
  struct archive_entry* entry = nullptr;
  int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  // A warning still yields a usable entry; only codes below ARCHIVE_WARN, failed and fatal, are
  // errors.
  if (r < ARCHIVE_WARN) return errors::Fail(ArchiveError(a, "unreadable tar header"));
  return entry;
}

// Regular files only: links (hard ones carry a regular type in libarchive), devices and the
// rest are never created.
bool IsRegular(struct archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
}

errors::Result<int64_t> countTarGzFiles(int fd) {
  ASSIGN_OR_RETURN(auto a, OpenTarGz(fd));
  int64_t n = 0;
  for (;;) {
    ASSIGN_OR_RETURN(auto* e, NextHeader(a.get()));
    if (!e) return n;
    if (IsRegular(e)) n++;
  }
}

errors::Result<void> extractTarFile(struct archive* a, struct archive_entry* e, const safepath::Root& root,
                                    const std::string& rel, Budget& budget) {
  TRY(root.MkdirParents(rel, kDirMode));
  ASSIGN_OR_RETURN(auto out, root.Open(rel, O_WRONLY | O_CREAT | O_TRUNC, archive_entry_perm(e) & io::kModePerm));
  std::vector<char> buf(kCopyBuffer);
  errors::Result<void> copied;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      copied = errors::Fail(ArchiveError(a, "unreadable tar data"));
      break;
    }
    if (copied = budget.Take(static_cast<size_t>(n)); !copied) break;
    if (auto w = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
      copied = errors::Fail(w.error());
      break;
    }
  }
  if (!copied) {
    (void)out->Close();  // the copy failure is what matters
    return copied;
  }
  const std::string full = root.Join(rel);
  if (auto s = out->Sync(); !s) {
    (void)out->Close();
    return errors::Fail(errors::Errorf("error syncing extracted file %s: %w", full, s.error()));
  }
  if (auto c = out->Close(); !c)
    return errors::Fail(errors::Errorf("error closing extracted file %s: %w", full, c.error()));
  return {};
}

errors::Result<void> extractTarGz(const std::string& path, const std::string& dest, const Progress& progress,
                                  const Rewrite& rewrite, Budget& budget) {
  ASSIGN_OR_RETURN(auto file, io::File::Open(path, O_RDONLY));
  TRY(MkdirTarget(dest));
  int64_t total = 0;
  // A tar has no index, so counting its files means decompressing the whole archive once more;
  // without a progress callback that pass is skipped.
  if (progress) {
    ASSIGN_OR_RETURN(total, countTarGzFiles(file->Fd()));
  }
  ASSIGN_OR_RETURN(auto a, OpenTarGz(file->Fd()));
  ASSIGN_OR_RETURN(auto root, safepath::Root::Open(dest));
  int64_t done = 0;
  for (;;) {
    ASSIGN_OR_RETURN(auto* e, NextHeader(a.get()));
    if (!e) break;
    const char* raw = archive_entry_pathname(e);
    // libarchive may return null for a path it cannot convert; that becomes an empty name.
    std::string name = raw ? raw : "";
    if (rewrite) name = rewrite(name);
    if (name.empty()) continue;
    ASSIGN_OR_RETURN(auto full, internal::SafePath(dest, name));
    std::string rel = RelativeTo(dest, full);
    if (IsRegular(e)) {
      TRY(extractTarFile(a.get(), e, root, rel, budget));
      done++;
      if (progress) progress(done, total);
    } else if (archive_entry_filetype(e) == AE_IFDIR) {
      // The archive's own mode for directories is not used here: 0755 keeps them writable for the
      // files that follow.
      if (!rel.empty()) TRY(root.MkdirAll(rel, kDirMode));
    }
  }
  return {};
}

}  // namespace

namespace internal {

// Works on the text alone, without looking at the disk. "/a//b/../c/." becomes "/a/c"; ".." at the
// root is dropped, but a relative path keeps the leading ones, so "a/../../b" becomes "../b". An
// empty result is written as ".".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // i reaches size() + 1 after the last part, which ends the loop; the empty part after a trailing
  // slash is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(c);
      continue;
    }
    out.push_back(c);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

// With dest "/d/jre", the name "../jre2/x" joins to "/d/jre2/x" and is refused, since the compared
// prefix ends in a slash. A rooted name such as "/etc/x" just lands below dest, as "/d/jre/etc/x".
errors::Result<std::string> SafePath(const std::string& dest, const std::string& name) {
  std::string joined = Clean(dest + "/" + name);
  std::string base = Clean(dest);
  if (joined == base || joined.starts_with(base == "/" ? base : base + "/")) return joined;
  return errors::Fail(errors::Errorf("illegal file path in archive: %s", name));
}

}  // namespace internal

// Drops the first path element: "jre-17/bin/java" becomes "bin/java". The root's own entry
// "jre-17/" and a top-level file both give an empty name, which the extractors skip when this is
// the rewrite.
std::string StripRootDir(const std::string& name) {
  auto slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

// An archive of 1 MiB may expand to 100 MiB; one of 100 KiB gets the 64 MiB floor instead of about
// 10 MiB.
int64_t ExpansionLimit(int64_t archiveSize) { return std::max(archiveSize * kMaxExpansion, kMinLimit); }

errors::Result<void> Archive(const std::string& archive, const std::string& dest, const Progress& progress,
                             const Rewrite& rewrite) {
  logging::Info("extracting archive", {{"archive_path", archive}, {"dest_dir", dest}});
  std::error_code ec;
  // A missing directory is no error for remove_all. Clearing first keeps files of an earlier
  // extraction from mixing with the new ones.
  std::filesystem::remove_all(dest, ec);
  if (ec) {
    return errors::Fail(errors::Errorf("failed to remove existing directory: %w",
                                       errors::New("unlinkat " + dest + ": " + ec.message())));
  }
  std::string ext = Extension(archive);
  struct stat st {};
  // An archive that cannot be examined counts as size 0 and gets the floor; a failure to open it
  // is left to the extractor to report.
  int64_t size = ::stat(archive.c_str(), &st) == 0 ? st.st_size : 0;
  Budget budget(ExpansionLimit(size));
  if (ext == ".zip") return extractZip(archive, dest, progress, rewrite, budget);
  if (ext == ".gz" || ext == ".tgz") return extractTarGz(archive, dest, progress, rewrite, budget);
  return errors::Fail(errors::Errorf("unsupported archive format: %s", ext));
}

}  // namespace extract
