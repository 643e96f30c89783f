/*
 * Checks how errors are chained, searched and carried in a result. Wrapping puts the outer text in
 * front and keeps the cause reachable, which the lookups then use to search through several
 * levels. Identity and payload type decide a match, not the message.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include "errors/format.h"

namespace {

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

// The payload sits one level below the error searched, and asking for a type that no level holds
// gives null.
TEST(Errors, AsFindsTypedPayloadAnywhereInTheChain) {
  auto typed = errors::Typed(StatusPayload{404}, "HTTP status: 404");
  auto chain = errors::Errorf("could not fetch %s: %w", "feed", typed);
  EXPECT_EQ(chain.Message(), "could not fetch feed: HTTP status: 404");
  const auto* p = errors::As<StatusPayload>(chain);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 404);
  EXPECT_EQ(errors::As<int>(chain), nullptr);
}

// With %v only the text of the cause goes into the message; %w would also link it into the chain.
TEST(Errors, ErrorfWithoutPercentWHasNoCause) {
  auto cause = errors::New("disk full");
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

}  // namespace
