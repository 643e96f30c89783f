// Throughput of the per-byte work of the patch operations: block hashes, the chunk
// cache, bsdiff application and the overlay writer's comparison.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/quarn/bsdiff/bsdiff.h"
#include "engine/quarn/bsdiff/diff.h"
#include "engine/quarn/lrufile/lrufile.h"
#include "engine/quarn/overlay/overlay.h"
#include "engine/quarn/wsync/wsync.h"

namespace {

// Times single patch operations on pseudo-random data from fixed seeds, so that runs of one binary
// can be compared. Random makes the data, Edited derives a new version from it, and Discard takes
// output without storing it, which keeps disk cost out of the figures. Large inputs are prepared
// before the timed loop; the small objects that an operation needs afresh are made inside it.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Edits lie 50,000 to 79,999 bytes apart, starting at offset 0. Each either inserts 1 to 100
// random bytes, which shifts all that follows, or overwrites one byte in place.
std::string Edited(std::string s, uint32_t seed) {
  std::mt19937 g(seed);
  for (size_t at = 0; at + 64 < s.size(); at += 50000 + g() % 30000) {
    if (g() % 2) {
      s.insert(at, Random(1 + g() % 100, g()));
    } else {
      s[at] = static_cast<char>(g());
    }
  }
  return s;
}

class Discard final : public io::Writer {
 public:
  // Claims the full length, so a caller never sees a short write.
  errors::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

void BM_HashBlock(benchmark::State& state) {
  const std::string block = Random(wsync::kBlockSize, 1);
  wsync::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(ctx.HashBlock(block));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_HashBlock);

void BM_WeakHash(benchmark::State& state) {
  const std::string block = Random(wsync::kBlockSize, 2);
  for (auto _ : state) benchmark::DoNotOptimize(wsync::WeakHash(block));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_WeakHash);

void BM_LruFileScattered(benchmark::State& state) {
  // 64 MiB file, reads of 4 KiB jumping within a 24 MiB window (all hits once warm).
  io::BytesReader file(Random(64 << 20, 3));
  // The two numbers multiply to 32 MiB, which holds the whole 24 MiB window; a smaller product
  // would bring misses into the timing.
  auto f = lrufile::New(32768, 1024);
  (void)(*f)->Reset(&file);
  std::mt19937 g(4);
  std::vector<char> buf(4096);
  for (auto _ : state) {
    (void)(*f)->Seek(static_cast<int64_t>(g() % (24 << 20)), io::Whence::Start);
    benchmark::DoNotOptimize((*f)->Read(buf));
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_LruFileScattered);

void BM_BsdiffApply(benchmark::State& state) {
  const std::string old_data = Random(16 << 20, 5);
  const std::string new_data = Edited(old_data, 6);
  // The controls are collected before the loop, so only their application is timed.
  std::vector<pwr::BsdiffControl> controls;
  (void)bsdiff::Diff(old_data, new_data, [&](const pwr::BsdiffControl& c) -> errors::Result<void> {
    controls.push_back(c);
    return {};
  });
  io::BytesReader old(old_data);
  bsdiff::PatchContext ctx;
  Discard out;
  for (auto _ : state) {
    // Each pass starts over at offset 0 of the old data, while ctx is shared by all passes.
    auto ipc = ctx.NewIndividualPatchContext(&old, 0, &out);
    for (const auto& c : controls) {
      // The eof control only marks the end of the series and is not applied.
      if (c.eof) break;
      (void)ipc->Apply(c);
    }
  }
  // Throughput is counted in bytes of new data, not in the size of the controls.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(new_data.size()));
  state.counters["controls"] = static_cast<double>(controls.size());
}
BENCHMARK(BM_BsdiffApply)->Unit(benchmark::kMillisecond);

void BM_OverlayWriter(benchmark::State& state) {
  const std::string old_data = Random(16 << 20, 7);
  std::string new_data = old_data;
  std::mt19937 g(8);
  // Flips one bit every 100,000 to 199,999 bytes and keeps the length, so old and new stay aligned
  // and nearly all bytes compare equal.
  for (size_t at = 0; at < new_data.size(); at += 100000 + g() % 100000) new_data[at] ^= 1;
  Discard out;
  for (auto _ : state) {
    // A new reader and writer begin each pass at the start of the old data.
    io::BytesReader old(old_data);
    auto w = overlay::NewOverlayWriter(&old, 0, &out, 0);
    (void)(*w)->Write(new_data);
    (void)(*w)->Finalize();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(new_data.size()));
}
BENCHMARK(BM_OverlayWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
