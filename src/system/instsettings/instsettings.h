// The launcher's own settings, kept for the installation in launcher-settings.json in the
// storage directory. Unlike the preferences in the account record they hold without a signed-in
// user and outlive a sign-out: whether error reports go out must be known before anyone signs in.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace instsettings {

struct Settings {
  // On until the player turns it off in the settings view.
  bool sendErrorReports = true;
};

const std::string& Path();
// The stored settings; a missing file gives the defaults, and so does an unreadable one
// (logged), key by key: a key missing or of the wrong type keeps its default.
Settings Load();
errors::Result<void> Save(const Settings& s);

}  // namespace instsettings
