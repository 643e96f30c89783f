// Choosing the pool for where a container's files live.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "engine/velm/pools/pool.h"
#include "engine/velm/tlc/tlc.h"

namespace pools {

// "/dev/null" or a directory: an FsPool on it. A ".zip" file: a ZipPool over the
// archive. Any other file: an FsPool on its directory that serves that one file for
// every index (a single-file container).
errors::Result<std::unique_ptr<pools::Pool>> New(std::shared_ptr<const tlc::Container> container,
                                                 const std::string& path);
errors::Result<std::unique_ptr<pools::Pool>> New(const tlc::Container& container, const std::string& path);

}  // namespace pools
