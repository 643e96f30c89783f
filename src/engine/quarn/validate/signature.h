// Signatures: the listing of a tree and the hashes of each of its 64 KiB blocks.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/source.h"
#include "engine/quarn/wsync/wsync.h"
#include "engine/velm/tlc/tlc.h"

namespace validate {

struct SignatureInfo {
  tlc::Container container;
  // In file order, and in block order within a file; one hash for each empty file.
  std::vector<wsync::BlockHash> hashes;
};

// Views into a SignatureInfo's hashes: it must not outlive the SignatureInfo it was
// computed from (the hash list is the one large part of a signature, kept once).
struct HashInfo {
  tlc::Container container;
  // File index → that file's run of block hashes; empty files have none.
  std::unordered_map<int64_t, std::span<const wsync::BlockHash>> groups;

  // The run of file `index`, empty when it has none.
  std::span<const wsync::BlockHash> Group(int64_t index) const;
};

// Reads a signature file from its start. A stream that ends early is not an error
// here: ComputeHashInfo notices the missing hashes.
errors::Result<SignatureInfo> ReadSignature(const ctx::Context& c, io::SeekableByteSource& source);

// Splits the hashes into one run per file, failing when their number is not what the
// container's file sizes call for.
errors::Result<HashInfo> ComputeHashInfo(const SignatureInfo& info);

}  // namespace validate
