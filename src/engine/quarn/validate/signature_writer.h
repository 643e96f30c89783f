// Making signatures: the block hashes of a tree's files, and the signature file that
// carries them with the tree's container.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/io/progress.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/validate/signature.h"
#include "engine/velm/pools/pool.h"
#include "engine/velm/tlc/tlc.h"

namespace validate {

// Hashes every 64 KiB block of every file of `container`, read through `pool` in index
// order (one hash of no bytes for an empty file). A file whose length differs from the
// listed size fails. Progress goes by bytes hashed.
errors::Result<SignatureInfo> ComputeSignature(const ctx::Context& c, const tlc::Container& container,
                                               pools::Pool& pool, const io::ProgressConsumer* consumer = nullptr);

// Writes the signature file: magic, header, then the container and every hash,
// compressed as `compression` says (NONE or BROTLI).
errors::Result<void> WriteSignature(io::Writer& out, const SignatureInfo& info,
                                    const pwr::CompressionSettings& compression);

// Walks `directory` (links kept as links) and signs it into `out`.
errors::Result<SignatureInfo> SignDirectory(const ctx::Context& c, const std::string& directory, io::Writer& out,
                                            const pwr::CompressionSettings& compression,
                                            const io::ProgressConsumer* consumer = nullptr);

}  // namespace validate
