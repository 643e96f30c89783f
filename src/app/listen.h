// The records through which long operations report to the interface, and the adapter that
// turns them into "update:status" and "notify" events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// A message key of the interface's catalogue and the values of its placeholders; the back
// end never sends finished texts.
struct Message {
  std::string id;
  nlohmann::json params = nlohmann::json::object();
};
void to_json(nlohmann::json& j, const Message& m);

struct CancelInfo {
  Message message;
};
void to_json(nlohmann::json& j, const CancelInfo& c);

// One progress report of a long operation.
struct Event {
  Message message;
  double progress = 0;  // of the whole operation, 0 to 1
  std::optional<CancelInfo> cancelInfo;
  int64_t downloadProgress = 0;
  int64_t downloadTotal = 0;
  int64_t downloadBps = 0;
  int64_t extractProgress = 0;
  int64_t extractTotal = 0;
};
void to_json(nlohmann::json& j, const Event& e);

struct Notification {
  Message message;
  std::optional<std::string> type;                    // shown as "info" when absent
  std::optional<std::chrono::milliseconds> duration;  // 5 seconds when absent
};
void to_json(nlohmann::json& j, const Notification& n);

// Sends Event and Notify to the page through the application's Emit.
class AppListen {
 public:
  using EmitFn = std::function<void(std::string_view name, const nlohmann::json& payload)>;
  explicit AppListen(EmitFn emit) : emit_(std::move(emit)) {}

  void Event(const app::Event& e) const;
  void Notify(const Notification& n) const;

 private:
  EmitFn emit_;
};

}  // namespace app
