// Where the launcher keeps everything on disk. Paths are computed once and never change.
#pragma once

#include <functional>
#include <string>

#include "base/errors/errors.h"

namespace orlith {

// <data home>/Orlith. Stops the process when the data home cannot be determined.
const std::string& StorageDir();
const std::string& InstallRoot();
const std::string& DownloadsDir();
const std::string& UserDataDir();

// A once-computed path StorageDir/<name>.
std::function<const std::string&()> InStorageDir(std::string name);

std::string ChannelDir(const std::string& channel);
std::string PackageDir(const std::string& package, const std::string& channel);
std::string VersionDir(const std::string& package, const std::string& channel, const std::string& version);

// The data home without side effects: $XDG_DATA_HOME when set and not empty, else ~/.local/share.
errors::Result<std::string> DataHome();

}  // namespace orlith
