// Zip archives (heal sources, single-file builds) are read from downloads: walking and
// reading arbitrary bytes must never crash, and laying out what a walk lists must never
// write outside the tree, even when the archive holds links and "../" names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/ziparchive/ziparchive.h"
#include "engine/velm/tlc/walk.h"
#include "engine/velm/zippool/zippool.h"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  fs::path base, root, outside;
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "velm-zipwalk-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "canary") << "canary";
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void Check() const {
    for (const auto& e : fs::directory_iterator(base)) {
      if (e.path() != root && e.path() != outside) std::abort();
    }
    size_t o = 0;
    for (const auto& e : fs::directory_iterator(outside)) {
      if (e.path().filename() != "canary" || !e.is_regular_file()) std::abort();
      ++o;
    }
    if (o != 1 || fs::file_size(outside / "canary") != 6) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox* box = new Sandbox();  // lives for the whole run; removed at exit
  static const bool cleanup = (std::atexit([] { delete box; }), true);
  (void)cleanup;

  auto archive = ziparchive::Archive::OpenBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!archive) return 0;
  std::shared_ptr<const ziparchive::Archive> shared(std::move(*archive));
  auto c = tlc::WalkZip(*shared);
  if (!c) return 0;

  int64_t sum = 0;
  for (const auto& f : c->files) {
    if (f.offset != sum) std::abort();
    sum += f.size;
  }
  if (sum != c->size) std::abort();

  zippool::ZipPool pool(*c, shared);
  char buf[4096];
  for (size_t i = 0; i < c->files.size() && i < 16; ++i) {
    auto r = pool.GetReader(static_cast<int64_t>(i));
    if (!r) continue;
    size_t total = 0;
    while (total < (1u << 20)) {
      auto n = (*r)->Read(buf);
      if (!n) break;
      total += *n;
    }
  }
  if (!c->files.empty() && c->files[0].size < (1 << 20)) (void)pool.GetReadSeeker(0);
  (void)pool.Close();

  if (c->files.size() + c->dirs.size() + c->symlinks.size() <= 64) {
    // Twice: the second pass meets the links the first one made.
    (void)c->Prepare(box->root.string());
    (void)c->Prepare(box->root.string());
    box->Check();
    std::error_code ec;
    fs::remove_all(box->root, ec);
  }
  return 0;
}
