// Command-line helper for the bsdiff comparison script.
//   quarn_bsdiff_tool mutate <old> <new> [seed]   write an edited copy of <old>
//   quarn_bsdiff_tool diff <old> <new> <series>   write the bsdiff series (raw, framed)
//   quarn_bsdiff_tool apply <old> <series> <out>  apply a series (".br": brotli-compressed)
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "base/io/filesource.h"
#include "base/io/io.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/bsdiff/bsdiff.h"
#include "engine/quarn/bsdiff/diff.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"

namespace {

// Runs one verb per process, picked in main. Mutate makes repeatable test input from a seed, Diff
// turns two files held in memory into a series, and Apply replays a series against the old file to
// rebuild the new one. Compression happens between the verbs: Diff writes the series raw, and
// Apply decompresses it only when the file name ends in ".br". A verb that meets a reported error
// returns Die's value, which main passes on as exit code 1.
int Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// False means that the file could not be opened. An empty file counts as read and leaves out
// empty.
bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Writes through a 1 MiB buffer: the diff side only, so the timing is the matcher's.
class BufferedFile final : public io::Writer {
 public:
  // The capacity is taken once here. Write flushes before the buffer would pass 1 MiB, so
  // appending never has to grow it.
  explicit BufferedFile(std::unique_ptr<io::File> f) : f_(std::move(f)) { buf_.reserve(1 << 20); }
  errors::Result<size_t> Write(std::string_view d) override {
    // With 1,000,000 bytes held and 100,000 arriving, the sum passes 1,048,576, so the held bytes
    // go out first. They must precede the new piece in the file.
    if (buf_.size() + d.size() > (1 << 20)) {
      if (auto ok = Flush(); !ok) return errors::Fail(ok.error());
    }
    // The buffer is empty whenever this is reached with 1 MiB or more, so the direct write keeps
    // the byte order.
    if (d.size() >= (1 << 20)) return f_->Write(d);
    buf_.append(d);
    return d.size();
  }
  // No destructor does this, so the owner must call it after the last Write or the tail of the
  // series is lost.
  errors::Result<void> Flush() {
    if (buf_.empty()) return {};
    auto w = f_->Write(buf_);
    buf_.clear();
    if (!w) return errors::Fail(w.error());
    return {};
  }

 private:
  std::unique_ptr<io::File> f_;
  std::string buf_;
};

// An executable's next build: scattered insertions, deletions and overwrites, and in
// some regions every call displacement shifted, as relinking does.
int Mutate(const std::string& old_path, const std::string& new_path, uint32_t seed) {
  std::string old_data;
  if (!ReadAll(old_path, old_data)) return Die("cannot read " + old_path);
  // The same seed and old file give the same edits, as all choices come from this one generator in
  // a fixed order.
  std::mt19937 g(seed);
  std::string out;
  out.reserve(old_data.size() + old_data.size() / 50);
  size_t at = 0;
  while (at < old_data.size()) {
    // The last region is shorter when the size is no multiple of 64 KiB.
    size_t region = std::min<size_t>(old_data.size() - at, 65536);
    std::string chunk = old_data.substr(at, region);
    // About one region in four gets a shift, one value for the whole region: a multiple of 16 from
    // 16 to 1024.
    if (g() % 4 == 0) {
      int32_t shift = static_cast<int32_t>(g() % 64) * 16 + 16;
      // The opcode and its four displacement bytes must all lie inside the chunk.
      for (size_t i = 0; i + 5 <= chunk.size(); ++i) {
        // Instructions are not decoded: any byte equal to the x86 near call opcode is taken for a
        // call.
        if (static_cast<unsigned char>(chunk[i]) != 0xe8) continue;
        int32_t disp;
        // The displacement can sit at any address, so it is copied out and back instead of being
        // read through an int pointer.
        std::memcpy(&disp, chunk.data() + i + 1, 4);
        disp += shift;
        std::memcpy(chunk.data() + i + 1, &disp, 4);
        // Together with the loop's own step this passes the five bytes, so a shifted displacement
        // is not itself searched for an opcode.
        i += 4;
      }
    }
    int edits = static_cast<int>(g() % 3);
    // A deletion can empty a short last region, and the modulo below needs a size above zero.
    for (int e = 0; e < edits && !chunk.empty(); ++e) {
      size_t p = g() % chunk.size();
      switch (g() % 3) {
        case 0:
          // The limit is drawn again on each pass, so a run has 1 to 48 bytes and usually stops
          // early. Drawing it once would change the output for every seed.
          for (size_t k = p; k < std::min(chunk.size(), p + 1 + g() % 48); ++k) chunk[k] = static_cast<char>(g());
          break;
        case 1: {
          std::string ins(1 + g() % 200, '\0');
          for (auto& c : ins) c = static_cast<char>(g());
          chunk.insert(p, ins);
          break;
        }
        default:
          // The erase stops at the end of the chunk when fewer bytes remain than were drawn.
          chunk.erase(p, 1 + g() % 200);
      }
    }
    out += chunk;
    // Advances by the old length, not by the edited chunk's, so insertions and deletions never
    // make old bytes repeat or go missing.
    at += region;
  }
  std::ofstream(new_path, std::ios::binary) << out;
  return 0;
}

int Diff(const std::string& old_path, const std::string& new_path, const std::string& series_path) {
  std::string old_data, new_data;
  if (!ReadAll(old_path, old_data)) return Die("cannot read " + old_path);
  if (!ReadAll(new_path, new_data)) return Die("cannot read " + new_path);
  auto f = io::File::Open(series_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f) return Die(f.error().Message());
  BufferedFile out(std::move(*f));
  wire::WriteContext wctx(&out);
  // Reading both inputs is left out of the time; the final flush is included.
  auto t0 = std::chrono::steady_clock::now();
  auto ok = bsdiff::WriteSeries(wctx, 0, old_data, new_data);
  if (!ok) return Die(ok.error().Message());
  if (auto fl = out.Flush(); !fl) return Die(fl.error().Message());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "diff: %.2f s\n", secs);
  return 0;
}

int Apply(const std::string& old_path, const std::string& series_path, const std::string& out_path) {
  auto file = io::FileSource::Open(series_path);
  if (!file) return Die(file.error().Message());
  std::unique_ptr<io::ByteSource> src = std::move(*file);
  // The wrapper takes over the file source, and everything below reads through src without knowing
  // which kind it is.
  if (series_path.size() > 3 && series_path.substr(series_path.size() - 3) == ".br") {
    src = std::make_unique<brotli::DecompressingSource>(std::move(src));
  }
  // Sets the source to its beginning before the first message is read.
  if (auto r = src->Resume(nullptr); !r) return Die(r.error().Message());
  wire::ReadContext rctx(src.get());
  pwr::BsdiffHeader header;
  // The header has to be consumed to reach the controls, though none of its fields are used here.
  if (auto ok = rctx.ReadMessage(header); !ok) return Die(ok.error().Message());
  auto old = io::File::Open(old_path, O_RDONLY);
  if (!old) return Die(old.error().Message());
  // Unbuffered, like the bowl's entry writer: every control's writes reach the file.
  auto out = io::File::Open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return Die(out.error().Message());
  // Must outlive the individual context made from it, and its cache counts are read at the end.
  bsdiff::PatchContext ctx;
  auto ipc = ctx.NewIndividualPatchContext(old->get(), 0, out->get());
  if (!ipc) return Die(ipc.error().Message());
  if (auto ok = bsdiff::ApplyUntilEof(*ipc, rctx); !ok) return Die(ok.error().Message());
  pwr::SyncOp done;
  // The controls must be followed by this closing message. A failed read and a message of another
  // type are reported alike.
  if (auto ok = rctx.ReadMessage(done); !ok || done.type != pwr::SyncOp::Type::HEY_YOU_DID_IT) {
    return Die("missing series terminator");
  }
  auto stats = ctx.CacheStats();
  std::fprintf(stderr, "cache: %lld hits, %lld misses\n", static_cast<long long>(stats.hits),
               static_cast<long long>(stats.misses));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "mutate" && (argc == 4 || argc == 5)) {
    // Without a seed argument the seed is 1, so plain runs repeat each other.
    return Mutate(argv[2], argv[3], argc == 5 ? static_cast<uint32_t>(std::stoul(argv[4])) : 1);
  }
  if (cmd == "diff" && argc == 5) return Diff(argv[2], argv[3], argv[4]);
  if (cmd == "apply" && argc == 5) return Apply(argv[2], argv[3], argv[4]);
  return Die(
      "usage: quarn_bsdiff_tool mutate <old> <new> [seed] | diff <old> <new> <series> | "
      "apply <old> <series> <out>");
}
