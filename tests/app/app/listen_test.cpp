/*
 * Checks the names and JSON payloads that AppListen emits for update notifications and update
 * events. A recorder supplies the listener's callback, which appends each emitted pair to a
 * vector, and the tests compare those pairs with literal JSON. The callback holds the recorder's
 * address, so a recorder has to stay in place for as long as a listener made from it is used.
 */
#include "app/app/listen.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Sent {
  std::vector<std::pair<std::string, json>> events;
  app::AppListen Listener() {
    return app::AppListen([this](std::string_view name, const json& payload) { events.emplace_back(name, payload); });
  }
};

TEST(AppListen, NotifyFillsTypeAndDurationDefaults) {
  struct Case {
    update::Notification in;
    json want;
  };
  // The rows cover both ways to leave the type out: nullopt and an empty string each give "info".
  // Durations go out as whole milliseconds, so 12s becomes 12000, and a missing one becomes 5000.
  // A message without parameters has no "params" key.
  const std::vector<Case> cases = {
      {{{"offline.now_offline"}, std::nullopt, std::nullopt},
       {{"message", {{"id", "offline.now_offline"}}}, {"type", "info"}, {"duration", 5000}}},
      {{{"launch_game.game_crashed"}, "error", 12s},
       {{"message", {{"id", "launch_game.game_crashed"}}}, {"type", "error"}, {"duration", 12000}}},
      {{{"settings.channel_reset", {{"channel", "release"}}}, "", 1500ms},
       {{"message", {{"id", "settings.channel_reset"}, {"params", {{"channel", "release"}}}}},
        {"type", "info"},
        {"duration", 1500}}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row keeps index 0 on the current case.
    Sent s;
    s.Listener().Notify(c.in);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].first, "notify");
    EXPECT_EQ(s.events[0].second, c.want);
  }
}

TEST(AppListen, EventLeavesOutZeroCounters) {
  Sent s;
  // Progress is zero here and must still be sent, unlike the counters.
  update::Event bare{.Message = {"preparing"}, .Progress = 0};
  update::Event full{.Message = {"downloading_patch", {{"current", 1}, {"total", 3}}},
                     .Progress = 0.25,
                     .CancelInfo = update::CancellingUpdates(),
                     .DownloadProgress = 100,
                     .DownloadTotal = 400,
                     .DownloadBPS = 50,
                     .ExtractProgress = 2,
                     .ExtractTotal = 9};
  s.Listener().Event(bare);
  s.Listener().Event(full);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0],
            std::make_pair(std::string("update:status"), json{{"message", {{"id", "preparing"}}}, {"progress", 0.0}}));
  // The outer parentheses keep the commas between braces from splitting the macro's arguments.
  EXPECT_EQ(s.events[1].second,
            (json{{"message", {{"id", "downloading_patch"}, {"params", {{"current", 1}, {"total", 3}}}}},
                  {"progress", 0.25},
                  {"cancel_info", {{"message", {{"id", "update_status.cancelling_updates"}}}}},
                  {"download_progress", 100},
                  {"download_total", 400},
                  {"download_bps", 50},
                  {"extract_progress", 2},
                  {"extract_total", 9}}));
}

}  // namespace
