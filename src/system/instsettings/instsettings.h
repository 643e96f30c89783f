// The launcher's own settings, kept for the installation in launcher-settings.json in the
// storage directory. Unlike the preferences in the account record they hold without a signed-in
// user and outlive a sign-out: whether error reports go out must be known before anyone signs in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors/errors.h"

namespace instsettings {

struct Settings {
  // On until the player turns it off in the settings view.
  bool sendErrorReports = true;
  // Bytes per second for every download; 0 is no limit. Here rather than in the account: the
  // launcher's own update downloads before anyone signs in.
  int64_t downloadLimit = 0;
};

const std::string& Path();
// The stored settings; a missing file gives the defaults, and so does an unreadable one
// (logged), key by key: a key missing or of the wrong type keeps its default.
Settings Load();
errors::Result<void> Save(const Settings& s);
// Loads, changes and saves under one lock, so two settings changed at once both hold.
errors::Result<void> Update(const std::function<void(Settings&)>& change);

}  // namespace instsettings
