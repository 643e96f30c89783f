// The network-mode and news commands of App against loopback probe and feed servers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app/app.h"
#include "net/net/connectivity.h"
#include "net/net/mode.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"

namespace {

using nlohmann::json;

const std::string kDataHome = testsupport::DataHome("app-network-test");

// SetUp finishes with the startup "reload" already consumed, so a test sees just the events its
// own commands cause.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Routes().Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Routes().Get("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // The handler runs on a server thread, so feedStatus_ is read and written under mu_. The body
    // is the same for every status: with 503 the articles still arrive, and the status alone makes
    // the fetch fail.
    server_.Routes().Get(".*/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.status = feedStatus_;
      res.set_content(R"({"articles":[{"title":"t","description":"d"}]})", "application/json");
    });
    int port = server_.Start();
    ASSERT_GT(port, 0);
    // The port is known only once the server has started, and the endpoints must point to it
    // before Startup.
    endpoints::ResetForTest("localhost:" + std::to_string(port));
    net::SetMode(net::kUnknown);
    shell::Context page([this](const std::string& name, const json& args) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, args);
      cv_.notify_all();
    });
    app_.Startup(page);
    // The page has loaded: notifications reach it from its first reload on.
    app_.DomReady(page);
    // wait_for releases mu_ while it waits, which lets the page callback take it and append the
    // event.
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !events_.empty(); }));
    ASSERT_EQ(std::exchange(events_, {}), (std::vector<std::pair<std::string, json>>{{"reload", json::array()}}));
  }
  // The probe URLs, endpoints and network mode are process-wide, so they are put back before the
  // next test.
  void TearDown() override {
    net::SetProbeUrlsForTest(std::nullopt);
    endpoints::ResetForTest();
    net::SetMode(net::kUnknown);
  }

  // All four probes get the same URL, so they agree and the outcome depends on the path alone.
  void Probes(const std::string& path) {
    std::string u = server_.Url("localhost") + path;
    net::SetProbeUrlsForTest(std::vector<std::string>{u, u, u, u});
  }
  // Empties the list as it returns it, so each expectation covers just the events since the
  // previous call.
  std::vector<std::pair<std::string, json>> TakeEvents() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

  // Both variables are declared ahead of app_ and are therefore set before App is constructed;
  // nullopt removes the variable for the length of the test.
  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  testsupport::ScopedEnv notSimulated_{"ORLITH_LAUNCHER_OFFLINE_MODE", std::nullopt};
  testsupport::HttpServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  int feedStatus_ = 200;
  // Declared last and so destroyed first, while the mutex, condition variable and event list used
  // by its page callback still exist.
  app::App app_;
};

using Events = std::vector<std::pair<std::string, json>>;

// The result of CheckNetworkMode is true when the launcher is offline after the check. Its flag
// matters in one direction: leaving offline needs true, while going offline also works with false.
TEST_F(Commands, CheckNetworkModeSwitchesOnceAndTellsTheInterface) {
  ASSERT_TRUE(net::HasUsableInterface()) << "needs a network interface besides loopback";
  // The probes would succeed here, so it is the false flag that keeps the launcher offline in the
  // next call.
  Probes("/204");
  net::SetMode(net::kOffline);
  EXPECT_TRUE(app_.CheckNetworkMode(false, "network_monitoring"))
      << "without the flag an offline launcher stays offline";
  EXPECT_EQ(TakeEvents(), Events{});

  EXPECT_FALSE(app_.CheckNetworkMode(true, "go_online_button"));
  EXPECT_EQ(net::Current(), "online");
  // Order counts in this comparison: the interface gets the new mode before the notification about
  // it.
  EXPECT_EQ(
      TakeEvents(),
      (Events{
          {"setNetworkMode", json::array({"online"})},
          {"notify",
           json::array({{{"message", {{"id", "offline.now_online"}}}, {"type", "success"}, {"duration", 5000}}})}}));
  EXPECT_EQ(app_.GetChannel(), "release") << "a change of mode re-checks the channel";
  EXPECT_FALSE(app_.CheckNetworkMode(true, "go_online_button"));
  EXPECT_EQ(TakeEvents(), Events{}) << "no change, nothing to tell";

  // An answer of 500 counts as a failed probe although the server was reached.
  Probes("/500");
  EXPECT_TRUE(app_.CheckNetworkMode(false, "network_monitoring"));
  EXPECT_EQ(
      TakeEvents(),
      (Events{
          {"setNetworkMode", json::array({"offline"})},
          {"notify",
           json::array({{{"message", {{"id", "offline.now_offline"}}}, {"type", "error"}, {"duration", 15000}}})}}));
  EXPECT_EQ(app_.GetChannel(), "") << "offline, no channel is installed for offline use";

  // From "unknown" the first check goes online without a notification.
  net::SetMode(net::kUnknown);
  Probes("/204");
  EXPECT_FALSE(app_.CheckNetworkMode(true, "initial_network_check"));
  EXPECT_EQ(TakeEvents(), (Events{{"setNetworkMode", json::array({"online"})}}));
}

TEST_F(Commands, NewsFeedOfflineIsEmptyAndARefreshHints) {
  net::SetMode(net::kOffline);
  // Offline, the feed is a success with no articles, not an error.
  auto offline = app_.GetNewsFeed();
  ASSERT_TRUE(offline) << offline.error().Message();
  EXPECT_TRUE(offline->empty());

  net::SetMode(net::kOnline);
  {
    std::lock_guard lk(mu_);
    feedStatus_ = 503;
  }
  ASSERT_FALSE(app_.RefreshNewsFeed());
  EXPECT_EQ(TakeEvents(), Events{}) << "no hint after a failed refresh";
  ASSERT_FALSE(app_.GetNewsFeed()) << "the failure is kept for 30 minutes";

  {
    std::lock_guard lk(mu_);
    feedStatus_ = 200;
  }
  // The refresh asks the server again although a failure is being kept, and its success replaces
  // that failure for the GetNewsFeed call below.
  ASSERT_TRUE(app_.RefreshNewsFeed());
  EXPECT_EQ(TakeEvents(), (Events{{"hint:news_available", json::array()}}));
  auto feed = app_.GetNewsFeed();
  ASSERT_TRUE(feed);
  // The feed is the bare article list, without the "articles" wrapper the server sends.
  EXPECT_EQ(json(*feed), json::parse(R"([{"title":"t","description":"d"}])"));
}

}  // namespace
