// Framed-message reading throughput, and proof that steady-state reading allocates
// nothing per message; brotli source throughput over a file.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "base/io/filesource.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"

// Every allocation in the process goes through these, so a benchmark can count them.
// (GCC cannot tell that the replaced operators pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_allocs{0};
// malloc may return null for zero bytes, but operator new must not, so zero is asked for as one.
// Relaxed order is enough because only the number matters, not its order against other memory.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // The size is rounded up to a multiple of the alignment for aligned_alloc: 100 bytes at
  // alignment 64 become 128.
  if (void* p =
          std::aligned_alloc(static_cast<size_t>(a), (n + static_cast<size_t>(a) - 1) & ~(static_cast<size_t>(a) - 1)))
    return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
// Memory from malloc and from aligned_alloc is both released by free, so all forms of delete can
// share it. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr int kOps = 1'000'000;

// One million small SyncOps as a patch's sync section looks: mostly block ranges, some
// short literal runs, a terminator now and then.
const std::string& OpStream() {
  // Built on the first call and kept until the program ends, so every benchmark reads the same
  // bytes and references to them stay valid.
  static const std::string s = [] {
    std::mt19937 rng(7);
    io::StringWriter w;
    wire::WriteContext wctx(&w);
    pwr::SyncOp op;
    for (int i = 0; i < kOps; ++i) {
      // The one op is reused, so the fields of the previous kind must be cleared first.
      op.Reset();
      unsigned r = rng() % 10;
      // Of the ten values of r, 0 to 5 give block ranges, 6 to 8 literals and 9 a terminator:
      // about 60, 30 and 10 percent.
      if (r < 6) {
        op.type = pwr::SyncOp::Type::BLOCK_RANGE;
        op.fileIndex = rng() % 5000;
        op.blockIndex = rng() % 20000;
        op.blockSpan = 1 + rng() % 4;
      } else if (r < 9) {
        op.type = pwr::SyncOp::Type::DATA;
        // The literals are 8 to 63 bytes long, each a run of one letter: g, h or i.
        op.data.assign(8 + rng() % 56, static_cast<char>('a' + r));
      } else {
        op.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
      }
      (void)wctx.WriteMessage(op);
    }
    return w.str();
  }();
  return s;
}

std::string TempPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads all ops once to warm up, then counts allocations over full passes.
void ReadAll(benchmark::State& state, io::ByteSource& src) {
  wire::ReadContext rctx(&src);
  pwr::SyncOp op;
  // Returns the source to its start and reads exactly as many messages as were written. Any
  // failure aborts, so a broken read cannot pass for a fast one.
  auto pass = [&] {
    if (!rctx.Resume(nullptr)) std::abort();
    for (int i = 0; i < kOps; ++i) {
      if (!rctx.ReadMessage(op)) std::abort();
    }
    benchmark::DoNotOptimize(op);
  };
  // Buffers that grow to their working size do so here, outside the count. This relies on op and
  // rctx being kept across passes.
  pass();
  uint64_t allocs = 0;
  for (auto _ : state) {
    // The counter covers the whole process, so it is read right around the pass to leave out
    // allocations made between iterations.
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    pass();
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(state.iterations() * kOps);
  // Uses the uncompressed size for every source, so the memory, file and brotli figures compare
  // directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(OpStream().size()));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations() * kOps));
  // Shows a fixed cost per pass that the other counter hides: 5 allocations in a pass are only
  // 0.000005 per message.
  state.counters["allocs_per_pass"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_SyncOpFrames_Memory(benchmark::State& state) {
  auto src = io::MemorySource::View(OpStream());
  ReadAll(state, *src);
}
BENCHMARK(BM_SyncOpFrames_Memory)->Unit(benchmark::kMillisecond);

void BM_SyncOpFrames_File(benchmark::State& state) {
  const std::string path = TempPath("quarn_wire_bench_ops");
  WriteFile(path, OpStream());
  auto src = io::FileSource::Open(path);
  if (!src) std::abort();
  ReadAll(state, **src);
  // The source still has the file open; on Unix only the name goes now, and the space is freed
  // once it is closed.
  std::filesystem::remove(path);
}
BENCHMARK(BM_SyncOpFrames_File)->Unit(benchmark::kMillisecond);

std::string Compress(std::string_view in, int quality) {
  // The bound for the worst case. The encoder takes n as the room available and sets it to the
  // length written, to which the string is then cut.
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                             &n, reinterpret_cast<uint8_t*>(out.data())))
    std::abort();
  out.resize(n);
  return out;
}

void BM_SyncOpFrames_Brotli(benchmark::State& state) {
  const std::string path = TempPath("quarn_wire_bench_ops.br");
  // Compression happens before the timed loop, so the result covers decompression and message
  // parsing only.
  WriteFile(path, Compress(OpStream(), 5));
  auto file = io::FileSource::Open(path);
  if (!file) std::abort();
  brotli::DecompressingSource src(std::move(*file));
  ReadAll(state, src);
  std::filesystem::remove(path);
}
BENCHMARK(BM_SyncOpFrames_Brotli)->Unit(benchmark::kMillisecond);

// Raw decompression through the source in 64 KiB reads.
void BM_BrotliSource(benchmark::State& state) {
  std::string data;
  std::mt19937 rng(3);
  while (data.size() < (32u << 20)) {
    // Text-like runs with repeats, about 4:1 with brotli at quality 5.
    size_t len = 16 + rng() % 200;
    // Every third letter is an a, and the others are spread over a to m, which leaves the encoder
    // something to shorten.
    for (size_t i = 0; i < len; ++i) data.push_back(static_cast<char>('a' + (rng() % 7) * (i % 3)));
    // Repeats 64 to 575 bytes starting 2049 to 4096 bytes before the end, so the source range
    // always lies within data already written.
    if (data.size() > 4096 && rng() % 2) data.append(data, data.size() - 4096 + rng() % 2048, 64 + rng() % 512);
  }
  const std::string path = TempPath("quarn_wire_bench_raw.br");
  WriteFile(path, Compress(data, 5));
  auto file = io::FileSource::Open(path);
  if (!file) std::abort();
  brotli::DecompressingSource src(std::move(*file));
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    // The last pass left the source at its end, so it has to be reset before it can be read again.
    if (!src.Resume(nullptr)) std::abort();
    for (;;) {
      auto n = src.Read(buf);
      // The end of the stream arrives as an error result, not as a zero count, so this is the
      // normal way out.
      if (!n) break;
    }
  }
  // Counts decompressed bytes, not the size of the file.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_BrotliSource)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
