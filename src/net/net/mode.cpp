/*
 * Holds the process-wide mode string behind a reader/writer lock, and turns it into an answer for
 * code about to send a request: OfflineError reads the mode through Current.
 */
#include "net/net/mode.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "system/build/build.h"

namespace net {
namespace {

std::shared_mutex gMu;
Mode gMode(kUnknown);

}  // namespace

Mode Current() {
  std::shared_lock lk(gMu);
  return gMode;
}

Mode SetMode(std::string_view mode) {
  std::unique_lock lk(gMu);
  Mode prev = std::move(gMode);
  gMode = Mode(mode);
  return prev;
}

const errors::Error& ErrOffline() {
  static const errors::Error e = errors::New("offline");
  return e;
}

std::optional<errors::Error> OfflineError() {
  if (build::IsDev() && std::getenv("ORLITH_LAUNCHER_OFFLINE_MODE") != nullptr) {
    // Simulates the wait of a launcher whose requests cannot get through.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return ErrOffline();
  }
  // Only "offline" blocks requests; the initial "unknown" lets them out just as "online" does.
  if (Current() == kOffline) return ErrOffline();
  return std::nullopt;
}

}  // namespace net
