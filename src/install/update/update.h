// What every updatable package shares: the pending-update and package interfaces, the
// listener through which long operations report progress and notifications, the records
// they report with, and the one error of a cancelled update.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/lang/message.h"

namespace appstate {
class State;
}
namespace auth {
class Controller;
}

namespace update {

// The primary action the interface offers for the pending updates (a catalogue key).
using Type = std::string;
inline constexpr const char* kActionUpdate = "update_action.update";
inline constexpr const char* kActionInstall = "update_action.install";

// The summary of all pending updates handed to the interface.
struct List {
  Type PrimaryAction;
  std::optional<std::string> GameVersion = std::nullopt;
  // The bytes the pending updates will download; unset while none has told, or when one
  // cannot (a sum without it would promise too little).
  std::optional<int64_t> DownloadSize = std::nullopt;
  bool DownloadSizeUnknown = false;

  // Sets the action unless one is set already; "install" always wins.
  void WithAction(const Type& t);
  // Adds one update's download; below 0 when it cannot tell.
  void AddDownload(int64_t bytes);
};
void to_json(nlohmann::json& j, const List& l);

struct CancelInfo {
  lang::Message Message;
};
void to_json(nlohmann::json& j, const CancelInfo& c);

// The two messages of a cancel button.
CancelInfo CancellingUpdates();     // "update_status.cancelling_updates"
CancelInfo CancellingValidation();  // "update_status.cancelling_validation"

// One progress report.
struct Event {
  lang::Message Message;
  double Progress = 0;  // of the whole operation, 0 to 1
  std::optional<update::CancelInfo> CancelInfo = std::nullopt;
  int64_t DownloadProgress = 0;
  int64_t DownloadTotal = 0;
  int64_t DownloadBPS = 0;
  int64_t ExtractProgress = 0;
  int64_t ExtractTotal = 0;
};
// Counters are left out when 0, cancel_info when absent.
void to_json(nlohmann::json& j, const Event& e);

// One phase of a larger operation: a phase fraction f is reported as f × Scale + Offset
// (unscaled when Scale ≤ 0).
struct EventInfo {
  lang::Message Message;
  double Scale = 0;
  double Offset = 0;
};

using NotificationType = std::string;

struct Notification {
  lang::Message Message;
  std::optional<NotificationType> Type = std::nullopt;               // shown as "info" when absent
  std::optional<std::chrono::milliseconds> Duration = std::nullopt;  // 5 seconds when absent
};
void to_json(nlohmann::json& j, const Notification& n);

// Where long operations report to; called from any task.
class Listen {
 public:
  virtual ~Listen() = default;
  virtual void Event(const update::Event& e) const = 0;
  virtual void Notify(const Notification& n) const = 0;
};

// One pending update of one package.
class Interface {
 public:
  virtual ~Interface() = default;
  // Returns ErrUpdateCanceled (possibly wrapped) when `c` ends while it works.
  virtual errors::Result<void> Apply(const Listen& listen, const ctx::Context& c) = 0;
  virtual void Populate(List& list) const = 0;
  // The URLs it downloads as kept downloads: a part of one of them left by an earlier run is
  // continued, and so stays in the download directory.
  virtual std::vector<std::string> KeptURLs() const { return {}; }
};

// One updatable package.
class Package {
 public:
  virtual ~Package() = default;
  // Nothing without an error: the package is up to date. `auth` may be null for packages that
  // do not need an account.
  virtual errors::Result<std::shared_ptr<Interface>> CheckForUpdate(const std::shared_ptr<appstate::State>& state,
                                                                    auth::Controller* auth) = 0;
};

// "update context canceled": what every update operation returns when its context ends. It
// wraps ctx::ErrCanceled, so both sentinels match through errors::Is.
const errors::Error& ErrUpdateCanceled();

// Nothing for no updates; otherwise "update" populated by each pending update in order.
std::optional<List> Summarize(const std::vector<std::shared_ptr<Interface>>& updates);

}  // namespace update
