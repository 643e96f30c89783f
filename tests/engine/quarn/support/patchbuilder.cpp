/*
 * Builds patch streams for tests, either from a handwritten PatchSpec or by comparing two
 * directories. Both routes open a PatchStream, which writes the magic and header raw and then
 * hands out a WriteContext that may pass through brotli. Through that context go the old
 * container, the new container and one series per new file, and Finish must come last to flush the
 * compressor. WriteSeries follows a Series literally, including its deliberate defects, while
 * DiffDirs hashes the old tree's blocks first and then looks up the new files' blocks in that
 * index.
 */
#include "patchbuilder.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/bsdiff/diff.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wire/wire.h"
#include "engine/quarn/wsync/wsync.h"
#include "engine/velm/tlc/walk.h"

namespace patchtest {

namespace {

// Files are cut into blocks of this size from their start, and the last block may be shorter.
// Block indexes and spans count these units, not bytes.
constexpr int64_t kBlock = 65536;

// Compresses everything written into `inner` as one brotli stream.
class BrotliWriter final : public io::Writer, public io::Closer {
 public:
  // The inner writer is borrowed and must outlive this object; the encoder state is owned and
  // released in the destructor.
  BrotliWriter(io::Writer* inner, int quality)
      : inner_(inner), enc_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    BrotliEncoderSetParameter(enc_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
    BrotliEncoderSetParameter(enc_, BROTLI_PARAM_LGWIN, 22);
  }
  ~BrotliWriter() override { BrotliEncoderDestroyInstance(enc_); }

  // Success means that the encoder took all the input, not that it reached the inner writer:
  // compressed bytes may stay buffered until Close.
  errors::Result<size_t> Write(std::string_view data) override {
    if (auto ok = Run(BROTLI_OPERATION_PROCESS, data); !ok) return errors::Fail(ok.error());
    return data.size();
  }
  // Ends the brotli stream and pushes out what is still buffered. The inner writer is left open
  // for its owner to close.
  errors::Result<void> Close() override { return Run(BROTLI_OPERATION_FINISH, {}); }

 private:
  errors::Result<void> Run(BrotliEncoderOperation op, std::string_view data) {
    size_t avail_in = data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
    for (;;) {
      uint8_t out[65536];
      size_t avail_out = sizeof(out);
      uint8_t* next_out = out;
      // The encoder advances next_in and lowers avail_in itself, so the next turn goes on with the
      // remaining input while the output buffer starts afresh.
      if (!BrotliEncoderCompressStream(enc_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
        return errors::Fail(errors::New("brotli encoder failed"));
      }
      size_t produced = sizeof(out) - avail_out;
      if (produced > 0) {
        auto w = inner_->Write(std::string_view(reinterpret_cast<char*>(out), produced));
        if (!w) return errors::Fail(w.error());
      }
      // Consuming all input is enough for PROCESS, but FINISH has to wait until the encoder
      // reports the end of the stream. In both cases output that didn't fit the 64 KiB buffer
      // forces another turn, or its bytes would be held back.
      bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(enc_) : avail_in == 0;
      if (done && !BrotliEncoderHasMoreOutput(enc_)) return {};
    }
  }

  io::Writer* inner_;
  BrotliEncoderState* enc_;
};

// The framed stream after the header: compressed or not.
class PatchStream {
 public:
  // Magic and header go straight to `out`, because a reader needs the header to learn how the rest
  // is compressed. Only the messages written through ctx() pass through the compressor.
  static errors::Result<std::unique_ptr<PatchStream>> Open(io::Writer& out, const pwr::CompressionSettings& comp) {
    auto s = std::unique_ptr<PatchStream>(new PatchStream(out));
    wire::WriteContext raw(&out);
    if (auto ok = raw.WriteMagic(pwr::PatchMagic); !ok) return errors::Fail(ok.error());
    pwr::PatchHeader header;
    header.compression = comp;
    if (auto ok = raw.WriteMessage(header); !ok) return errors::Fail(ok.error());
    switch (comp.algorithm) {
      case pwr::CompressionAlgorithm::NONE:
        s->wctx_ = std::make_unique<wire::WriteContext>(&out);
        break;
      case pwr::CompressionAlgorithm::BROTLI:
        s->brotli_ = std::make_unique<BrotliWriter>(&out, comp.quality);
        s->wctx_ = std::make_unique<wire::WriteContext>(s->brotli_.get());
        break;
      default:
        // Written uncompressed: readers must refuse it by its header.
        s->wctx_ = std::make_unique<wire::WriteContext>(&out);
        break;
    }
    return s;
  }

  wire::WriteContext& ctx() { return *wctx_; }

  // The order matters: closing the compressor writes its last bytes into out_, so out_ can be
  // closed only afterwards.
  errors::Result<void> Finish() {
    if (brotli_) {
      if (auto ok = brotli_->Close(); !ok) return ok;
    }
    if (auto* c = dynamic_cast<io::Closer*>(&out_)) return c->Close();
    return {};
  }

 private:
  explicit PatchStream(io::Writer& out) : out_(out) {}
  // Held by reference, so the caller's writer must outlive the stream.
  io::Writer& out_;
  // Declared before wctx_, which writes into it, so that it is destroyed after wctx_.
  std::unique_ptr<BrotliWriter> brotli_;
  std::unique_ptr<wire::WriteContext> wctx_;
};

errors::Result<void> WriteSeries(wire::WriteContext& w, int64_t index, const Series& s) {
  pwr::SyncHeader sh;
  sh.type = s.kind == Series::Kind::Rsync ? pwr::SyncHeader::Type::RSYNC : pwr::SyncHeader::Type::BSDIFF;
  // Changes only what the header claims. The body below still follows s.kind, which lets a test
  // announce one type and send the other.
  if (s.header_type) sh.type = static_cast<pwr::SyncHeader::Type>(*s.header_type);
  // The index is normally the position of the series in the spec; an override lets a test name a
  // wrong or repeated file.
  sh.fileIndex = s.header_file_index.value_or(index);
  if (auto ok = w.WriteMessage(sh); !ok) return ok;
  if (s.kind == Series::Kind::Bsdiff) {
    pwr::BsdiffHeader bh;
    bh.targetIndex = s.bsdiff_target;
    if (auto ok = w.WriteMessage(bh); !ok) return ok;
    for (const auto& c : s.controls) {
      if (auto ok = w.WriteMessage(c); !ok) return ok;
    }
    if (!s.omit_eof_control) {
      pwr::BsdiffControl eof;
      eof.eof = true;
      if (auto ok = w.WriteMessage(eof); !ok) return ok;
    }
    // The sentinel takes the terminator's place and ends the series here, so omit_terminator is
    // not looked at when one is set.
    if (s.bsdiff_sentinel) return w.WriteMessage(*s.bsdiff_sentinel);
  } else {
    for (const auto& op : s.ops) {
      if (auto ok = w.WriteMessage(op); !ok) return ok;
    }
  }
  if (s.omit_terminator) return {};
  pwr::SyncOp end;
  end.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
  return w.WriteMessage(end);
}

class FileWriter final : public io::Writer, public io::Closer {
 public:
  explicit FileWriter(const std::string& path) : f_(path, std::ios::binary | std::ios::trunc) {}
  errors::Result<size_t> Write(std::string_view d) override {
    f_.write(d.data(), static_cast<std::streamsize>(d.size()));
    if (!f_) return errors::Fail(errors::New("write failed"));
    return d.size();
  }
  errors::Result<void> Close() override {
    f_.close();
    return {};
  }

 private:
  std::ofstream f_;
};

// A file that can't be opened yields an empty string, not an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One block of the old tree, stored under its weak hash. `block` is its index within the file, and
// `length` is below kBlock only for a short last block; `strong` is compared after the weak hash
// has matched.
struct OldBlock {
  int64_t file;
  int64_t block;
  int64_t length;
  std::string strong;
};

}  // namespace

pwr::SyncOp BlockRange(int64_t file_index, int64_t block_index, int64_t block_span) {
  pwr::SyncOp op;
  op.type = pwr::SyncOp::Type::BLOCK_RANGE;
  op.fileIndex = file_index;
  op.blockIndex = block_index;
  op.blockSpan = block_span;
  return op;
}

pwr::SyncOp Data(std::string data) {
  pwr::SyncOp op;
  op.type = pwr::SyncOp::Type::DATA;
  op.data = std::move(data);
  return op;
}

Series Rsync(std::vector<pwr::SyncOp> ops) {
  Series s;
  s.ops = std::move(ops);
  return s;
}

Series Bsdiff(int64_t target_index, std::vector<pwr::BsdiffControl> controls) {
  Series s;
  s.kind = Series::Kind::Bsdiff;
  s.bsdiff_target = target_index;
  s.controls = std::move(controls);
  return s;
}

Series BsdiffOf(int64_t target_index, std::string_view old_data, std::string_view new_data) {
  Series s;
  s.kind = Series::Kind::Bsdiff;
  s.bsdiff_target = target_index;
  auto ok = bsdiff::Diff(old_data, new_data, [&](const pwr::BsdiffControl& c) -> errors::Result<void> {
    // WriteSeries adds its own eof control, so the one from the differ is dropped here; keeping it
    // would end the series twice and defeat omit_eof_control.
    if (!c.eof) s.controls.push_back(c);
    return {};
  });
  if (!ok) std::abort();
  return s;
}

Series Unchanged(int64_t target_index, int64_t size) {
  // The span is the size rounded up to whole blocks: 65536 bytes give 65535 / 65536 + 1 = 1 and
  // 65537 give 2. Size 0 is handled apart, because the formula would turn it into 1.
  return Rsync({BlockRange(target_index, 0, size == 0 ? 0 : (size - 1) / kBlock + 1)});
}

// The position in spec.series becomes the file index. The number of series is not compared with
// the files in spec.source, so a spec may describe too few or too many.
errors::Result<void> WritePatch(const PatchSpec& spec, io::Writer& out) {
  auto stream = PatchStream::Open(out, spec.compression);
  if (!stream) return errors::Fail(stream.error());
  auto& w = (*stream)->ctx();
  if (auto ok = w.WriteMessage(spec.target); !ok) return ok;
  if (auto ok = w.WriteMessage(spec.source); !ok) return ok;
  for (size_t i = 0; i < spec.series.size(); ++i) {
    if (auto ok = WriteSeries(w, static_cast<int64_t>(i), spec.series[i]); !ok) return ok;
  }
  return (*stream)->Finish();
}

errors::Result<std::string> EncodePatch(const PatchSpec& spec) {
  io::StringWriter sw;
  if (auto ok = WritePatch(spec, sw); !ok) return errors::Fail(ok.error());
  return std::move(sw.str());
}

errors::Result<DiffStats> DiffDirs(const std::string& old_dir, const std::string& new_dir, io::Writer& out,
                                   const DiffOptions& opts) {
  auto target = tlc::WalkDir(old_dir);
  if (!target) return errors::Fail(target.error());
  auto source = tlc::WalkDir(new_dir);
  if (!source) return errors::Fail(source.error());

  wsync::Context hasher;
  // Maps a weak hash to its old blocks. It needs a list, since equal blocks can occur in several
  // places and different blocks can share a weak hash.
  std::unordered_map<uint32_t, std::vector<OldBlock>> index;
  std::unordered_map<std::string, int64_t> old_by_path;
  std::string buf(kBlock, '\0');
  for (size_t f = 0; f < target->files.size(); ++f) {
    old_by_path[target->files[f].path] = static_cast<int64_t>(f);
    std::ifstream in(old_dir + "/" + target->files[f].path, std::ios::binary);
    // A 70000-byte file gives blocks of 65536 and 4464 bytes, and the short one ends the loop. A
    // file of exactly 65536 bytes needs a second read, which returns nothing. Empty files add no
    // blocks.
    for (int64_t b = 0;; ++b) {
      in.read(buf.data(), kBlock);
      auto n = in.gcount();
      if (n <= 0) break;
      auto h = hasher.HashBlock(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!h) return errors::Fail(h.error());
      index[h->first].push_back({static_cast<int64_t>(f), b, n, h->second});
      if (n < kBlock) break;
    }
  }

  DiffStats stats;
  auto stream = PatchStream::Open(out, opts.compression);
  if (!stream) return errors::Fail(stream.error());
  auto& w = (*stream)->ctx();
  // The old tree's container comes first, then the new one's. File indexes in block ranges refer
  // to the first, those in SyncHeaders to the second.
  if (auto ok = w.WriteMessage(*target); !ok) return errors::Fail(ok.error());
  if (auto ok = w.WriteMessage(*source); !ok) return errors::Fail(ok.error());

  for (size_t i = 0; i < source->files.size(); ++i) {
    const auto& nf = source->files[i];
    const std::string path = new_dir + "/" + nf.path;
    auto same = old_by_path.find(nf.path);
    if (opts.bsdiff_changed && same != old_by_path.end()) {
      std::string old_data = ReadWhole(old_dir + "/" + nf.path);
      std::string new_data = ReadWhole(path);
      // Files with equal content fall through to block matching, so they end up as block ranges
      // and not as a bsdiff series.
      if (old_data != new_data) {
        ++stats.bsdiff_files;
        pwr::SyncHeader sh;
        sh.type = pwr::SyncHeader::Type::BSDIFF;
        sh.fileIndex = static_cast<int64_t>(i);
        if (auto ok = w.WriteMessage(sh); !ok) return errors::Fail(ok.error());
        if (auto ok = bsdiff::WriteSeries(w, same->second, old_data, new_data); !ok) return errors::Fail(ok.error());
        continue;
      }
    }

    pwr::SyncHeader sh;
    sh.fileIndex = static_cast<int64_t>(i);
    if (auto ok = w.WriteMessage(sh); !ok) return errors::Fail(ok.error());

    // Ops are collected for the whole file before any is written, because the check for unchanged
    // files needs the complete list.
    std::vector<pwr::SyncOp> ops;
    std::string pending;
    std::optional<pwr::SyncOp> range;
    auto flush_data = [&] {
      stats.data_bytes += static_cast<int64_t>(pending.size());
      // Splits the literal data into ops of at most max_data_op bytes, which must be above zero
      // for the loop to advance. With a limit of 100000, two unmatched full blocks make 131072
      // pending bytes, sent as 100000 and 31072.
      for (size_t at = 0; at < pending.size(); at += opts.max_data_op) {
        ops.push_back(Data(pending.substr(at, opts.max_data_op)));
      }
      pending.clear();
    };
    auto flush_range = [&] {
      if (range) {
        ++stats.block_ranges;
        ops.push_back(*range);
        range.reset();
      }
    };
    std::ifstream in(path, std::ios::binary);
    for (;;) {
      in.read(buf.data(), kBlock);
      auto n = in.gcount();
      if (n <= 0) break;
      std::string_view block(buf.data(), static_cast<size_t>(n));
      auto h = hasher.HashBlock(block);
      if (!h) return errors::Fail(h.error());
      const OldBlock* match = nullptr;
      if (auto it = index.find(h->first); it != index.end()) {
        for (const auto& ob : it->second) {
          // Length and strong hash must both agree, since a shared weak hash proves nothing by
          // itself.
          if (ob.length != n || ob.strong != h->second) continue;
          // Prefers the candidate that extends the open range. With a range over blocks 0 to 3 of
          // file 2, block 4 of file 2 wins over an identical block found earlier in file 0, which
          // saves an op. Without such a candidate the first match is used.
          bool continues = range && range->fileIndex == ob.file && range->blockIndex + range->blockSpan == ob.block;
          if (!match || continues) match = &ob;
          if (continues) break;
        }
      }
      if (match) {
        // Pending literals precede this block in the new file, so they must be emitted before the
        // range. In the same way the other branch closes the range before it collects literals, so
        // the two are never open together.
        flush_data();
        if (range && range->fileIndex == match->file && range->blockIndex + range->blockSpan == match->block) {
          ++range->blockSpan;
        } else {
          flush_range();
          range = BlockRange(match->file, match->block, 1);
        }
      } else {
        flush_range();
        pending.append(block);
        if (pending.size() >= opts.max_data_op) flush_data();
      }
      if (n < kBlock) break;
    }
    // At most one of these two has anything left, so their order has no effect on the ops.
    flush_range();
    flush_data();
    // An empty new file still gets one op, a DATA op without bytes.
    if (ops.empty()) ops.push_back(Data(""));
    // One range from block 0 of an old file with the same size covers that whole file. Paths are
    // not compared, so a file copied or moved from another path counts as well, while empty files
    // don't, as their op is DATA.
    if (ops.size() == 1 && ops[0].type == pwr::SyncOp::Type::BLOCK_RANGE && ops[0].blockIndex == 0 &&
        target->files[static_cast<size_t>(ops[0].fileIndex)].size == nf.size) {
      ++stats.unchanged_files;
    }
    for (const auto& op : ops) {
      if (auto ok = w.WriteMessage(op); !ok) return errors::Fail(ok.error());
    }
    pwr::SyncOp end;
    end.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
    if (auto ok = w.WriteMessage(end); !ok) return errors::Fail(ok.error());
  }
  if (auto ok = (*stream)->Finish(); !ok) return errors::Fail(ok.error());
  return stats;
}

errors::Result<std::string> DiffDirsToString(const std::string& old_dir, const std::string& new_dir,
                                             const DiffOptions& opts) {
  io::StringWriter sw;
  auto r = DiffDirs(old_dir, new_dir, sw, opts);
  if (!r) return errors::Fail(r.error());
  return std::move(sw.str());
}

tlc::Container MakeContainer(std::vector<std::pair<std::string, int64_t>> files, std::vector<std::string> dirs,
                             std::vector<std::pair<std::string, std::string>> symlinks) {
  tlc::Container c;
  for (auto& d : dirs) c.dirs.emplace_back(std::move(d), 0x80000000u | 0755);
  int64_t offset = 0;
  for (auto& [p, size] : files) {
    // Offsets are running totals in list order: sizes 10, 0 and 5 get offsets 0, 10 and 10, and
    // the container size becomes 15.
    c.files.emplace_back(std::move(p), 0644, size, offset);
    offset += size;
  }
  for (auto& [p, dest] : symlinks) c.symlinks.emplace_back(std::move(p), 0x08000000u | 0777, std::move(dest));
  c.size = offset;
  return c;
}

}  // namespace patchtest
