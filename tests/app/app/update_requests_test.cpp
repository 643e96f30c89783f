// The update requests of App (apply, validation, uninstall, repair) exclude each other: of
// several fired together from different tasks exactly one runs, the others are refused without
// running and without being reported as a success, and a refused one neither clears the running
// one's mark nor takes its cancel.
//
// Every request sends "update:status" events from its own task once it runs; the page's event
// sink here holds such a task at its first event until the test lets it go, so a running
// request stays running while the others arrive, and two running at once show as two held
// tasks. Apply and repair then download from a service that only trickles, until cancelled.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/app/app.h"
#include "base/io/io.h"
#include "engine/quarn/support/tree.h"
#include "engine/quarn/validate/signature_writer.h"
#include "install/appstate/appstate.h"
#include "install/helper/helper.h"
#include "install/pkg/pkg.h"
#include "install/pkg/services.h"
#include "net/net/mode.h"
#include "services/auth/controller.h"
#include "support/env.h"
#include "system/crypto/crypto.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kHome = pkgtest::Home();

// A signed build 7 ("v7") of the game in `channel`, as an update leaves it.
void InstallBuild(const std::string& channel) {
  auto state = appstate::State::Fresh(channel);
  const auto dir = orlith::VersionDir("game", channel, "latest");
  patchtest::Tree t;
  t.files = {{"Client/Orlith", patchtest::RandomBytes(3000, 1)}, {"data/a.bin", patchtest::RandomBytes(70000, 2)}};
  patchtest::WriteTree(dir, t);
  io::StringWriter sig;
  ASSERT_TRUE(validate::SignDirectory(ctx::Context::Background(), dir, sig, {}));
  appstate::Dep d;
  d.Version = "v7";
  d.Build = 7;
  ASSERT_TRUE(helper::SaveSig(state, sig.str(), d));
  d.Directory = dir;
  d.Binary = "Client/Orlith";
  state.AddDependency("game", d);
  state.Save("update_game");
}

enum class Kind { Apply, Validate, Uninstall, Repair };
constexpr Kind kKinds[] = {Kind::Apply, Kind::Validate, Kind::Uninstall, Kind::Repair};

std::string Name(Kind k) {
  switch (k) {
    case Kind::Apply:
      return "apply";
    case Kind::Validate:
      return "validate";
    case Kind::Uninstall:
      return "uninstall";
    case Kind::Repair:
      return "repair";
  }
  return "?";
}

// What the page receives for a refused request: never the request's success.
std::string Refused(Kind k) {
  switch (k) {
    case Kind::Apply:
      return "ok";  // the page's contract: a second apply returns at once
    case Kind::Validate:
      return "false";
    case Kind::Uninstall:
      return "error: an update request is already running";
    case Kind::Repair:
      return "false";
  }
  return "?";
}

template <class T>
std::string Describe(const errors::Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return *r ? "true" : "false";
  }
}

class UpdateRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(orlith::InstallRoot());
    pkg::InvalidateVersionManifests();
    svc_.SetPatchlines({{"release", {{"buildVersion", "v7"}, {"newest", 7}}}});
    svc_.SetManifest("release",
                     {{"version", "17.0.9"},
                      {"download_url", {{"linux", {{"amd64", {{"url", svc_.StaticUrl("slow/jre.tar.gz")}}}}}}}});
    // The channel's full installation, for the repair.
    svc_.SetPlan({{{"from", 0}, {"to", 7}, {"pwr", "slow/0-7.pwr"}, {"sig", "slow/7.sig"}}});
    fs::create_directories(orlith::StorageDir());
    {
      oauth::Config cfg = oauth::DefaultConfig();
      cfg.CaBundle = testsupport::CaFile();
      auth::Controller signIn(crypto::DatFile(orlith::StorageDir() + "/account"), cfg);
      oauth::Token t;
      t.AccessToken = "access-token";
      t.RefreshToken = "refresh-token";
      ASSERT_TRUE(signIn.Login(t));
      signIn.SaveAccount("login_success");
    }
    app_ = std::make_unique<app::App>();
    app_->Startup(shell::Context([this](const std::string& name, const json&) {
      if (name == "update:status") Hold();
    }));
    net::SetMode(net::kOnline);
    ASSERT_TRUE(app_->IsUserLoggedIn());
    ASSERT_NO_FATAL_FAILURE(InstallBuild("release"));
    app_->SetChannel("release");
  }
  void TearDown() override {
    Open();
    app_.reset();
    net::SetMode(net::kUnknown);
  }

  // The sink: a task sending an update event waits here while the gate is shut.
  void Hold() {
    std::unique_lock lk(mu_);
    const auto self = std::this_thread::get_id();
    sent_.insert(self);
    held_.insert(self);
    maxHeld_ = std::max(maxHeld_, held_.size());
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    held_.erase(self);
  }
  void Shut() {
    std::lock_guard lk(mu_);
    open_ = false;
    sent_.clear();
    maxHeld_ = 0;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

  std::string Fire(Kind k, const buildscan::GameInstall& release, const buildscan::GameInstall& pre) {
    switch (k) {
      case Kind::Apply:
        return Describe(app_->ApplyUpdates());
      case Kind::Validate:
        return Describe(app_->ValidateGameFiles(release));
      case Kind::Uninstall:
        return Describe(app_->UninstallGame(pre));
      case Kind::Repair:
        return Describe(app_->RepairGameFiles(release));
    }
    return "?";
  }

  pkgtest::Services svc_;
  std::unique_ptr<app::App> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::set<std::thread::id> sent_, held_;
  size_t maxHeld_ = 0;
};

TEST_F(UpdateRequests, OfAnyTwoKindsFiredTogetherOneRunsAndTheOthersAreRefused) {
  constexpr int kPerKind = 2;
  for (Kind a : kKinds) {
    for (Kind b : kKinds) {
      SCOPED_TRACE(Name(a) + " with " + Name(b));
      ASSERT_NO_FATAL_FAILURE(InstallBuild("pre-release"));
      // The channel's updater is new after an uninstall or a repair: its pending update again.
      (void)app_->CheckForUpdates(false);
      ASSERT_TRUE(app_->PendingUpdates());
      buildscan::GameInstall release, pre;
      for (const auto& g : app_->GetInstalledGames()) (g.Channel == "release" ? release : pre) = g;
      ASSERT_EQ(pre.Channel, "pre-release");
      Shut();

      struct Request {
        Kind kind;
        std::thread::id task;
        std::future<std::string> result;
      };
      std::vector<Request> requests;
      // A failed assertion must not leave tasks held: their futures wait for them.
      struct OnExit {
        std::function<void()> fn;
        ~OnExit() { fn(); }
      } openOnExit{[this] { Open(); }};
      std::promise<void> go;
      std::shared_future<void> start = go.get_future().share();
      for (int i = 0; i < kPerKind; i++) {
        for (Kind k : {a, b}) {
          auto ready = std::make_shared<std::promise<std::thread::id>>();
          auto task = ready->get_future();
          auto result = std::async(std::launch::async, [&, k, ready, start] {
            ready->set_value(std::this_thread::get_id());
            start.wait();
            return Fire(k, release, pre);
          });
          requests.push_back({k, task.get(), std::move(result)});
        }
      }
      go.set_value();

      // Until one request is held and every other one has answered, or two are held.
      auto answered = [&] {
        size_t n = 0;
        for (auto& r : requests) n += r.result.wait_for(0s) == std::future_status::ready;
        return n;
      };
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (;;) {
        size_t held;
        {
          std::lock_guard lk(mu_);
          held = held_.size();
        }
        if (held >= 2 || (held == 1 && answered() == requests.size() - 1)) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(5ms);
      }
      std::set<std::thread::id> ran;
      size_t heldNow;
      {
        std::lock_guard lk(mu_);
        ran = sent_;
        heldNow = held_.size();
      }
      EXPECT_EQ(heldNow, 1u) << "requests running at once";
      EXPECT_TRUE(app_->IsUpdating()) << "a refused request cleared the running one's mark";
      const bool uninstallRuns = std::any_of(requests.begin(), requests.end(), [&](const Request& r) {
        return r.kind == Kind::Uninstall && ran.contains(r.task);
      });
      if (!uninstallRuns) {
        EXPECT_TRUE(fs::exists(orlith::ChannelDir("pre-release")));
      }

      // The cancel reaches the running request, whichever kind it is, and returns once it has finished.
      auto cancel = std::async(std::launch::async, [&] { app_->CancelUpdates(); });
      std::this_thread::sleep_for(50ms);
      Open();
      ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready);
      EXPECT_FALSE(app_->IsUpdating());
      for (auto& r : requests) {
        ASSERT_EQ(r.result.wait_for(30s), std::future_status::ready);
        std::string got = r.result.get();
        std::lock_guard lk(mu_);
        if (sent_.contains(r.task)) {
          EXPECT_TRUE(ran.contains(r.task)) << Name(r.kind) << " ran after the first had finished";
          EXPECT_FALSE(got.starts_with("error")) << Name(r.kind) << ": " << got;
          continue;
        }
        EXPECT_EQ(got, Refused(r.kind)) << Name(r.kind) << " was refused";
      }
      std::lock_guard lk(mu_);
      EXPECT_EQ(maxHeld_, 1u) << "at most one request runs";
    }
  }
}

}  // namespace
