/*
 * Drives App objects through start-up, page loads, settings and event sending, and checks what
 * leaves them on two sides: the events handed to the shell context and the lines handed to the log
 * sink. Recorder puts both into one timeline under one mutex, so a test can compare the place of a
 * log line with that of an event. Tests wait on the recorder before they count, since events can
 * come from another thread. The storage directory, the download speed limit and the log sink
 * belong to the process and not to one App, so a test can meet what earlier code left there.
 */
#include "app/app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging/log.h"
#include "net/download/download.h"
#include "support/env.h"
#include "support/server.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Every test of this binary shares one storage directory, fixed before its first use.
const fs::path kDataHome = testsupport::DataHome("app-test");

// Events sent to the page and the log lines, in the order they happened.
struct Recorder {
  // Guards events and timeline. The sink and the context callback both lock it and it is not
  // recursive, so a test that holds it must not log, emit or call the methods below on the same
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> timeline;  // "log: <line>" and "event: <name>"

  // Lowers the level to Debug so that the sink also gets debug lines. Log lines do not notify cv,
  // because the only wait here is for events.
  Recorder() {
    logging::SetMinLevel(logging::Level::Debug);
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      timeline.push_back("log: " + std::string(line));
    });
  }
  // The sink holds a pointer to this recorder and has to go before the members do.
  ~Recorder() { logging::SetSink(nullptr); }

  // The callback keeps a pointer to this recorder, so tests declare the recorder before the App:
  // locals are destroyed in reverse order and the App goes first.
  shell::Context Context() {
    return shell::Context([this](const std::string& name, const json& args) {
      std::lock_guard lk(mu);
      events.emplace_back(name, args);
      timeline.push_back("event: " + name);
      cv.notify_all();
    });
  }
  // Returns the number of events at the end of the wait, not n, so a comparison with n fails on
  // too many as well as on too few. Asking for one more than expected uses up the whole limit and
  // shows that nothing else came; a limit of 0ms only looks.
  size_t WaitForEvents(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return events.size() >= n; });
    return events.size();
  }
  // A missing entry gives npos, the largest size_t, so a less-than check fails when its left side
  // was never recorded.
  size_t IndexOf(std::string_view needle) {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < timeline.size(); i++) {
      if (timeline[i].find(needle) != std::string::npos) return i;
    }
    return std::string::npos;
  }
  // Joins the entries without separators, which is enough to search for a piece of one line. Event
  // entries hold the name alone, so arguments found here come from log lines.
  std::string Log() {
    std::lock_guard lk(mu);
    std::string all;
    for (const auto& l : timeline) all += l;
    return all;
  }
};

TEST(ReadyHandshake, PageLoadedBeforeInitialisationGetsOneReloadAfterIt) {
  Recorder r;
  app::App a;
  a.DomReady(r.Context());
  // Leaves time for a wrong early reload to show before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.WaitForEvents(1, 0ms), 0u) << "no reload before initialisation";

  a.Startup(r.Context());
  ASSERT_EQ(r.WaitForEvents(1), 1u);
  EXPECT_EQ(r.events[0], std::make_pair(std::string("reload"), json::array()));
  size_t init = r.IndexOf("msg=\"app initialized\"");
  size_t reload = r.IndexOf("event: reload");
  ASSERT_NE(init, std::string::npos);
  EXPECT_LT(init, reload);
  EXPECT_LT(r.IndexOf("msg=\"reloading launcher\" cause=dom_ready"), reload);

  std::this_thread::sleep_for(200ms);
  // Asks for a second event after the pause and expects the count to have stayed at 1.
  EXPECT_EQ(r.WaitForEvents(2, 0ms), 1u) << "exactly one reload per page load";

  // A second page load gets its reload at once: the handshake stays open.
  a.DomReady(r.Context());
  ASSERT_EQ(r.WaitForEvents(2), 2u);
  EXPECT_EQ(r.events[1].first, "reload");
}

TEST(ReadyHandshake, InitialisationBeforePageLoad) {
  Recorder r;
  app::App a;
  a.Startup(r.Context());
  // One event is asked for and none expected, so the full 100ms pass before the page loads.
  EXPECT_EQ(r.WaitForEvents(1, 100ms), 0u);
  a.DomReady(r.Context());
  ASSERT_EQ(r.WaitForEvents(1), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.WaitForEvents(2, 0ms), 1u);
}

// Start-up runs while the page is still loading: a notification sent then would be lost.
TEST(ReadyHandshake, NotificationsWaitForTheFirstReload) {
  Recorder r;
  app::App a;
  a.Startup(r.Context());
  // Builds {"message": {"id": "n1"}} for 1, so that each notification can be told apart in the
  // final list.
  auto notice = [](int n) { return json{{"message", {{"id", "n" + std::to_string(n)}}}}; };
  a.Emit("notify", notice(1));
  a.Emit("setNetworkMode", "offline");  // state the start-up decision reads again anyway
  a.Emit("notify", notice(2));
  // Of the three events sent only setNetworkMode has gone out; both notifications are held until
  // the page has loaded.
  EXPECT_EQ(r.WaitForEvents(2, 200ms), 1u);

  a.DomReady(r.Context());
  // Four in all: setNetworkMode, the reload, then the two held notifications.
  ASSERT_EQ(r.WaitForEvents(4), 4u);
  a.Emit("notify", notice(3));
  a.DomReady(r.Context());  // a page loaded again gets its reload and nothing twice
  ASSERT_EQ(r.WaitForEvents(6), 6u);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(r.mu);
  using Event = std::pair<std::string, json>;
  // The held notifications follow the reload in the order they were sent, and the second page load
  // adds a reload without repeating them.
  EXPECT_EQ(r.events, (std::vector<Event>{{"setNetworkMode", json::array({"offline"})},
                                          {"reload", json::array()},
                                          {"notify", json::array({notice(1)})},
                                          {"notify", json::array({notice(2)})},
                                          {"notify", json::array({notice(3)})},
                                          {"reload", json::array()}}));
}

TEST(ReadyHandshake, NotificationsSentDuringTheHandshakeKeepTheirOrder) {
  Recorder r;
  app::App a;
  a.Startup(r.Context());
  constexpr int kCount = 50;
  // Races with DomReady below: some notifications may be held and others sent directly, and the
  // switch between the two must neither lose nor reorder one.
  std::jthread sender([&] {
    for (int i = 0; i < kCount; i++) a.Emit("notify", json{{"message", {{"id", std::to_string(i)}}}});
  });
  a.DomReady(r.Context());
  sender.join();
  // 50 notifications and the reload make 51; the join before it means that every Emit has
  // returned.
  ASSERT_EQ(r.WaitForEvents(kCount + 1), size_t(kCount + 1));
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.events[0].first, "reload");
  for (int i = 0; i < kCount; i++) {
    // Event 0 is the reload, so notification i sits at i + 1.
    EXPECT_EQ(r.events[i + 1].second[0]["message"]["id"], std::to_string(i)) << "at " << i + 1;
  }
}

// Start-up keeps the kept downloads (the first update check decides which of them are still
// wanted) and removes everything else in the download directory; it applies the stored speed
// limit.
TEST(Startup, CreatesTheStorageDirectoryKeepsOnlyKeptDownloadsAndAppliesTheLimit) {
  testsupport::HttpServer server(testsupport::HttpServer::Tls::Off);
  server.Routes().Get("/1-2.pwr", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"v1\"");
    res.set_content(std::string(1 << 16, 'p'), "application/octet-stream");
  });
  ASSERT_NE(server.Start(), 0);
  http::Client client;
  // The test server speaks plain HTTP, which this client has to be allowed to use.
  client.httpsOnly = false;
  auto kept = download::Kept(ctx::Context::Background(), client, server.Url() + "/1-2.pwr", "", "game 1->2");
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  // Two leftovers that no kept download accounts for, one in a subdirectory and one directly in
  // the download directory. Each temporary stream closes at the end of its statement, so the files
  // are complete before Startup looks at them.
  fs::create_directories(orlith::DownloadsDir() + "/partial");
  std::ofstream(orlith::DownloadsDir() + "/partial/patch.pwr") << "stale";
  std::ofstream(orlith::DownloadsDir() + "/dl-0123456789abcdef-2-3.pwr") << "stale";
  std::ofstream(orlith::StorageDir() + "/launcher-settings.json") << R"({"download_limit": 5000000})";

  Recorder r;
  app::App a;
  a.Startup(r.Context());
  EXPECT_TRUE(fs::is_directory(orlith::StorageDir()));
  EXPECT_FALSE(fs::exists(orlith::DownloadsDir() + "/partial"));
  EXPECT_FALSE(fs::exists(orlith::DownloadsDir() + "/dl-0123456789abcdef-2-3.pwr"));
  EXPECT_TRUE(fs::exists(*kept));
  ASSERT_EQ(download::KeptParts().size(), 1u);
  // The whole body of 1 << 16 = 65536 bytes was fetched, so received equals total.
  EXPECT_EQ(a.GetKeptDownload(), (nlohmann::json{{"received", 1 << 16}, {"total", 1 << 16}}));
  EXPECT_EQ(a.GetDownloadLimit(), 5000000);

  // A limit too low to pace evenly is refused; 0 lifts it, and the next start finds it so.
  EXPECT_FALSE(a.SetDownloadLimit(100000).has_value());
  // The refused value leaves the limit in force as it was.
  EXPECT_EQ(download::SpeedLimit(), 5000000);
  ASSERT_TRUE(a.SetDownloadLimit(0).has_value());
  EXPECT_EQ(download::SpeedLimit(), 0);
  // Changes the process-wide limit behind the settings' back: the 0 read below can then only come
  // from what was stored, not from a value left over.
  download::SetSpeedLimit(7000000);
  app::App b;
  b.Startup(r.Context());
  EXPECT_EQ(b.GetDownloadLimit(), 0);

  // Cancel gives the kept download up, whether or not an update runs.
  b.CancelUpdates();
  EXPECT_TRUE(download::KeptParts().empty());
  EXPECT_EQ(b.GetKeptDownload(), nullptr);
}

TEST(Startup, StorageDirectoryModeFollowsTheUmaskAndAUsersOwnModeStays) {
  const std::string& dir = orlith::StorageDir();
  struct Case {
    bool exists;
    mode_t umask;
    fs::perms want;
  };
  // The first two cases create the directory: 0755 without the bits of umask 077 is 0700, and
  // umask 0 leaves 0755. In the third it exists with 0700, where a new one under umask 022 would
  // get 0755, so 0700 shows that it was left alone.
  for (auto c :
       {Case{false, 077, fs::perms(0700)}, Case{false, 0, fs::perms(0755)}, Case{true, 022, fs::perms(0700)}}) {
    fs::remove_all(dir);
    if (c.exists) fs::create_directories(dir), fs::permissions(dir, fs::perms(0700));
    mode_t old = ::umask(c.umask);
    {
      // The inner scope ends the App before the old umask returns and the next round removes the
      // directory.
      Recorder r;
      app::App a;
      a.Startup(r.Context());
    }
    ::umask(old);
    // The mask drops set-id and sticky bits, which the directory could take over from its parent.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, c.want) << "exists=" << c.exists << " umask=" << c.umask;
  }
}

TEST(StartupDeathTest, UnusableStorageDirectoryEndsTheProcess) {
  // The child runs the binary afresh instead of going on from a fork, so it starts without the
  // threads and state of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A data home that is a file: the storage directory cannot be created below it.
  fs::path blocker = kDataHome / "file";
  std::ofstream(blocker) << "";
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  EXPECT_EXIT(
      {
        app::App a;
        a.Startup(shell::Context());
      },
      testing::ExitedWithCode(1), "error during app initialization.*unable to create storage directory");
  setenv("XDG_DATA_HOME", saved.c_str(), 1);
  fs::remove(blocker);
}

TEST(Emit, LogsEveryEventButProgress) {
  Recorder r;
  app::App a;
  a.Startup(r.Context());
  a.Emit("update:status", json{{"progress", 0.5}});
  a.Emit("setNetworkMode", "offline");
  // Reaches the page as an "error" event whose text joins the wrapping message and its cause.
  a.FatalError(errors::Wrap("unable to sign in", errors::New("denied")));
  ASSERT_EQ(r.WaitForEvents(3), 3u);
  EXPECT_EQ(r.events[0], std::make_pair(std::string("update:status"), json::array({{{"progress", 0.5}}})));
  EXPECT_EQ(r.events[1], std::make_pair(std::string("setNetworkMode"), json::array({"offline"})));
  EXPECT_EQ(r.events[2], std::make_pair(std::string("error"), json::array({"unable to sign in: denied"})));

  std::string log = r.Log();
  // The timeline does hold "event: update:status"; the "name=" prefix limits the search to log
  // lines.
  EXPECT_EQ(log.find("name=update:status"), std::string::npos);
  EXPECT_NE(log.find(R"(msg="emitting event" name=setNetworkMode args="[\"offline\"]")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(msg="emitting fatal error" error="unable to sign in: denied")"), std::string::npos) << log;
}

// Works without Startup. Sections are added beside the keys already there, and a section with
// nothing to tell is left out instead of being set to null.
TEST(PopulateSentryExtra, AddsLauncherAndProcessSections) {
  app::App a;
  json extra = {{"kept", 1}};
  a.PopulateSentryExtra(extra);
  EXPECT_EQ(extra["kept"], 1);
  EXPECT_EQ(extra["launcher"]["storage_dir"], orlith::StorageDir());
  EXPECT_TRUE(extra["launcher"]["net_mode"].is_string());
  EXPECT_EQ(extra["process"]["pid"], getpid());
  EXPECT_EQ(extra["process"]["elevated"], geteuid() == 0);
  EXPECT_FALSE(extra.contains("account")) << "no signed-in user";
  EXPECT_FALSE(extra.contains("environment")) << "no channel state";
}

}  // namespace
