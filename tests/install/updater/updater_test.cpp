// The update coordinator over small in-test packages: check order and failures, apply and its
// cancellation, the lock held across a whole apply; and the summary handed to the interface.
#include "install/updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "install/appstate/appstate.h"
#include "install/updater/recording_listen.h"

namespace {

using namespace std::chrono_literals;

// An update whose work each test swaps in through the apply member; left alone, it succeeds at
// once.
struct FakeUpdate final : update::Interface {
  std::string name;
  bool install = false;
  std::function<errors::Result<void>(const ctx::Context&)> apply = [](const ctx::Context&) -> errors::Result<void> {
    return {};
  };
  int applied = 0;

  errors::Result<void> Apply(const update::Listen&, const ctx::Context& c) override {
    // Counted before the work runs, so an apply that fails or is cancelled is counted too.
    applied++;
    return apply(c);
  }
  void Populate(update::List& list) const override {
    list.WithAction(install ? update::kActionInstall : update::kActionUpdate);
    // Without this the version stays unset in the summary, which is what the Java-only case of the
    // Summarize test relies on.
    if (name == "game") list.GameVersion = "0.3.1";
  }
};

// Hands out the very pointer the test holds, so tests can change the update after a check and
// compare results by identity. A null pending means there is nothing to update.
struct FakePackage final : update::Package {
  std::shared_ptr<FakeUpdate> pending;
  std::optional<errors::Error> fail;
  int checks = 0;
  errors::Result<std::shared_ptr<update::Interface>> CheckForUpdate(const std::shared_ptr<appstate::State>&,
                                                                    auth::Controller*) override {
    checks++;
    // A set failure wins over a pending update; resetting it makes the same package usable again.
    if (fail) return errors::Fail(*fail);
    return std::shared_ptr<update::Interface>(pending);
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : jre_(std::make_shared<FakePackage>()),
        game_(std::make_shared<FakePackage>()),
        u_(listen_, {{"jre", jre_, nullptr}, {"game", game_, nullptr}}) {
    // Both packages start with an update, which is why an untouched fixture finds 2.
    jre_->pending = std::make_shared<FakeUpdate>();
    jre_->pending->name = "jre";
    game_->pending = std::make_shared<FakeUpdate>();
    game_->pending->name = "game";
  }
  testsupport::RecordingListen listen_;
  std::shared_ptr<appstate::State> state_ = std::make_shared<appstate::State>("release");
  std::shared_ptr<FakePackage> jre_, game_;
  // Declared last because members are initialised in declaration order: the constructor passes it
  // the listener and both packages, which must exist by then. It is also destroyed first.
  updater::Updater u_;
};

TEST_F(UpdaterTest, CheckStopsAtTheFirstFailureKeepingWhatWasFound) {
  game_->fail = errors::New("no patchline available for channel release");
  auto n = u_.CheckForUpdates(state_, nullptr);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "error checking for \"game\" update: no patchline available for channel release");
  auto pending = u_.PendingUpdates();
  ASSERT_EQ(pending.size(), 1u);
  // The packages are checked in the order given, so the jre update was found before the game check
  // failed, and it remains listed.
  EXPECT_EQ(pending[0], jre_->pending);

  game_->fail.reset();
  // The next check replaces the earlier list instead of adding to it: jre now offers nothing, so
  // the count is 1 and its old update is gone.
  jre_->pending = nullptr;
  EXPECT_EQ(*u_.CheckForUpdates(state_, nullptr), 1);
  ASSERT_EQ(u_.PendingUpdates().size(), 1u);
  EXPECT_EQ(u_.PendingUpdates()[0], game_->pending);
}

TEST_F(UpdaterTest, ApplyKeepsPendingUpdatesUnlessAllSucceed) {
  ASSERT_EQ(*u_.CheckForUpdates(state_, nullptr), 2);
  const auto boom = errors::New("disk full");
  game_->pending->apply = [&](const ctx::Context&) -> errors::Result<void> { return errors::Fail(boom); };
  auto res = u_.ApplyUpdates(ctx::Context::Background());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "error applying update to \"game\": disk full");
  // The added text names the package but keeps the cause, so callers can still test for the
  // original error.
  EXPECT_TRUE(errors::Is(res.error(), boom));
  // The jre update had already succeeded, yet it stays pending along with the one that failed.
  EXPECT_EQ(u_.PendingUpdates().size(), 2u);

  game_->pending->apply = [](const ctx::Context&) -> errors::Result<void> { return {}; };
  ASSERT_TRUE(u_.ApplyUpdates(ctx::Context::Background()).has_value());
  EXPECT_EQ(jre_->pending->applied, 2);  // applied again: a failed apply repeats everything
  EXPECT_TRUE(u_.PendingUpdates().empty());
}

TEST_F(UpdaterTest, ACancelledContextEndsTheApplyWithTheCancelError) {
  ASSERT_EQ(*u_.CheckForUpdates(state_, nullptr), 2);
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The first package finishes its work although the context ended meanwhile.
  jre_->pending->apply = [cancel = cancel](const ctx::Context&) -> errors::Result<void> {
    // The cancel comes in the middle of the jre work, which then reports success. The error must
    // therefore come from the updater looking at the context itself, and it has to do so before
    // starting the game update.
    cancel();
    return {};
  };
  auto res = u_.ApplyUpdates(c);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "update process cancelled for \"jre\": update context canceled");
  EXPECT_TRUE(errors::Is(res.error(), update::ErrUpdateCanceled()));
  // One error answers to both identities, so code that knows only contexts recognises it as a
  // cancel as well.
  EXPECT_TRUE(errors::Is(res.error(), ctx::ErrCanceled()));
  EXPECT_EQ(game_->pending->applied, 0);
  EXPECT_EQ(u_.PendingUpdates().size(), 2u);
}

TEST_F(UpdaterTest, ListingAndCheckingWaitForARunningApply) {
  ASSERT_EQ(*u_.CheckForUpdates(state_, nullptr), 2);
  // The first promise tells the test that the apply is inside the jre package; the second keeps it
  // there until the test lets go.
  std::promise<void> started, release;
  auto releaseFuture = release.get_future().share();
  jre_->pending->apply = [&](const ctx::Context&) -> errors::Result<void> {
    started.set_value();
    releaseFuture.wait();
    return {};
  };
  auto apply = std::async(std::launch::async, [&] { return u_.ApplyUpdates(ctx::Context::Background()); });
  // Without this wait the listing or the check could take the lock before the apply does and
  // finish at once.
  started.get_future().wait();
  auto listing = std::async(std::launch::async, [&] { return u_.PendingUpdates().size(); });
  auto check = std::async(std::launch::async, [&] { return u_.CheckForUpdates(state_, nullptr); });
  // EXPECT and not ASSERT: leaving the test here would skip the release, and the futures from
  // std::async wait for their tasks when destroyed, so the test would hang.
  EXPECT_EQ(listing.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(check.wait_for(1ms), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(apply.get().has_value());
  // The size is not compared, as it depends on which waiter gets in first: 0 straight after the
  // apply, 2 once the new check has run.
  listing.get();
  EXPECT_TRUE(check.get().has_value());
  EXPECT_EQ(jre_->checks, 2);
}

TEST(Summarize, InstallWinsAndEmptyIsNull) {
  EXPECT_FALSE(update::Summarize({}).has_value());
  auto java = std::make_shared<FakeUpdate>();
  auto game = std::make_shared<FakeUpdate>();
  game->name = "game";
  game->install = true;
  // The update comes first and the install second, so the install has to replace an action that
  // was already set.
  auto list = update::Summarize({java, game});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(nlohmann::json(*list),
            (nlohmann::json{{"PrimaryAction", "update_action.install"}, {"GameVersion", "0.3.1"}}));
  list = update::Summarize({java});
  // With no version known the key is still written, as null, so the interface can count on its
  // presence.
  EXPECT_EQ(nlohmann::json(*list),
            (nlohmann::json{{"PrimaryAction", "update_action.update"}, {"GameVersion", nullptr}}));

  update::List l;
  l.WithAction(update::kActionUpdate);
  EXPECT_EQ(l.PrimaryAction, update::kActionUpdate);
  // Only an install displaces an action already chosen. An unknown action leaves the update in
  // place, and a later update does not undo an install, so the order of the packages does not
  // matter.
  l.WithAction("update_action.other");
  EXPECT_EQ(l.PrimaryAction, update::kActionUpdate);
  l.WithAction(update::kActionInstall);
  EXPECT_EQ(l.PrimaryAction, update::kActionInstall);
  l.WithAction(update::kActionUpdate);
  EXPECT_EQ(l.PrimaryAction, update::kActionInstall);
}

TEST(ErrUpdateCanceled, IsTheContextCancelErrorToo) {
  const auto& e = update::ErrUpdateCanceled();
  EXPECT_EQ(e.Message(), "update context canceled");
  EXPECT_TRUE(errors::Is(e, ctx::ErrCanceled()));
}

}  // namespace
