// A native message box through whichever desktop dialog tool is installed (zenity, kdialog,
// xmessage), for the few warnings that must reach the user outside the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"

namespace alert {

// 0 error, 1 warning, anything else information.
inline constexpr int kError = 0;
inline constexpr int kWarning = 1;
inline constexpr int kInfo = 2;

// Tries each tool in turn, each run to its end, and stops at the first that exits with
// status 0; true then. Blocks while the box is open. When `c` ends, the open box is closed
// and nothing further is tried.
bool ShowAlert(std::string_view title, std::string_view text, int kind,
               const ctx::Context& c = ctx::Context::Background());

// The command lines tried, in order.
std::vector<std::vector<std::string>> Commands(std::string_view title, std::string_view text, int kind);

}  // namespace alert
