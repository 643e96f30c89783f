/*
 * Checks that a group runs its pushed tasks in order, reports progress as the share of tasks
 * finished, and stops at the first failure, handing that error back to the caller.
 */
#include "install/eventgroup/eventgroup.h"

#include <gtest/gtest.h>

#include "install/updater/recording_listen.h"

namespace {

TEST(Group, ExecReportsAfterEachTaskAndStopsAtTheFirstFailure) {
  testsupport::RecordingListen listen;
  std::vector<int> ran;
  eventgroup::Group g;
  // The index is captured by value because the tasks run in Exec, after the loop has ended.
  for (int i = 1; i <= 3; i++)
    g.Push([&, i]() -> errors::Result<void> {
      ran.push_back(i);
      return {};
    });
  ASSERT_TRUE(g.Exec(listen, {.Message = {"cleaning_files_game"}, .Scale = 1, .Offset = 0}).has_value());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  auto p = listen.Progress();
  // Three tasks give five events: 0 at the start, then 1/3, 2/3 and 1 after each task, and a
  // closing 1.
  ASSERT_EQ(p.size(), 5u);
  EXPECT_DOUBLE_EQ(p[0], 0);
  EXPECT_DOUBLE_EQ(p[1], 1.0 / 3);
  EXPECT_DOUBLE_EQ(p[2], 2.0 / 3);
  EXPECT_DOUBLE_EQ(p[3], 1);
  EXPECT_DOUBLE_EQ(p[4], 1);
  for (const auto& e : listen.Events()) {
    EXPECT_EQ(e.Message.ID, "cleaning_files_game");
    EXPECT_FALSE(e.CancelInfo.has_value());
  }

  const auto boom = errors::New("disk gone");
  eventgroup::Group failing;
  ran.clear();
  failing.Push([&]() -> errors::Result<void> {
    ran.push_back(1);
    return {};
  });
  failing.Push([&]() -> errors::Result<void> { return errors::Fail(boom); });
  failing.Push([&]() -> errors::Result<void> {
    ran.push_back(3);
    return {};
  });
  auto res = failing.ExecNoListen();
  ASSERT_FALSE(res.has_value());
  // The task's own error comes back, and the third task never ran.
  EXPECT_TRUE(res.error().SameAs(boom));
  EXPECT_EQ(ran, std::vector<int>{1});

  // Cleared so that the check below sees only what the empty group sends, which is nothing.
  listen.Clear();
  ASSERT_TRUE(eventgroup::Group().Exec(listen, {.Message = {"x"}}).has_value());
  EXPECT_TRUE(listen.Events().empty());
}

}  // namespace
