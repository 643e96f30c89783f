// The adapter that turns update progress and notifications into "update:status" and
// "notify" events of the application.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "install/update/update.h"

namespace app {

// Sends Event and Notify to the page through the application's Emit.
class AppListen final : public update::Listen {
 public:
  using EmitFn = std::function<void(std::string_view name, const nlohmann::json& payload)>;
  explicit AppListen(EmitFn emit) : emit_(std::move(emit)) {}

  void Event(const update::Event& e) const override;
  void Notify(const update::Notification& n) const override;

 private:
  EmitFn emit_;
};

}  // namespace app
