// Building containers from a directory, a zip archive or a single file.
#pragma once

#include <string>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/ziparchive/ziparchive.h"
#include "engine/velm/tlc/tlc.h"

namespace tlc {

// "/dev/null" is empty; a directory is walked; a ".zip" file is read as an archive;
// anything else is a single file.
errors::Result<Container> WalkAny(const std::string& path, const WalkOpts& opts = {});
errors::Result<Container> WalkDir(const std::string& root, const WalkOpts& opts = {});
errors::Result<Container> WalkZip(const ziparchive::Archive& archive, const WalkOpts& opts = {});
errors::Result<Container> WalkSingle(io::File& file);

// The longest link text a zip walk accepts (the system's path limit).
inline constexpr int64_t kMaxZipLinkText = 4096;

}  // namespace tlc
