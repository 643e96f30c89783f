/*
 * Checks errors as chains of causes, and the Result type and macros that carry them. Wrap, or
 * Errorf with %w, links a new text to an earlier error; Is and As then search that chain by
 * identity and by payload type. The helper functions exist because TRY and ASSIGN_OR_RETURN leave
 * the enclosing function on failure, so they have to run inside one that returns a Result.
 */
#include "base/errors/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/errors/format.h"

namespace {

// Travels inside an error through errors::Typed and is found again by its type; asking for a type
// that no link holds, int in the test below, gives nullptr.
struct StatusPayload {
  int code;
};

TEST(Errors, WrapJoinsTextsAndKeepsTheChain) {
  auto leaf = errors::New("permission denied");
  auto wrapped = errors::Wrap("unable to create storage directory", leaf);
  EXPECT_EQ(wrapped.Message(), "unable to create storage directory: permission denied");
  ASSERT_TRUE(wrapped.Unwrap().has_value());
  EXPECT_TRUE(wrapped.Unwrap()->SameAs(leaf));
}

TEST(Errors, IsMatchesByIdentityNotByText) {
  const auto sentinel = errors::New("update context canceled");
  const auto lookalike = errors::New("update context canceled");
  auto chain = errors::Wrap("outer", errors::Wrap("inner", sentinel));
  EXPECT_TRUE(errors::Is(chain, sentinel));
  EXPECT_FALSE(errors::Is(chain, lookalike));
  EXPECT_TRUE(errors::Is(sentinel, sentinel));
}

TEST(Errors, AsFindsTypedPayloadAnywhereInTheChain) {
  auto typed = errors::Typed(StatusPayload{404}, "HTTP status: 404");
  auto chain = errors::Errorf("could not fetch %s: %w", "feed", typed);
  EXPECT_EQ(chain.Message(), "could not fetch feed: HTTP status: 404");
  const auto* p = errors::As<StatusPayload>(chain);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 404);
  EXPECT_EQ(errors::As<int>(chain), nullptr);
}

TEST(Errors, ErrorfWithoutPercentWHasNoCause) {
  auto cause = errors::New("disk full");
  // %v prints the cause's text without linking it, whereas %w does both. The message looks just
  // like a wrapped one, so Is is what shows the difference.
  auto e = errors::Errorf("error performing self-update: %v", cause);
  EXPECT_EQ(e.Message(), "error performing self-update: disk full");
  EXPECT_FALSE(errors::Is(e, cause));
}

TEST(Errors, ResultCarriesValueOrError) {
  auto ok = []() -> errors::Result<int> { return 7; }();
  auto bad = []() -> errors::Result<int> { return errors::Fail(errors::New("boom")); }();
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "boom");
}

errors::Result<int> Half(int v) {
  // Static, so that each odd input fails with the same error. A new one per call would have equal
  // text but would not pass the identity check made on Quarter's result.
  static const errors::Error odd = errors::New("odd");
  if (v % 2 != 0) return errors::Fail(odd);
  return v / 2;
}

// Halves twice through the macros; `steps` counts how far it got.
errors::Result<int> Quarter(int v, int& steps) {
  // For 8, half becomes 4, then 2, and halving 2 * 2 succeeds, so steps reaches 3. For 6, the
  // first halving gives 3 and steps 1, then halving 3 fails. For 3, the first line already fails
  // and steps stays 0.
  ASSIGN_OR_RETURN(int half, Half(v));
  ++steps;
  ASSIGN_OR_RETURN(half, Half(half));
  ++steps;
  TRY(Half(half * 2));
  ++steps;
  return half;
}

TEST(Errors, TryAndAssignOrReturnPassTheSameErrorOn) {
  struct Case {
    int in;
    int want_steps;
    std::optional<int> want;
  };
  for (const Case& c : {Case{8, 3, 2}, Case{6, 1, std::nullopt}, Case{3, 0, std::nullopt}}) {
    int steps = 0;
    auto r = Quarter(c.in, steps);
    EXPECT_EQ(steps, c.want_steps) << c.in;
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      // Half(1) is used here just to get hold of the static error kept inside Half.
      EXPECT_TRUE(errors::Is(r.error(), Half(1).error())) << "the error is passed on, not copied";
    }
  }
}

errors::Result<int> Doubled(errors::Result<int> in, int& contexts) {
  // Counts its own calls, which reveals when the macros evaluate their context argument. A failing
  // input gives 1, not 2, because the first TRY returns before the second macro is reached.
  auto context = [&] {
    ++contexts;
    return std::string("doubling");
  };
  // Used as an expression, TRY yields the unwrapped value: an input of 4 makes v and again 4, and
  // the result 8.
  int v = TRY(std::move(in), context());
  ASSIGN_OR_RETURN(int again, errors::Result<int>(v), context());
  return again * 2;
}

errors::Result<void> Checked(errors::Result<void> in) {
  TRY(std::move(in), "checking");
  return {};
}

TEST(Errors, TryWithContextWrapsTheErrorAndFormatsOnlyOnFailure) {
  const errors::Error cause = errors::New("disk full");
  int contexts = 0;
  auto good = Doubled(4, contexts);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 8);
  EXPECT_EQ(contexts, 0) << "the context phrase is built only on failure";

  auto bad = Doubled(errors::Fail(cause), contexts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "doubling: disk full");
  EXPECT_TRUE(errors::Is(bad.error(), cause)) << "the cause stays in the chain";
  EXPECT_EQ(contexts, 1);

  auto failed = Checked(errors::Fail(cause));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "checking: disk full");
  EXPECT_TRUE(Checked({}).has_value());
}

TEST(Errors, ResultConvertsFromPlainExpected) {
  std::expected<int, errors::Error> plain = 7;
  errors::Result<int> seven = plain;
  EXPECT_EQ(*seven, 7);
  // A Result also converts to one with a different value type, here from int to long.
  errors::Result<long> wider = seven;
  EXPECT_EQ(*wider, 7);
  errors::Result<void> done = {};
  EXPECT_TRUE(done.has_value());
  done = errors::Fail(errors::New("late"));
  EXPECT_EQ(done.error().Message(), "late");
}

}  // namespace
