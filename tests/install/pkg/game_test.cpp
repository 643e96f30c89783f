// The game package's check against a stand-in patch service: the decision, the failure texts,
// the plan cache (shared, invalidated, failures not kept) and the download of one step.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "install/pkg/pkg.h"
#include "install/pkg/services.h"
#include "install/updater/recording_listen.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;

// Each test starts with the plan cache cleared, since the cache outlives a single test in the
// process and the request counts checked below would otherwise depend on which tests ran before.
class GameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg::InvalidateVersionManifests();
    // "empty" has a patchline whose newest build is 0, while a channel missing from this list,
    // such as "nightly", has no patchline at all; CheckFailures expects a different text for each.
    svc_.SetPatchlines({{"release", {{"buildVersion", "0.3.0"}, {"newest", 3}}},
                        {"beta", {{"buildVersion", "0.4.0-b1"}, {"newest", 4}}},
                        {"empty", {{"buildVersion", ""}, {"newest", 0}}}});
    // Only the check with nothing installed looks at this step itself. The checks from builds 2
    // and 5 look at the request path or the filled list, so it does not matter to them that the
    // step starts at 0.
    svc_.SetPlan({{{"from", 0}, {"to", 3}, {"pwr", "0-3.pwr"}, {"sig", "3.sig"}}});
    auth_ = svc_.SignIn();
  }
  // With `installed` at 0 the state gets no game record at all. Build 3 is recorded as version
  // "0.3" although the channel publishes "0.3.0", and it still has to count as up to date: the
  // build number decides, not the version text.
  std::shared_ptr<appstate::State> State(const std::string& channel, int64_t installed = 0) {
    auto s = std::make_shared<appstate::State>(channel);
    if (installed > 0) {
      appstate::Dep d;
      d.Version = "0." + std::to_string(installed);
      d.Build = installed;
      s->SetDependency("game", &d);
    }
    return s;
  }
  // A null result means either a failed check, which has then already failed the test, or an
  // installation that is up to date.
  std::shared_ptr<pkg::GameUpdate> Check(const std::shared_ptr<appstate::State>& s) {
    auto got = pkg::Game().CheckForUpdate(s, auth_.get());
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? std::dynamic_pointer_cast<pkg::GameUpdate>(*got) : nullptr;
  }

  pkgtest::Services svc_;
  std::unique_ptr<auth::Controller> auth_;
};

TEST_F(GameTest, CheckFailures) {
  struct Case {
    std::string channel;
    int64_t installed;
    int planStatus;
    bool emptyPlan;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nightly", 0, 200, false, "no patchline available for channel nightly"},
      {"empty", 0, 200, false, "no builds available for channel empty"},
      {"release", 2, 200, true, "no patches available for channel release from build 2"},
      {"release", 1, 500, false,
       "error getting patch set for channel release: HTTP status: 500 (body: \"{\\\"error\\\":\\\"plan service "
       "failed\\\"}\")"},
  };
  // The empty plan stays set for the rows after it, which does no harm because the last row gets
  // status 500 instead of a plan. The two release rows start from different builds, 2 and 1, so
  // the second cannot be answered from a plan cached for the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    svc_.planStatus = c.planStatus;
    if (c.emptyPlan) svc_.SetPlan(nlohmann::json::array());
    auto got = pkg::Game().CheckForUpdate(State(c.channel, c.installed), auth_.get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto none = pkg::Game().CheckForUpdate(State("release"), nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no authenticated account available");
}

TEST_F(GameTest, DecidesFromTheInstalledBuild) {
  // Up to date: no plan is requested.
  auto same = pkg::Game().CheckForUpdate(State("release", 3), auth_.get());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, nullptr);
  EXPECT_EQ(svc_.planRequests, 0);

  // Nothing installed: a full installation from 0.
  auto fresh = Check(State("release"));
  ASSERT_TRUE(fresh);
  // The last path segment is the build the plan starts from.
  EXPECT_TRUE(svc_.lastPlanPath().ends_with("/patches/linux/amd64/release/0")) << svc_.lastPlanPath();
  EXPECT_FALSE(fresh->curr.has_value());
  EXPECT_EQ(fresh->newest.build, 3);
  ASSERT_EQ(fresh->patches.Steps.size(), 1u);
  EXPECT_EQ(fresh->patches.Steps[0].PatchURL, svc_.StaticUrl("0-3.pwr"));
  // Starts as an update so that the change to an installation can only come from `Populate`.
  update::List list{.PrimaryAction = update::kActionUpdate};
  fresh->Populate(list);
  EXPECT_EQ(list.PrimaryAction, update::kActionInstall);
  EXPECT_EQ(list.GameVersion, "0.3.0");

  // Installed above the newest (a rollback): a plan from the installed build.
  ASSERT_TRUE(Check(State("release", 5)));
  EXPECT_TRUE(svc_.lastPlanPath().ends_with("/release/5"));

  // Another channel shows its name before the version.
  auto beta = Check(State("beta", 2));
  ASSERT_TRUE(beta);
  update::List bl;
  beta->Populate(bl);
  EXPECT_EQ(bl.PrimaryAction, update::kActionUpdate);
  EXPECT_EQ(bl.GameVersion, "beta/0.4.0-b1");
}

TEST_F(GameTest, PlansAreSharedCachedAndFailuresNotKept) {
  // The delay holds the first request open long enough for the second check to arrive meanwhile.
  // Without it the second might simply find the finished plan in the cache, and the sharing of a
  // running request would go untested.
  svc_.planDelayMs = 200;
  auto a = std::async(std::launch::async, [&] { return Check(State("release")); });
  auto b = std::async(std::launch::async, [&] { return Check(State("release")); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(svc_.planRequests, 1);
  svc_.planDelayMs = 0;
  EXPECT_TRUE(Check(State("release")));
  EXPECT_EQ(svc_.planRequests, 1);
  pkg::InvalidateVersionManifests();
  EXPECT_TRUE(Check(State("release")));
  EXPECT_EQ(svc_.planRequests, 2);

  // Another sign-in is another client, so another key.
  auto other = svc_.SignIn();
  ASSERT_TRUE(pkg::Game().CheckForUpdate(State("release"), other.get()).has_value());
  EXPECT_EQ(svc_.planRequests, 3);

  // No plan from build 1 has been requested yet, so this goes to the service and fails as request
  // 4. The retry has to be request 5; a cached failure would leave the count at 4 and fail the
  // retry too.
  svc_.planStatus = 503;
  EXPECT_FALSE(pkg::Game().CheckForUpdate(State("release", 1), auth_.get()).has_value());
  svc_.planStatus = 200;
  EXPECT_TRUE(Check(State("release", 1)));
  EXPECT_EQ(svc_.planRequests, 5);
}

// The signatures take the first tenth of a plan's download, the patches the rest: step 2 of 2
// fetches its signature in [0.05, 0.1] and its patch in [0.55, 1].
TEST_F(GameTest, StepDownloadReportsWithinItsShareOfThePlan) {
  svc_.SetFile("1-2.pwr", std::string(200000, 'p'));
  svc_.SetFile("2.sig", std::string(3000, 's'));
  pkg::GamePatch step{.From = 1, .To = 2, .PatchURL = svc_.StaticUrl("1-2.pwr"), .SigURL = svc_.StaticUrl("2.sig")};
  testsupport::RecordingListen listen;
  // The step index counts from 0, so 1 of 2 is shown as "current" 2. Its signature starts at 0.1 *
  // 1/2 = 0.05 and its patch at 0.1 + 0.9 * 1/2 = 0.55.
  ASSERT_TRUE(step.download(ctx::Context::Background(), 1, 2, listen).has_value());
  EXPECT_EQ(fs::file_size(step.patchFile), 200000u);
  EXPECT_EQ(fs::file_size(step.sigFile), 3000u);

  auto events = listen.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().Message.ID, "downloading_patch_signature");
  EXPECT_EQ(events.front().Message.Params, (nlohmann::json{{"current", 2}, {"total", 2}}));
  EXPECT_DOUBLE_EQ(events.front().Progress, 0.05);
  EXPECT_EQ(events.front().DownloadProgress, 0);
  // 0 stands for "no patch event yet", which works because event 0 belongs to the signature. The
  // index is set before the range is chosen, so the first patch event is already held to the patch
  // range.
  size_t patchStart = 0;
  for (size_t i = 0; i < events.size(); i++) {
    ASSERT_TRUE(events[i].CancelInfo.has_value());
    if (events[i].Message.ID == "downloading_patch" && patchStart == 0) patchStart = i;
    const auto [lo, hi] = patchStart == 0 ? std::pair{0.05, 0.1} : std::pair{0.55, 1.0};
    EXPECT_GE(events[i].Progress, lo - 1e-9) << i;
    EXPECT_LE(events[i].Progress, hi + 1e-9) << i;
  }
  ASSERT_GT(patchStart, 0u);
  EXPECT_DOUBLE_EQ(events[patchStart - 1].Progress, 0.1);
  EXPECT_DOUBLE_EQ(events[patchStart].Progress, 0.55);
  EXPECT_DOUBLE_EQ(events.back().Progress, 1.0);

  // A signature fetched before the room check is not fetched again.
  const std::string sig = step.sigFile;
  // Only the patch goes; `step.sigFile` still names the signature on disk, and the second download
  // has to find it there.
  fs::remove(step.patchFile);
  testsupport::RecordingListen again;
  ASSERT_TRUE(step.download(ctx::Context::Background(), 1, 2, again).has_value());
  EXPECT_EQ(step.sigFile, sig);
  for (const auto& e : again.Events()) EXPECT_EQ(e.Message.ID, "downloading_patch");
  fs::remove(step.patchFile);
  fs::remove(step.sigFile);
}

TEST(StateConsumer, ForwardsFractionsThroughTheGate) {
  std::vector<double> got;
  io::ProgressConsumer c = pkg::NewStateConsumer([&](double f) { got.push_back(f); });
  io::ProgressConsumer copy = c;  // the engine may hold copies; they share one gate
  // Only 0.505 is held back. It comes through the copy right after the original sent 0.5, so the
  // copy must know what the original last let through. The gate is no plain minimum distance:
  // 0.004 and 0.008 lie closer together than 0.5 and 0.505, yet both pass.
  for (double f : {0.004, 0.008, 0.5}) c.Progress(f);
  for (double f : {0.505, 0.52, 0.995}) copy.Progress(f);
  EXPECT_EQ(got, (std::vector<double>{0.004, 0.008, 0.5, 0.52, 0.995}));
}

}  // namespace
