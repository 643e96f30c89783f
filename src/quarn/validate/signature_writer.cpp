/*
 * Makes signatures: SignDirectory walks a directory, ComputeSignature hashes each file in 64 KiB
 * blocks, and WriteSignature stores the container and the hashes, through BrotliWriter if brotli
 * is chosen. The order of the hashes, by file and then by block, is part of the format, since
 * positions are not written. Nothing reaches the output of SignDirectory until all files have been
 * hashed.
 */
#include "quarn/validate/signature_writer.h"

#include <brotli/encode.h>

#include <cstring>

#include "quarn/pwr/layout.h"
#include "quarn/wire/wire.h"
#include "quarn/wsync/wsync.h"
#include "strfmt/strfmt.h"
#include "velm/fspool/fspool.h"
#include "velm/tlc/walk.h"

namespace pwr {

namespace {

// Compresses everything written to it into `out`; Finish ends the brotli stream.
class BrotliWriter final : public wire::Writer {
 public:
  // `out` is borrowed and must outlive the writer. A failed encoder creation cannot be returned
  // from here; it leaves st_ null, and Run reports it on the first Write or Finish.
  BrotliWriter(wire::Writer& out, int quality) : out_(out), buf_(kBufSize, '\0') {
    st_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (st_) BrotliEncoderSetParameter(st_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  }
  // Frees the encoder but does not end the stream; without a call to Finish the compressed data
  // stays incomplete.
  ~BrotliWriter() override {
    if (st_) BrotliEncoderDestroyInstance(st_);
  }
  // Returns the uncompressed count, as a Writer's caller expects. The encoder may keep the data to
  // itself for now, so a successful Write need not put anything into `out`.
  errors::Result<size_t> Write(std::string_view data) override {
    if (auto ok = Run(BROTLI_OPERATION_PROCESS, data); !ok) return errors::Fail(ok.error());
    return data.size();
  }
  errors::Result<void> Finish() { return Run(BROTLI_OPERATION_FINISH, {}); }

 private:
  static constexpr size_t kBufSize = 64 * 1024;

  // Feeds one piece of input to the encoder and passes on what comes out, 64 KiB at most per
  // round. The encoder moves next_in and avail_in itself, so the next round goes on where the last
  // one stopped.
  errors::Result<void> Run(BrotliEncoderOperation op, std::string_view data) {
    if (!st_) return errors::Fail(errors::New("brotli: cannot create encoder"));
    size_t avail_in = data.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    for (;;) {
      size_t avail_out = buf_.size();
      auto* next_out = reinterpret_cast<uint8_t*>(buf_.data());
      if (!BrotliEncoderCompressStream(st_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
        return errors::Fail(errors::New("brotli: compression failed"));
      }
      size_t produced = buf_.size() - avail_out;
      if (produced > 0) {
        if (auto w = out_.Write(std::string_view(buf_.data(), produced)); !w) return errors::Fail(w.error());
      }
      // For a plain write it is enough that the input is used up; for the end the encoder must
      // also say it is finished. In both cases pending output keeps the loop going, as one round
      // may yield more than the buffer holds.
      bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(st_) : avail_in == 0;
      if (done && !BrotliEncoderHasMoreOutput(st_)) return {};
    }
  }

  wire::Writer& out_;
  std::string buf_;
  BrotliEncoderState* st_ = nullptr;
};

}  // namespace

// The container must describe what the pool serves, index for index. `consumer` may be null, and
// cancellation is looked at once per file.
errors::Result<SignatureInfo> ComputeSignature(const ctx::Context& c, const tlc::Container& container,
                                               velm::Pool& pool, const ProgressConsumer* consumer) {
  SignatureInfo info;
  info.container = container;
  wsync::Context hasher;
  std::string block(static_cast<size_t>(wsync::kBlockSize), '\0');
  int64_t done = 0;
  for (size_t i = 0; i < container.files.size(); ++i) {
    if (c.Done()) return errors::Fail(ErrCancelled());
    const auto& f = container.files[i];
    auto reader = pool.GetReader(static_cast<int64_t>(i));
    if (!reader) return errors::Fail(errors::Wrap(strfmt::Sprintf("opening %s", f.path), reader.error()));
    int64_t read_total = 0;
    for (int64_t k = 0;; ++k) {
      size_t filled = 0;
      // Read may return less than asked for, so the block is filled up before hashing. Otherwise
      // block borders would depend on how the reads happened to fall and the hashes would not
      // match. The break on end of file leaves only this inner loop.
      while (filled < block.size()) {
        auto n = (*reader)->Read(std::span<char>(block.data() + filled, block.size() - filled));
        if (!n) {
          if (errors::Is(n.error(), wire::ErrEOF())) break;
          return errors::Fail(errors::Wrap(strfmt::Sprintf("reading %s", f.path), n.error()));
        }
        filled += *n;
      }
      // An empty file still gets one hash; otherwise a short read ends the file.
      if (filled == 0 && k > 0) break;
      // A file of exactly 65536 bytes fills block 0, reads nothing for block 1 and leaves above
      // with one hash. An empty file comes here once, with k = 0, and hashes an empty string.
      auto h = hasher.HashBlock(std::string_view(block.data(), filled));
      if (!h) return errors::Fail(h.error());
      wsync::BlockHash bh;
      bh.FileIndex = static_cast<int64_t>(i);
      bh.BlockIndex = k;
      bh.WeakHash = h->first;
      bh.StrongHash = std::move(h->second);
      // Stays 0 for a full block and for the empty file's hash, matching what ReadSignature
      // derives: 65546 bytes give 0 for block 0 and 10 for block 1.
      bh.ShortSize = filled < block.size() && filled > 0 ? static_cast<int32_t>(filled) : 0;
      info.hashes.push_back(std::move(bh));
      read_total += static_cast<int64_t>(filled);
      done += static_cast<int64_t>(filled);
      if (consumer && container.size > 0) consumer->Progress(static_cast<double>(done) / static_cast<double>(container.size));
      if (filled < block.size()) break;
    }
    // ReadSignature works out the number of hashes from the listed size, so a file that grew or
    // shrank since it was listed would shift the hashes of all files after it.
    if (read_total != f.size) {
      return errors::Fail(errors::New(
          strfmt::Sprintf("%s: size changed while hashing (listed %d, read %d)", f.path, f.size, read_total)));
    }
  }
  if (auto ok = pool.Close(); !ok) return errors::Fail(ok.error());
  return info;
}

errors::Result<void> WriteSignature(wire::Writer& out, const SignatureInfo& info,
                                    const CompressionSettings& compression) {
  // Checked before the first byte is written, so an unsupported algorithm leaves `out` untouched.
  if (compression.algorithm != CompressionAlgorithm::NONE && compression.algorithm != CompressionAlgorithm::BROTLI) {
    return errors::Fail(errors::New(strfmt::Sprintf("no compressor for %s", ToString(compression.algorithm))));
  }
  wire::WriteContext head(&out);
  if (auto ok = head.WriteMagic(SignatureMagic); !ok) return ok;
  SignatureHeader header;
  // The header names the compression and goes straight to `out`, because a reader needs it before
  // it can decompress what follows.
  header.compression = compression;
  if (auto ok = head.WriteMessage(header); !ok) return ok;

  std::unique_ptr<BrotliWriter> brotli;
  wire::Writer* body_out = &out;
  if (compression.algorithm == CompressionAlgorithm::BROTLI) {
    brotli = std::make_unique<BrotliWriter>(out, compression.quality);
    body_out = brotli.get();
  }
  wire::WriteContext body(body_out);
  if (auto ok = body.WriteMessage(info.container); !ok) return ok;
  BlockHash msg;
  // Indices and short sizes are left out; info.hashes must therefore be in the order
  // ComputeSignature produces, with one hash for an empty file.
  for (const auto& h : info.hashes) {
    msg.weakHash = h.WeakHash;
    msg.strongHash = h.StrongHash;
    if (auto ok = body.WriteMessage(msg); !ok) return ok;
  }
  // Comes after the last message, as it ends the brotli stream and pushes out what the encoder
  // still holds.
  if (brotli) return brotli->Finish();
  return {};
}

// The container from the walk serves both the pool and the signature, so the indices agree. The
// result is the same data that was written, and the caller need not read it back.
errors::Result<SignatureInfo> SignDirectory(const ctx::Context& c, const std::string& directory, wire::Writer& out,
                                            const CompressionSettings& compression,
                                            const ProgressConsumer* consumer) {
  auto container = tlc::WalkDir(directory, tlc::WalkOpts{});
  if (!container) return errors::Fail(container.error());
  fspool::FsPool pool(*container, directory);
  auto info = ComputeSignature(c, *container, pool, consumer);
  if (!info) return errors::Fail(info.error());
  if (auto ok = WriteSignature(out, *info, compression); !ok) return errors::Fail(ok.error());
  return info;
}

}  // namespace pwr
