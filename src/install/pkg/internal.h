// Pieces the game update and the game repair share; not part of the package's interface.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/errors/errors.h"
#include "install/update/update.h"

namespace pkg::internal {

// Runs `fn` when the scope ends, however it ends.
template <typename F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
template <typename F>
atExit(F) -> atExit<F>;

// An event of a step; a cancelable one offers the update's cancel.
update::Event stepEvent(const char* message, const nlohmann::json& params, double progress, bool cancelable);

// The whole file at `path`.
errors::Result<std::string> readFile(const std::string& path);

}  // namespace pkg::internal
