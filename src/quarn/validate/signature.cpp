/*
 * Turns a signature file into a list of block hashes and cuts that list into one run per file.
 * ReadSignature rebuilds each hash's position from the container's sizes, because the stream holds
 * only the hash values. ComputeHashInfo then checks the length of the list and hands out views
 * into it, which Group looks up by file index.
 */
#include "quarn/validate/signature.h"

#include <string>

#include "quarn/ctxcopy/ctxcopy.h"
#include "quarn/pwr/layout.h"
#include "quarn/pwr/messages.h"
#include "quarn/wire/io.h"
#include "quarn/wire/wire.h"
#include "strfmt/strfmt.h"

namespace pwr {

namespace {

// ceil(size / 64 KiB) without overflowing near the top of int64.
int64_t Blocks(int64_t size) {
  // Returns 0 for an empty file, where SignatureBlockCount returns 1; the callers here add the
  // empty file's single hash themselves.
  if (size <= 0) return 0;
  return size / wsync::kBlockSize + (size % wsync::kBlockSize != 0 ? 1 : 0);
}

}  // namespace

const errors::Error& ErrCancelled() { return ctxcopy::ErrCancelled(); }

// An index without a run gives an empty span, which is also what an empty file gets.
std::span<const wsync::BlockHash> HashInfo::Group(int64_t index) const {
  auto it = groups.find(index);
  if (it == groups.end()) return {};
  return it->second;
}

errors::Result<SignatureInfo> ReadSignature(const ctx::Context& c, wire::SeekableByteSource& source) {
  SignatureHeader header;
  auto rctx = OpenSignatureStream(source, header);
  if (!rctx) return errors::Fail(rctx.error());

  SignatureInfo info;
  // A stream that ends before the container counts as a signature of nothing: the container is
  // emptied and both loops below do nothing.
  if (auto ok = (*rctx)->ReadMessage(info.container); !ok) {
    if (!errors::Is(ok.error(), wire::ErrEOF())) return errors::Fail(errors::Wrap("reading container", ok.error()));
    info.container.Reset();
  }
  for (size_t i = 0; i < info.container.files.size(); ++i) {
    // Block counts are worked out from these sizes, and Blocks would quietly treat a negative one
    // as empty.
    if (info.container.files[i].size < 0) {
      return errors::Fail(errors::New(
          strfmt::Sprintf("invalid signature: file %s has negative size %d", info.container.files[i].path,
                          info.container.files[i].size)));
    }
  }

  BlockHash msg;
  const auto& files = info.container.files;
  for (size_t i = 0; i < files.size(); ++i) {
    if (c.Done()) return errors::Fail(ErrCancelled());
    const int64_t size = files[i].size;
    const int64_t n = Blocks(size);
    const int64_t reads = n == 0 ? 1 : n;
    for (int64_t k = 0; k < reads; ++k) {
      if (auto ok = (*rctx)->ReadMessage(msg); !ok) {
        // A short list is caught by the hash count check.
        if (errors::Is(ok.error(), wire::ErrEOF())) return info;
        return errors::Fail(errors::Wrap("reading block hash", ok.error()));
      }
      wsync::BlockHash h;
      h.FileIndex = static_cast<int64_t>(i);
      h.BlockIndex = k;
      h.WeakHash = msg.weakHash;
      h.StrongHash = msg.strongHash;
      // Only a file's last block can be short. For 150000 bytes and k = 2, 150000 is below 196608,
      // so ShortSize becomes 150000 % 65536 = 18928.
      if (n > 0 && size < (k + 1) * wsync::kBlockSize) h.ShortSize = static_cast<int32_t>(size % wsync::kBlockSize);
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
  for (const auto& f : files) {
    int64_t n = Blocks(f.size);
    // A sum that overflows sticks at the maximum, so absurd sizes fail the comparison below and do
    // not wrap round to a count that happens to match.
    if (__builtin_add_overflow(counted, n == 0 ? 1 : n, &counted)) counted = INT64_MAX;
  }
  const int64_t present = static_cast<int64_t>(info.hashes.size());
  if (counted != present) {
    return errors::Fail(errors::New(strfmt::Sprintf("expected to have %d hashes in signature, had %d", counted, present)));
  }

  size_t offset = 0;
  for (const auto& f : files) {
    int64_t n = Blocks(f.size);
    if (n == 0) {
      // The empty file's one hash has to be stepped over, or every later run would start one too
      // early.
      offset += 1;
      continue;
    }
    // The spans point into info.hashes, so `info` must outlive the result and its hashes must not
    // be changed. Files of 0, 65537 and 10 bytes give no run for the first, hashes 1 and 2 for the
    // second and hash 3 for the third.
    hi.groups[path_to_index[f.path]] = std::span<const wsync::BlockHash>(info.hashes).subspan(offset, static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return hi;
}

}  // namespace pwr
