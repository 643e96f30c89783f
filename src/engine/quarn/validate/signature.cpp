/*
 * Reads a signature stream into a container and a flat list of block hashes, then cuts that list
 * into one run per file. The stream carries no file or block numbers with its hashes, so both
 * steps derive them from the order of the files and their listed sizes. ReadSignature accepts a
 * list that ends early, and ComputeHashInfo rejects it by comparing counts. The runs are views
 * into the flat list, which must stay alive and unchanged while they are used.
 */
#include "engine/quarn/validate/signature.h"

#include <algorithm>
#include <string>

#include "base/io/io.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/ctxcopy/ctxcopy.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"

namespace validate {

namespace {

// Room reserved up front is capped: the sizes come from the file being read.
constexpr int64_t kMaxReserve = 1 << 20;

}  // namespace

std::span<const wsync::BlockHash> HashInfo::Group(int64_t index) const {
  auto it = groups.find(index);
  if (it == groups.end()) return {};
  return it->second;
}

errors::Result<SignatureInfo> ReadSignature(const ctx::Context& c, io::SeekableByteSource& source) {
  pwr::SignatureHeader header;
  auto rctx = TRY(pwr::OpenSignatureStream(source, header));

  SignatureInfo info;
  if (auto ok = rctx->ReadMessage(info.container); !ok) {
    // A stream that ends before the container counts as an empty tree; Reset drops whatever the
    // failed read may have left behind.
    if (!errors::Is(ok.error(), io::ErrEOF())) return errors::Fail(errors::Wrap("reading container", ok.error()));
    info.container.Reset();
  }
  // Block counts are derived from these sizes below, so negative ones are turned away first.
  for (size_t i = 0; i < info.container.files.size(); ++i) {
    if (info.container.files[i].size < 0) {
      return errors::Fail(errors::New(strfmt::Sprintf("invalid signature: file %s has negative size %d",
                                                      info.container.files[i].path, info.container.files[i].size)));
    }
  }

  // The declared sizes bound how many hashes are read; a stream that holds more is
  // not read past them.
  int64_t expected = 0;
  for (const auto& f : info.container.files) {
    if (__builtin_add_overflow(expected, pwr::SignatureBlockCount(f.size), &expected)) {
      return errors::Fail(errors::New("invalid signature: the listed file sizes overflow"));
    }
  }
  // A listing that calls for 5,000,000 hashes reserves room for 1,048,576, and the vector grows
  // further only as hashes really arrive.
  info.hashes.reserve(static_cast<size_t>(std::min(expected, kMaxReserve)));

  pwr::BlockHash msg;
  const auto& files = info.container.files;
  for (size_t i = 0; i < files.size(); ++i) {
    const int64_t size = files[i].size;
    // The two counts differ for an empty file: n is 0 but one hash is still read. A file of 150000
    // bytes has 3 blocks of up to 65536, and the last gets short_size 150000 - 131072 = 18928.
    const int64_t n = pwr::BlockCount(size);
    const int64_t reads = pwr::SignatureBlockCount(size);
    for (int64_t k = 0; k < reads; ++k) {
      // A signature of a large tree takes a while to read: look at the context per hash.
      if (c.Done()) return errors::Fail(c.Err().value_or(ctx::ErrCanceled()));
      if (auto ok = rctx->ReadMessage(msg); !ok) {
        // A short list is caught by the hash count check.
        if (errors::Is(ok.error(), io::ErrEOF())) return info;
        return errors::Fail(errors::Wrap("reading block hash", ok.error()));
      }
      if (msg.strongHash.size() != wsync::kStrongHashSize) {
        return errors::Fail(
            errors::New(strfmt::Sprintf("invalid signature: hash %d of %s has a strong hash of %d bytes, expected %d",
                                        k, files[i].path, msg.strongHash.size(), wsync::kStrongHashSize)));
      }
      wsync::BlockHash h;
      h.file_index = static_cast<int64_t>(i);
      h.block_index = k;
      h.weak_hash = msg.weakHash;
      h.strong_hash = std::move(msg.strongHash);
      if (n > 0 && k == n - 1 && size % wsync::kBlockSize != 0) {
        h.short_size = static_cast<int32_t>(size % wsync::kBlockSize);
      }
      info.hashes.push_back(std::move(h));
    }
  }
  return info;
}

errors::Result<HashInfo> ComputeHashInfo(const SignatureInfo& info) {
  HashInfo hi;
  hi.container = info.container;
  const auto& files = info.container.files;

  std::unordered_map<std::string_view, int64_t> path_to_index;
  path_to_index.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) path_to_index[files[i].path] = static_cast<int64_t>(i);

  // Count first, so no run is cut out of a list of the wrong length.
  int64_t counted = 0;
  // On overflow the count sticks at INT64_MAX, which no hash list can reach, so the comparison
  // below fails instead of matching a wrapped number.
  for (const auto& f : files) {
    if (__builtin_add_overflow(counted, pwr::SignatureBlockCount(f.size), &counted)) counted = INT64_MAX;
  }
  const int64_t present = static_cast<int64_t>(info.hashes.size());
  if (counted != present) {
    return errors::Fail(
        errors::New(strfmt::Sprintf("expected to have %d hashes in signature, had %d", counted, present)));
  }

  size_t offset = 0;
  for (const auto& f : files) {
    int64_t n = pwr::BlockCount(f.size);
    // The hash of an empty file takes a place in the list but gets no group. Sizes 150000, 0 and
    // 65536 need 5 hashes: the first run starts at 0, the empty file uses 3, and the last run
    // starts at 4.
    if (n == 0) {
      offset += 1;
      continue;
    }
    hi.groups[path_to_index[f.path]] =
        std::span<const wsync::BlockHash>(info.hashes).subspan(offset, static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return hi;
}

}  // namespace validate
