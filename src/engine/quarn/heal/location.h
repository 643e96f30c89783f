// Opening the archive a healer reads from. Local paths are opened here; http(s) locations go
// to the opener the program installs, so that the engine holds no network client of its own
// and remote archives are fetched with the program's own transport and trust settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/io.h"

namespace heal {

// An opened archive file and its size.
struct OpenedFile {
  std::shared_ptr<io::ReadSeekCloser> file;
  int64_t size = 0;
};

using RemoteOpener = std::function<errors::Result<OpenedFile>(const std::string& url, ctx::Context cancel)>;

// Replaces the opener of "http://" and "https://" locations; an empty one refuses them.
void SetRemoteOpener(RemoteOpener opener);

// "http://" and "https://" locations through the remote opener; anything else is a local path.
errors::Result<OpenedFile> OpenLocation(const std::string& location, ctx::Context cancel = ctx::Context::Background());

}  // namespace heal
