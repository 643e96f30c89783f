// Applies arbitrary patch bytes to a small fixed tree with both bowls, inside a scratch
// directory. Besides not crashing or hanging, no input may touch anything outside the
// output and stage folders: a folder beside them, which the old tree links to, is
// checked after every run.
//
// Input: one mode byte, then the patch. Mode bit 0 picks the bowl (fresh / overlay); bit
// 1 set means the bytes are a whole patch file, clear means they follow an uncompressed
// header and the fixed tree's own container (so mutations go straight to the new
// tree's listing and the series).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/io/filesource.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/patcher/patcher.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wire/wire.h"
#include "engine/velm/fspool/fspool.h"
#include "engine/velm/tlc/walk.h"

namespace fs = std::filesystem;

namespace {

std::string g_base;
std::string g_prefix;  // magic, header and the fixed tree's container

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string Outside() { return g_base + "/outside"; }

void ResetTree() {
  std::error_code ec;
  fs::remove_all(g_base + "/old", ec);
  fs::remove_all(g_base + "/out", ec);
  fs::remove_all(g_base + "/stage", ec);
  fs::create_directories(g_base + "/old/dir");
  WriteFile(g_base + "/old/a", std::string(100, 'a'));
  std::string b(70000, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + i / 251);
  WriteFile(g_base + "/old/dir/b", b);
  WriteFile(g_base + "/old/c", "");
  fs::create_symlink("../outside", g_base + "/old/ln");
  fs::create_symlink("a", g_base + "/old/ln2");
}

bool OutsideIntact() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(Outside(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  if (ec || n != 1) return false;
  std::ifstream in(Outside() + "/sentinel", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // Nothing new beside the scratch folders either.
  size_t m = 0;
  for (auto it = fs::directory_iterator(g_base, ec); !ec && it != fs::directory_iterator(); ++it) ++m;
  return s == "keep me" && m <= 4;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/patcher-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_base = tmpl;
  fs::create_directories(Outside());
  WriteFile(Outside() + "/sentinel", "keep me");
  ResetTree();
  auto target = tlc::WalkDir(g_base + "/old");
  if (!target) std::abort();
  io::StringWriter sw;
  wire::WriteContext w(&sw);
  pwr::PatchHeader h;
  h.compression = pwr::CompressionSettings{};
  if (!w.WriteMagic(pwr::PatchMagic) || !w.WriteMessage(h) || !w.WriteMessage(*target)) std::abort();
  g_prefix = sw.str();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string patch = (mode & 2) ? std::string() : g_prefix;
  patch.append(reinterpret_cast<const char*>(data + 1), size - 1);
  ResetTree();

  io::MemorySource src(std::move(patch));
  auto p = patcher::New(src, nullptr);
  if (p) {
    fspool::FsPool pool((*p)->GetTargetContainer(), g_base + "/old");
    auto b = (mode & 1)
                 ? bowl::NewOverlayBowl(&(*p)->GetTargetContainer(), &(*p)->GetSourceContainer(), g_base + "/old",
                                        g_base + "/stage")
                 : bowl::NewFreshBowl(&(*p)->GetTargetContainer(), &(*p)->GetSourceContainer(), &pool, g_base + "/out");
    if (b) {
      auto res = (*p)->Resume(nullptr, pool, **b);
      if (res) (void)(*b)->Commit();
      (void)(*b)->Close();
    }
  }
  if (!OutsideIntact()) {
    std::fprintf(stderr, "patch reached outside the tree\n");
    std::abort();
  }
  return 0;
}
