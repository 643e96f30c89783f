// Driver for bench/patcher_apply.sh: generates a build and an update of it, writes the
// patch between them, and applies a patch with the fresh or the overlay bowl, printing
// the applying process's peak memory.
//
//   patcher_tool gen <old> <new> <size-mb>
//   patcher_tool diff <old> <new> <patch>
//   patcher_tool apply-fresh <patch> <old> <out>
//   patcher_tool apply-inplace <patch> <dir> <stage>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/quarn/quarn.h"
#include "patchbuilder.h"

namespace fs = std::filesystem;

namespace {

// Generates a pair of builds, diffs them and applies the patch, one step per process, so the
// memory recorded by an apply run covers no generating or diffing. The steps share nothing but the
// directories and the patch file on disk. Gen draws sizes, contents and choices from one generator
// with a fixed seed, so adding or moving a draw changes everything generated after it. Errors
// returned by the engine go through Fail and give exit code 1; wrong usage gives 2.
int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Takes eight bytes from each draw. For n = 13 the first loop writes bytes 0 to 7 and the second
// writes 8 to 12, one draw each.
void Fill(std::mt19937_64& rng, std::string& buf, size_t n) {
  buf.resize(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(buf.data() + i, &v, 8);
  }
  for (size_t i = n & ~size_t{7}; i < n; ++i) buf[i] = static_cast<char>(rng());
}

// Creates missing parent folders and replaces an existing file.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A game-like build: thousands of small and medium files in nested folders and four
// large archives (half the bytes), then its update: 10% of the files edited in a few
// places (two of the large ones among them), 1% removed, 1% renamed, 1% added.
int Gen(const std::string& old_dir, const std::string& new_dir, int64_t size_mb) {
  std::mt19937_64 rng(42);
  const int64_t total = size_mb << 20;
  // Four archives of an eighth each make up half the build; the small files share the other half.
  const int64_t large = total / 8;
  // A size of 64 gives 768 small files averaging 43,690 bytes. The floor of 100 keeps tiny builds
  // from having too few files to edit.
  const int64_t small_count = std::max<int64_t>(100, size_mb * 12);
  const int64_t small_avg = (total / 2) / small_count;
  std::string buf;
  struct F {
    std::string path;
    int64_t size;
  };
  std::vector<F> files;
  // The archives must stay at indexes 0 to 3: the edits below name the first two, and the removals
  // skip all four.
  for (int i = 0; i < 4; ++i) files.push_back({"Data/archive" + std::to_string(i) + ".pak", large});
  // The bounds, 1/8 and 15/8 of the average, lie evenly around it, so the expected total stays at
  // half the build.
  std::uniform_int_distribution<int64_t> sz(small_avg / 8, small_avg * 15 / 8);
  for (int64_t i = 0; i < small_count; ++i) {
    // The remainders by 37 and 5 combine into up to 185 different folders.
    files.push_back(
        {"Assets/d" + std::to_string(i % 37) + "/s" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".bin",
         sz(rng)});
  }
  for (const auto& f : files) {
    Fill(rng, buf, static_cast<size_t>(f.size));
    Write(old_dir + "/" + f.path, buf);
  }
  // Nothing is put in this folder, so the build also contains an empty directory.
  fs::create_directories(old_dir + "/Client/locales");
  // The target is relative to the build, so the copied link points into the copy. It is made
  // before the copy so that both builds have it.
  fs::create_symlink("Data/archive0.pak", old_dir + "/current.pak");

  // Without copy_symlinks the link would be followed and the archive's bytes stored a second time.
  fs::copy(old_dir, new_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::uniform_int_distribution<size_t> pick(0, files.size() - 1);
  auto edit = [&](const std::string& path) {
    std::string data = Read(path);
    // Read also gives an empty string for a file it cannot open, and the modulo below needs a size
    // above zero.
    if (data.empty()) return;
    for (int k = 0; k < 3; ++k) {
      size_t at = static_cast<size_t>(rng() % data.size());
      // Overwrites up to 64 bytes in place, fewer at the end of the file, so the length never
      // changes.
      for (size_t j = at; j < std::min(data.size(), at + 64); ++j) data[j] = static_cast<char>(rng());
    }
    Write(path, data);
  };
  edit(new_dir + "/" + files[0].path);
  edit(new_dir + "/" + files[1].path);
  const size_t n = files.size();
  // Files are drawn with repetition, archives included, so fewer than a tenth may end up edited.
  for (size_t i = 0; i < n / 10; ++i) edit(new_dir + "/" + files[pick(rng)].path);
  for (size_t i = 0; i < n / 100; ++i) {
    // Skipping the first four keeps the target of current.pak in place.
    const auto& f = files[4 + static_cast<size_t>(rng() % (n - 4))];
    std::error_code ec;
    // Even rounds remove, odd rounds rename, and each round adds a file. With 772 files there are
    // 7 rounds: at most four removals and three renames, and seven additions.
    if (i % 2 == 0) {
      // A file can be drawn twice; the error code lets a removal pass over one that is already
      // gone.
      fs::remove(new_dir + "/" + f.path, ec);
    } else if (fs::exists(new_dir + "/" + f.path)) {
      fs::create_directories(new_dir + "/Renamed");
      fs::rename(new_dir + "/" + f.path, new_dir + "/Renamed/r" + std::to_string(i) + ".bin", ec);
    }
    Fill(rng, buf, static_cast<size_t>(small_avg));
    Write(new_dir + "/Added/a" + std::to_string(i) + ".bin", buf);
  }
  return 0;
}

int Diff(const std::string& old_dir, const std::string& new_dir, const std::string& patch) {
  patchtest::DiffOptions opts;
  opts.compression = {pwr::CompressionAlgorithm::BROTLI, 1};
  std::ofstream out(patch, std::ios::binary | std::ios::trunc);
  struct W final : io::Writer {
    std::ofstream* o;
    errors::Result<size_t> Write(std::string_view d) override {
      o->write(d.data(), static_cast<std::streamsize>(d.size()));
      return d.size();
    }
  } w;
  w.o = &out;
  auto stats = patchtest::DiffDirs(old_dir, new_dir, w, opts);
  if (!stats) return Fail(stats.error().Message());
  // Closing pushes out the stream's buffer, without which file_size below could come out short.
  out.close();
  std::printf("patch %s: %lld block ranges, %lld literal bytes, %lld unchanged files, %lld bytes\n", patch.c_str(),
              static_cast<long long>(stats->block_ranges), static_cast<long long>(stats->data_bytes),
              static_cast<long long>(stats->unchanged_files), static_cast<long long>(fs::file_size(patch)));
  return 0;
}

// The last path is the output directory for a fresh apply and the stage directory for one in
// place. The field not in use is passed empty.
int Apply(bool fresh, const std::string& patch, const std::string& dir, const std::string& other) {
  auto res = quarn::Apply({.patchFile = patch,
                           .oldDir = dir,
                           .outDir = fresh ? other : std::string(),
                           .stageDir = fresh ? std::string() : other});
  if (!res) return Fail(res.error().Message());
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Appends, so repeated runs gather one figure per line. Linux gives ru_maxrss in KiB. Without
  // the variable nothing is recorded.
  if (const char* f = std::getenv("PATCHER_RSS_FILE")) {
    std::ofstream(f, std::ios::app) << ru.ru_maxrss << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "gen") == 0) return Gen(argv[2], argv[3], std::atoll(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "diff") == 0) return Diff(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "apply-fresh") == 0) return Apply(true, argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "apply-inplace") == 0) return Apply(false, argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: patcher_tool gen|diff|apply-fresh|apply-inplace ...\n");
  return 2;
}
