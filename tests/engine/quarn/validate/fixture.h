// Shared helpers of the validation and healing tests: signing trees, reading wounds
// files back and zipping trees.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/io/filesource.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/validate/signature_writer.h"
#include "engine/quarn/wire/wire.h"
#include "tree.h"

namespace validatetest {

// The signature file of `dir`, as bytes.
inline std::string SignBytes(const std::string& dir, pwr::CompressionAlgorithm algo = pwr::CompressionAlgorithm::NONE) {
  io::StringWriter out;
  pwr::CompressionSettings cs;
  cs.algorithm = algo;
  cs.quality = 1;
  auto info = validate::SignDirectory(ctx::Context::Background(), dir, out, cs);
  // Helpers that return a value cannot use the ASSERT macros, so they throw; GoogleTest reports
  // the exception as a failure of the running test.
  if (!info) throw std::runtime_error("signing failed: " + info.error().Message());
  return out.str();
}

// Passes the Result on instead of throwing, so a test can also feed it bytes that should be
// refused and look at the error.
inline errors::Result<validate::SignatureInfo> ReadSignatureBytes(const std::string& bytes,
                                                                  const ctx::Context& c = ctx::Context::Background()) {
  io::MemorySource src(bytes);
  return validate::ReadSignature(c, src);
}

// Signs `dir` and reads the signature back, as the launcher would.
inline validate::SignatureInfo Sign(const std::string& dir) {
  auto info = ReadSignatureBytes(SignBytes(dir));
  if (!info) throw std::runtime_error("reading signature failed: " + info.error().Message());
  return *info;
}

// A wounds file in memory: the container whose entries the wounds' indexes refer to, then the
// wounds in the order they were written.
struct WoundsFile {
  tlc::Container container;
  std::vector<pwr::Wound> wounds;
};

// Reads in the fixed order of the format: prelude, container, then wounds up to the end of the
// file. Throws on an error at any step.
inline WoundsFile ReadWoundsFile(const std::string& path) {
  auto src = io::FileSource::Open(path);
  if (!src) throw std::runtime_error("open wounds: " + src.error().Message());
  // The context reads through a plain pointer, so `src` must outlive it.
  wire::ReadContext rctx(src->get());
  if (auto ok = pwr::ReadWoundsPrelude(rctx); !ok) throw std::runtime_error(ok.error().Message());
  WoundsFile wf;
  if (auto ok = rctx.ReadMessage(wf.container); !ok) throw std::runtime_error(ok.error().Message());
  for (;;) {
    // A new Wound for each message, so no field can carry over from the one before.
    pwr::Wound w;
    auto ok = rctx.ReadMessage(w);
    if (!ok) {
      // The wounds are read without a count, so end of file is the normal way out; any other error
      // means the file could not be read properly and must not pass for a shorter list.
      if (errors::Is(ok.error(), io::ErrEOF())) break;
      throw std::runtime_error(ok.error().Message());
    }
    wf.wounds.push_back(w);
  }
  return wf;
}

// Zips every regular file under `dir` (paths relative to it) into `zip_path`.
inline void ZipTree(const std::string& dir, const std::string& zip_path) {
  int err = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so a link to a file would count as one without the is_symlink
    // test.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    zip_source_t* s = zip_source_file(za, e.path().c_str(), 0, -1);
    if (!s || zip_file_add(za, rel.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip add failed");
  }
  // libzip reads the added files only when the archive is closed, so they must still exist here.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

// Everything under `dir` without following links (paths made lexically, so a link is
// listed under its own name).
inline patchtest::Tree ReadTreeExact(const std::string& dir) {
  namespace fs = std::filesystem;
  patchtest::Tree t;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Taken without following the link, so a link to a directory goes into `links` with its text,
    // and one whose target is missing is still listed.
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      t.links[rel] = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      t.dirs.insert(rel);
    } else {
      t.files[rel] = patchtest::ReadFileOrEmpty(it->path().string());
    }
  }
  return t;
}

// The range is half open: `end` is the first byte after the wound. The values are stored
// unchecked, so tests can build odd wounds too.
inline pwr::Wound MakeWound(int64_t index, int64_t start, int64_t end, pwr::WoundKind kind) {
  pwr::Wound w;
  w.index = index;
  w.start = start;
  w.end = end;
  w.kind = kind;
  return w;
}

// Puts all four fields into text, so lists of wounds can be compared as strings and a failure
// prints readably. A wound of kind 7 at index 0 with an empty range gives "7:0[0,0)".
inline std::string Describe(const pwr::Wound& w) {
  return std::to_string(static_cast<int>(w.kind)) + ":" + std::to_string(w.index) + "[" + std::to_string(w.start) +
         "," + std::to_string(w.end) + ")";
}

}  // namespace validatetest
