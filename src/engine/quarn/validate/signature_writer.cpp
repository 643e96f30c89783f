/*
 * Hashes the files of a tree block by block and writes the result as a signature stream.
 * SignDirectory walks the directory for the listing, passes it with a pool to ComputeSignature,
 * and gives the hashes to WriteSignature. The order of the hash list is part of the format,
 * because the stream does not number its hashes. Sizes come from the walk and bytes from a later
 * read, so a file that changes length in between is an error.
 */
#include "engine/quarn/validate/signature_writer.h"

#include <cstring>
#include <memory>

#include "base/strfmt/strfmt.h"
#include "engine/quarn/brotli/writer.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wire/wire.h"
#include "engine/quarn/wsync/wsync.h"
#include "engine/velm/fspool/fspool.h"
#include "engine/velm/tlc/walk.h"

namespace validate {

errors::Result<SignatureInfo> ComputeSignature(const ctx::Context& c, const tlc::Container& container,
                                               pools::Pool& pool, const io::ProgressConsumer* consumer) {
  SignatureInfo info;
  info.container = container;
  wsync::Context hasher;
  std::string block(static_cast<size_t>(wsync::kBlockSize), '\0');
  int64_t done = 0;
  for (size_t i = 0; i < container.files.size(); ++i) {
    if (c.Done()) return errors::Fail(c.Err().value_or(ctx::ErrCanceled()));
    const auto& f = container.files[i];
    auto reader = TRY(pool.GetReader(static_cast<int64_t>(i)), strfmt::Sprintf("opening %s", f.path));
    int64_t read_total = 0;
    for (int64_t k = 0;; ++k) {
      size_t filled = 0;
      // Read may return fewer bytes than asked for, so the block is filled until it is full or the
      // file ends; otherwise block borders would depend on how the reads happen to fall.
      while (filled < block.size()) {
        auto n = reader->Read(std::span<char>(block.data() + filled, block.size() - filled));
        if (!n) {
          if (errors::Is(n.error(), io::ErrEOF())) break;
          return errors::Fail(errors::Wrap(strfmt::Sprintf("reading %s", f.path), n.error()));
        }
        filled += *n;
      }
      // An empty file still gets one hash; otherwise a short read ends the file.
      if (filled == 0 && k > 0) break;
      auto h = TRY(hasher.HashBlock(std::string_view(block.data(), filled)));
      wsync::BlockHash bh;
      bh.file_index = static_cast<int64_t>(i);
      bh.block_index = k;
      bh.weak_hash = h.first;
      bh.strong_hash = std::move(h.second);
      // 0 stands for a full block and also for the single hash of an empty file.
      bh.short_size = filled < block.size() && filled > 0 ? static_cast<int32_t>(filled) : 0;
      info.hashes.push_back(std::move(bh));
      read_total += static_cast<int64_t>(filled);
      done += static_cast<int64_t>(filled);
      if (consumer && container.size > 0)
        consumer->Progress(static_cast<double>(done) / static_cast<double>(container.size));
      // A short block ends the file without another round: 150000 bytes give 65536, 65536 and
      // 18928. A file of exactly 65536 bytes needs a second round, which reads nothing and stops
      // above with one hash made.
      if (filled < block.size()) break;
    }
    if (read_total != f.size) {
      return errors::Fail(errors::New(
          strfmt::Sprintf("%s: size changed while hashing (listed %d, read %d)", f.path, f.size, read_total)));
    }
  }
  TRY(pool.Close());
  return info;
}

errors::Result<void> WriteSignature(io::Writer& out, const SignatureInfo& info,
                                    const pwr::CompressionSettings& compression) {
  // Checked before the first write, so an unsupported algorithm leaves out untouched.
  if (compression.algorithm != pwr::CompressionAlgorithm::NONE &&
      compression.algorithm != pwr::CompressionAlgorithm::BROTLI) {
    return errors::Fail(errors::New(strfmt::Sprintf("no compressor for %s", ToString(compression.algorithm))));
  }
  // The magic and the header go out uncompressed, since a reader has to learn the compression from
  // the header before it can decode the rest.
  wire::WriteContext head(&out);
  TRY(head.WriteMagic(pwr::SignatureMagic));
  pwr::SignatureHeader header;
  header.compression = compression;
  TRY(head.WriteMessage(header));

  std::unique_ptr<brotli::CompressingWriter> compressed;
  io::Writer* body_out = &out;
  if (compression.algorithm == pwr::CompressionAlgorithm::BROTLI) {
    brotli::WriterOptions opts;
    opts.quality = compression.quality;
    compressed = std::make_unique<brotli::CompressingWriter>(&out, opts);
    body_out = compressed.get();
  }
  wire::WriteContext body(body_out);
  TRY(body.WriteMessage(info.container));
  pwr::BlockHash msg;
  // Just the two hash values are written. ReadSignature rebuilds file_index, block_index and
  // short_size from the order and the file sizes, so info.hashes must be in file order, then block
  // order.
  for (const auto& h : info.hashes) {
    msg.weakHash = h.weak_hash;
    msg.strongHash = h.strong_hash;
    TRY(body.WriteMessage(msg));
  }
  // Close ends the brotli stream, and its error is the last chance to notice that the body was not
  // written in full.
  if (compressed) return compressed->Close();
  return {};
}

errors::Result<SignatureInfo> SignDirectory(const ctx::Context& c, const std::string& directory, io::Writer& out,
                                            const pwr::CompressionSettings& compression,
                                            const io::ProgressConsumer* consumer) {
  const tlc::Container container = TRY(tlc::WalkDir(directory, tlc::WalkOpts{}));
  fspool::FsPool pool(container, directory);
  SignatureInfo info = TRY(ComputeSignature(c, container, pool, consumer));
  TRY(WriteSignature(out, info, compression));
  return info;
}

}  // namespace validate
